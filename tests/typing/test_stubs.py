"""The package ships type information: a stub beside every module, py.typed, and mypy accepts a user's calls."""

import importlib
import importlib.machinery
import inspect
import pydoc
import subprocess
import sys
from pathlib import Path

import pytest

import orvanta

SITE = Path(orvanta.__file__).resolve().parents[1]
REPO = Path(__file__).resolve().parents[2]
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
EXTENSIONS = sorted(p for tree in ("orvanta", "fairloom", "quorseti") for p in (SITE / tree).rglob("*" + SUFFIX))


def test_every_extension_module_has_a_stub():
    assert EXTENSIONS
    missing = [str(p) for p in EXTENSIONS if not p.with_name(p.name[: -len(SUFFIX)] + ".pyi").is_file()]
    assert not missing


@pytest.mark.parametrize("tree", ["orvanta", "fairloom", "quorseti"])
def test_packages_are_marked_typed(tree):
    assert (SITE / tree / "py.typed").is_file()


def test_shipped_stubs_are_what_the_modules_give(tmp_path):
    """stubs/, which every wheel installs, is rewritten from the installed modules by `make stubs`; a module whose
    names, signatures or docstrings changed since leaves it out of date."""
    written = tmp_path / "stubs"
    result = subprocess.run([sys.executable, str(REPO / "scripts" / "make_stubs.py"), str(SITE), str(written)],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    shipped = {p.relative_to(REPO / "stubs"): p.read_text() for p in (REPO / "stubs").rglob("*.pyi")}
    fresh = {p.relative_to(written): p.read_text() for p in written.rglob("*.pyi")}
    assert len(fresh) == len(EXTENSIONS)
    stale = sorted(str(path) for path in shipped.keys() | fresh.keys() if shipped.get(path) != fresh.get(path))
    assert not stale, "out of date in stubs/ (run `make stubs`): " + ", ".join(stale)


@pytest.mark.long
def test_mypy_accepts_the_usage_file_and_rejects_the_marked_calls(tmp_path):
    config = REPO / "pyproject.toml"
    usage = Path(__file__).with_name("usage.py")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(tmp_path), str(usage)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "dotted, shown",
    [
        ("orvanta.common.utils.clockhelpers", "get_datetime_db_format(date)"),
        ("orvanta.common.utils.inputchecks", "validate_type(el, el_name, expected_type, mandatory=True"),
        ("orvanta.core.measurehub",
         "evaluate(self, spark: 'pyspark.sql.SparkSession | None' = None, configuration: 'dict | None' = {}"),
    ],
)
def test_help_shows_the_parameters(dotted, shown):
    text = pydoc.render_doc(importlib.import_module(dotted), renderer=pydoc.plaintext)
    assert shown in text


# The entry points a user calls first: each parameter has a line "name: what it is" in the docstring.
DOCUMENTED = [
    ("orvanta.core.measurehub", "MetricManager.evaluate"),
    ("orvanta.core.measurehub", "MetricManager.fit_transformer"),
    ("orvanta.common.utils.corehelpers", "get"),
    ("orvanta.common.utils.corehelpers", "convert_to_pandas"),
    ("orvanta.common.utils.settingshelpers", "get_record_id_column"),
    ("orvanta.common.utils.inputchecks", "validate_type"),
    ("orvanta.common.utils.inputchecks", "validate_elem"),
    ("orvanta.common.utils.clockhelpers", "DateTimeUtil.get_datetime_db_format"),
    ("orvanta.common.utils.tracewriter", "MetricLogger.get_logger"),
    ("orvanta.common.utils.tracewriter", "MetricLogger.__init__"),
    ("orvanta.metrics.explainability.util.baselinefetch", "TrainingStatsReader.__init__"),
    ("orvanta.metrics.explainability.explainers.lime.nonnegfitter", "PositiveCoefficientsRegressor.fit"),
    ("orvanta.common.utils.mapsummer", "merge_two_dicts"),
    ("orvanta.common.utils.mapsummer", "DictParam.addInPlace"),
    ("orvanta.common.utils.faultcodes", "ArgumentsError.__init__"),
    ("orvanta.metrics.fairness.transformers.transformer", "VEQTransformer.fit"),
    ("orvanta.metrics.fairness.transformers.transformer", "VEQTransformer.score"),
]


@pytest.mark.parametrize("dotted, path", DOCUMENTED)
def test_docstring_says_what_each_parameter_is(dotted, path):
    target = importlib.import_module(dotted)
    for part in path.split("."):
        target = getattr(target, part)
    names = [p.name for p in inspect.signature(target).parameters.values()
             if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    lines = (target.__doc__ or "").splitlines()
    assert names and all(any(line.startswith(name + ": ") for line in lines) for name in names), target.__doc__
