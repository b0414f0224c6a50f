"""The test modules with pytest's assertion rewriting done once, before the workers start, instead of in each.

Every worker imports every test module when it collects, and pytest rewrites the asserts of each (a parse, the
rewrite, a compile: about 6 of a worker's 13 CPU-seconds of collection). It keeps the result in a pyc of its own
beside the module, which it reads whenever it is there, but writes only where Python may write bytecode; and on a
fresh tree the eight workers all rewrite at once, so none finds another's. Here the controller writes those pycs
first, with pytest's own rewriting, on every core, and removes the ones it wrote when the run ends: the tree is left
as it was found, PYTHONDONTWRITEBYTECODE or not.

pytest's rewriting is reached through its module's names (the version is pinned in requirements/constraints.txt);
where they are missing the workers simply rewrite as before.
"""
import contextlib
import fnmatch
import os
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context
from pathlib import Path

try:
    from _pytest.assertion.rewrite import PYC_TAIL, _read_pyc, _rewrite_test, _write_pyc, assertstate_key, try_makedirs
except ImportError:  # another pytest: its workers rewrite for themselves
    PYC_TAIL = None

# The run's config, for the forked processes that rewrite (it holds the options that rewriting reads).
_config = None


def _test_modules(config):
    """The files that pytest rewrites when it collects the suite: its test files and the conftest files."""
    patterns = config.getini("python_files")
    root = Path(__file__).resolve().parent
    for folder, folders, files in os.walk(root):
        folders[:] = [name for name in folders if not name.startswith((".", "__"))]
        for name in files:
            if name == "conftest.py" or any(fnmatch.fnmatch(name, pattern) for pattern in patterns):
                yield Path(folder) / name


def _write(module):
    """Writes the module's rewritten pyc where none is current: (its path, whether its folder was made here) when
    this wrote it, else None (also where the tree cannot be written, as pytest's own writing does)."""
    pyc = module.parent / "__pycache__" / (module.name[:-3] + PYC_TAIL)
    if _read_pyc(module, pyc) is not None:
        return None
    try:
        stat, code = _rewrite_test(module, _config)
    except Exception:  # noqa: BLE001 - a module that does not compile is reported by the workers' collection
        return None
    made_folder = not pyc.parent.exists()
    if not try_makedirs(pyc.parent) or not _write_pyc(_config.stash[assertstate_key], code, stat, pyc):
        return None
    return str(pyc), made_folder


def write_all(config, processes):
    """Writes the pycs of the suite's test modules on `processes` forked processes; what it wrote, for remove()."""
    global _config
    if PYC_TAIL is None or config.getoption("assertmode") != "rewrite":
        return []
    _config = config
    modules = sorted(_test_modules(config))
    with ProcessPoolExecutor(max(1, processes), mp_context=get_context("fork")) as pool:
        return [written for written in pool.map(_write, modules, chunksize=4) if written]


def remove(written):
    for pyc, _ in written:
        with contextlib.suppress(OSError):
            os.unlink(pyc)
    # Once all are gone: a folder made here may hold pycs that another process wrote.
    for pyc, made_folder in written:
        if made_folder:
            with contextlib.suppress(OSError):
                os.rmdir(os.path.dirname(pyc))
