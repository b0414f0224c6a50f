"""The import check of `make check` (scripts/check_imports.py), run on small source trees written by the tests."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_imports.py"
_spec = importlib.util.spec_from_file_location("check_imports", SCRIPT)
check_imports = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_imports)

GOOD = """\
ORVANTA_MODULE(good, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}});
}

py::object shape(py::handle module, py::object x) { return module.attr("np").attr("shape")(x); }

py::object frame_type() {
    // Late import: an interop helper with no module of its own.
    return py::module_::import("pandas").attr("DataFrame");
}
"""
BAD = """\
py::object shape(py::object x) { return py::module_::import("numpy").attr("shape")(x); }
"""


def write(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_script_flags_only_the_bad_file(tmp_path):
    # The import tables' own implementation imports by design and is not checked.
    write(tmp_path, {"orvanta/common/good.cpp": GOOD, "orvanta/common/bad.cpp": BAD, "native/interop/imports.cpp": BAD})
    run = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stdout.splitlines()[0].startswith("orvanta/common/bad.cpp:1: late import without")
    assert "good.cpp" not in run.stdout and "1 import finding(s)" in run.stdout

    (tmp_path / "orvanta/common/bad.cpp").unlink()
    run = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "")


@pytest.mark.parametrize("text, flagged", [
    pytest.param('void f() {\n    // Late import: circular between our modules.\n    py::module_::import("a");\n}\n', [],
                 id="marked"),
    pytest.param('guard(\n    [&] {\n        // Late import: rare path.\n        py::module_::import("a");\n    });\n', [],
                 id="marked in a lambda"),
    # clang-format reflows a long reason and cuts a long statement: the mark still counts.
    pytest.param('// Late import: cvxpy takes seconds to load and only this\n// rare path needs it.\n'
                 'py::object s = py::module_::import("cvxpy");\n', [], id="reason over two lines"),
    pytest.param('// Late import: rare path.\npy::object solver =\n    py::module_::import("cvxpy").attr("Problem");\n',
                 [], id="statement over two lines"),
    pytest.param('// Late import: \npy::module_::import("a");\n', [2], id="no reason"),
    pytest.param('// Late import: reason.\n\npy::module_::import("a");\n', [3], id="not directly above"),
    pytest.param('// late import: reason.\npy::module_::import("a");\n', [2], id="not the exact mark"),
    pytest.param('int x;\npy::object t = nat::optional_attr("pyspark.sql", "DataFrame");\n', [2], id="optional_attr"),
    pytest.param('py::object optional_attr(const char *module_name, const char *attr_name);\n', [],
                 id="the helper's declaration"),
    pytest.param('// py::module_::import("a")\nconst char *doc = "py::module_::import(";\n/* optional_attr( */\n', [],
                 id="comments and texts"),
    pytest.param('const char *doc = R"(\npy::module_::import("a")\n)";\n', [], id="raw text"),
])
def test_late_import_lines(tmp_path, text, flagged):
    write(tmp_path, {"native/interop/helper.cpp": text})
    found = check_imports.check(tmp_path)
    assert [int(line.split(":")[1]) for line in found] == flagged


@pytest.mark.parametrize("reads, body, flagged", [
    # Names bound by hand instead of through a table.
    (["np"], ['m.attr("np") = py::module_::import("numpy");'], ["np"]),
    # The logger is the module's own: made from a bound name, not taken from another module.
    (["Kind", "logger"], ['py::module_ c = py::module_::import("x");', 'm.attr("Kind") = c.attr("Kind");',
                          'm.attr("logger") = m.attr("Kind")(m.attr("__name__"));'], ["Kind"]),
    # The module's own names.
    (["helper", "LIMIT", "Shape", "__name__"],
     ['m.def("helper", &helper);', 'm.attr("LIMIT") = py::int_(3);', 'nat::ClassBuilder("Shape", m).build();'], []),
    # An import table, the family's shared one included.
    (["np"], ['nat::imports(m, {{"numpy", nullptr, "np"}});'], []),
    (["MetricLogger"], ["fp::contract_imports(m);"], []),
])
def test_module_without_import_table(tmp_path, reads, body, flagged):
    looked_up = ", ".join(f'module.attr("{name}")' for name in reads)
    text = f"void use(py::handle module) {{ py::make_tuple({looked_up}); }}\n\nORVANTA_MODULE(mod, m) {{\n" + \
        "".join(f"    {line}\n" for line in body) + "}\n"
    write(tmp_path, {"fairloom/mod.cpp": text})
    tables = [line for line in check_imports.check(tmp_path) if "no import table" in line]
    expected = f"fairloom/mod.cpp: reads {', '.join(flagged)} through the module but has no import table (nat::imports)"
    assert tables == ([expected] if flagged else [])
