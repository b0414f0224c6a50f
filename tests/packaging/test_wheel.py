"""A wheel built the way a page says carries a .pyi beside every extension module, py.typed in every package tree,
and the same stubs as the installed package.

The build runs in the source tree as the page says: pip's isolated build fetches only the build requirements and
configures the CMake tree under build/ afresh, and ccache hands back the objects that `make install` compiled, so it
takes about half a minute.
"""

import importlib.machinery
import re
import shlex
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import orvanta

REPO = Path(__file__).resolve().parents[2]
SITE = Path(orvanta.__file__).resolve().parents[1]
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
TREES = ("orvanta", "fairloom", "quorseti")
# The pages that tell a reader how to build the package.
PAGES = ("docs/cluster.md", "README.md")
# A command in a code span or on a line of its own in a code block.
COMMAND = re.compile(r"(?:`|^)(pip wheel [^`#\n]*?)\s*(?:`|#|$)", re.M)


def wheel_commands(page):
    return COMMAND.findall((REPO / page).read_text())


def test_the_cluster_page_tells_how_to_build_a_wheel():
    assert wheel_commands("docs/cluster.md")


@pytest.fixture(scope="module", params=sorted({command for page in PAGES for command in wheel_commands(page)}))
def wheel_files(request, tmp_path_factory):
    """The names and stub texts of the wheel that a page's command builds from the source tree."""
    command = request.param
    out = tmp_path_factory.mktemp("wheel")
    arguments = shlex.split(command)
    assert arguments[:2] == ["pip", "wheel"]
    result = subprocess.run([sys.executable, "-m", *arguments, "--wheel-dir", str(out)], cwd=REPO,
                            capture_output=True, text=True)
    assert result.returncode == 0, (result.stdout + result.stderr)[-5000:]
    (wheel,) = out.glob("orvanta-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        return {name: archive.read(name).decode() if name.endswith(".pyi") else None for name in archive.namelist()}


def in_trees(name):
    return name.split("/")[0] in TREES


def test_every_extension_module_has_its_stub_beside_it(wheel_files):
    extensions = sorted(name for name in wheel_files if in_trees(name) and name.endswith(SUFFIX))
    assert extensions == sorted(str(p.relative_to(SITE)) for tree in TREES for p in (SITE / tree).rglob("*" + SUFFIX))
    missing = [name for name in extensions if name[: -len(SUFFIX)] + ".pyi" not in wheel_files]
    assert not missing


@pytest.mark.parametrize("tree", TREES)
def test_every_tree_is_marked_typed(wheel_files, tree):
    assert f"{tree}/py.typed" in wheel_files


def test_stubs_are_those_of_the_installed_package(wheel_files):
    installed = {str(path.relative_to(SITE)): path.read_text() for tree in TREES for path in (SITE / tree).rglob("*.pyi")}
    shipped = {name: text for name, text in wheel_files.items() if in_trees(name) and name.endswith(".pyi")}
    assert shipped.keys() == installed.keys()
    assert [name for name in shipped if shipped[name] != installed[name]] == []
