"""Every compiled callable of every installed module, called with hostile values in child interpreters.

The modules are found by walking the installed distribution's files, so a module is covered the day it lands. Each
callable (module functions, and the methods, static and class methods of the classes a module defines) gets an
unexpected keyword whose name is a lone surrogate, then its positional parameters filled with a plain two-element
list, one position at a time replaced by each hostile value (and every position at once). A call may return or
raise; the run fails when a child interpreter aborts, hangs, or an exception's text shows C++ (a C++ type, `std::`,
`pybind11`, "Internal error") instead of a Python message.
"""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from importlib import metadata
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

# Runs in a child interpreter: argv[1] is a JSON list of module names. Prints "AT <callable>" before each callable
# (so an abort names it), "LEAK <json>" for each exception that shows C++ text, and "DONE" at the end.
CHILD = r'''
import importlib, inspect, json, re, sys, warnings
warnings.simplefilter("ignore")
import logging
logging.disable(logging.CRITICAL)

CPP_TEXT = re.compile(r"std::|pybind11|Internal error|C\+\+|bad_alloc|max_size\(\)|Unable to cast")
HOSTILE = ["\udcff", "a\udcffb", b"\xff", [1, 2, "x"], [["a"]], [[1, 2], [3]], object(), 2**62, -1, 2**64, -(2**40),
           float("nan"), {"\udcff": "\udcff"}, ["\udcff"]]
BASE = [0.0, 1.0]
MAX_PARAMS = 8


def compiled(value):
    value = getattr(value, "__func__", value)
    return type(value).__name__ == "builtin_function_or_method"


def callables(module):
    """(label, callable, instance or None) for the module's compiled functions and its classes' compiled methods; an
    instance method also gets a bare instance of its class (made without __init__) as self, so that the hostile
    values reach past the first attribute lookup. pybind11's own cross-module hook is the library's, not ours."""
    for name, value in sorted(vars(module).items()):
        if compiled(value) and getattr(value, "__module__", None) == module.__name__:
            yield module.__name__ + "." + name, value, None
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, entry in sorted(vars(value).items()):
                if compiled(entry) and not attr.startswith("_pybind11"):
                    yield module.__name__ + "." + name + "." + attr, getattr(value, attr), bare(value, entry)


def bare(cls, entry):
    if isinstance(entry, (staticmethod, classmethod)):
        return None
    try:
        return cls.__new__(cls)
    except BaseException:  # noqa: BLE001 - a class that cannot be made bare is called with hostile selves only
        return None


def positional_count(function):
    try:
        parameters = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):
        return 1
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return min(MAX_PARAMS, sum(p.kind in kinds for p in parameters))


reported = set()


def call(label, function, args, kwargs):
    try:
        function(*args, **kwargs)
    except BaseException as error:  # noqa: BLE001 - every outcome is read, none may show C++ text
        text = type(error).__name__ + ": " + str(error)
        if CPP_TEXT.search(text) and label not in reported:
            reported.add(label)
            shown = [repr(a)[:40] for a in args] + [repr(k)[:40] for k in kwargs]
            print("LEAK " + json.dumps({"callable": label, "args": shown, "error": text[:300]}), flush=True)


for module_name in json.loads(sys.argv[1]):
    module = importlib.import_module(module_name)
    for label, function, instance in callables(module):
        print("AT " + label, flush=True)
        call(label, function, [], {"\udcff": 1})
        count = positional_count(function)
        if count == 0:
            continue
        for hostile in HOSTILE:
            call(label, function, [hostile] * count, {})
            for position in range(count):
                args = [list(BASE) for _ in range(count)]
                args[position] = hostile
                call(label, function, args, {})
                if instance is not None and position > 0:
                    call(label, function, [instance] + args[1:], {})
print("DONE", flush=True)
'''

CHUNKS = 6
TIMEOUT = 240


def compiled_modules():
    """Dotted names of the extension modules the installed distribution holds."""
    names = []
    for file in metadata.files("orvanta") or []:
        suffix = next((s for s in EXTENSION_SUFFIXES if file.name.endswith(s)), None)
        if suffix is None:
            continue
        names.append(".".join(list(file.parent.parts) + [file.name[: -len(suffix)]]))
    return sorted(names)


def run_chunk(modules, workdir):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYSPARK_PYTHON"] = sys.executable
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(modules)], capture_output=True, text=True,
                              errors="backslashreplace", env=env, cwd=workdir, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else expired.stdout or ""
        at = [line for line in out.splitlines() if line.startswith("AT ")]
        return [f"hang: no end within {TIMEOUT} s, last at {at[-1][3:] if at else modules[0]}"]
    lines = done.stdout.splitlines()
    problems = [line[5:] for line in lines if line.startswith("LEAK ")]
    if done.returncode != 0 or "DONE" not in lines:
        at = [line for line in lines if line.startswith("AT ")]
        where = at[-1][3:] if at else "import of " + ", ".join(modules)
        problems.append(f"exit {done.returncode} at {where}: {done.stderr[-1500:]}")
    return problems


@pytest.fixture(scope="module")
def modules():
    return compiled_modules()


def test_the_walk_finds_the_compiled_modules_of_every_tree(modules):
    trees = {name.split(".")[0] for name in modules}
    assert {"orvanta", "fairloom"} <= trees
    assert "fairloom.fairness.metrics._kernels" in modules
    assert len(modules) > 20


def test_no_compiled_callable_aborts_hangs_or_shows_cpp_text(modules, tmp_path):
    chunks = [modules[i::CHUNKS] for i in range(CHUNKS)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        found = [problem for problems in pool.map(lambda c: run_chunk(c, tmp_path), chunks) for problem in problems]
    assert not found, "\n".join(found)
