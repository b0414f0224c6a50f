"""Who may load whom, checked on the installed package: every module is imported alone in a fresh interpreter and
the modules it brought into sys.modules are read back.

- The common helpers (orvanta.common.utils) never load a metric family (orvanta.metrics.*): every family uses them.
- The engine core (orvanta.core) loads no module of a metric family's own but the fairness transformer factory, with
  what the factory loads: the entry point's fit_transformer asks it for the transformer a configuration names, and
  the batch jobs are built on the entry point. Stand-ins that sit in the families' packages (the jobs' result stores,
  the explanation types) are records kept outside this system, not family code.
- Stand-ins (first docstring line "Stands in ...") never load the system's own metric modules, only libraries and
  other stand-ins: they replace what lives outside this system and must not depend on what they serve. The one
  exception is the drift entity records, which compute their statistics with the drift statistics and coroutine
  helpers of the system (orvanta.metrics.drift_v2.utils), as the records they stand in for do.
"""
import ast
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

import orvanta

SITE = Path(orvanta.__file__).resolve().parent.parent
TREES = ("orvanta", "fairloom", "servicelocator")

# Imports one module, then reports every loaded module of the three trees with its first docstring line. Packages
# are left out: importing a module loads its parent packages, which is no dependency of the module.
PROBE = """
import importlib, json, sys
importlib.import_module(sys.argv[1])
loaded = {}
for name, module in list(sys.modules.items()):
    if name.split(".")[0] in TREES and not hasattr(module, "__path__"):
        doc = getattr(module, "__doc__", None) or ""
        loaded[name] = doc.strip().splitlines()[0] if doc.strip() else ""
print(json.dumps(loaded))
""".replace("TREES", repr(set(TREES)))


def stands_in(doc_line):
    return doc_line.startswith("Stands in")


def installed_modules():
    """(dotted name, path) of every module file that the installed trees hold."""
    found = []
    for tree in TREES:
        for path in sorted((SITE / tree).rglob("*")):
            suffix = next((s for s in EXTENSION_SUFFIXES if path.name.endswith(s)), None)
            if suffix is None and path.suffix != ".py":
                continue
            stem = path.name[: -len(suffix)] if suffix else path.stem
            parts = list(path.relative_to(SITE).parent.parts) + ([] if stem == "__init__" else [stem])
            found.append((".".join(parts), path))
    return found


def python_doc_line(path):
    doc = ast.get_docstring(ast.parse(path.read_text(encoding="utf-8"))) or ""
    return doc.strip().splitlines()[0] if doc.strip() else ""


def probe(name):
    """{loaded module (no package): first docstring line} after importing `name` alone in a fresh interpreter."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", PROBE, name], capture_output=True, text=True, env=env,
                          cwd=os.path.dirname(SITE), timeout=300)
    assert done.returncode == 0, f"importing {name} alone failed:\n{done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def common_helpers():
    return [name for name, path in installed_modules()
            if name.startswith("orvanta.common.utils.") and not (path.suffix == ".py" and stands_in(python_doc_line(path)))]


def core_modules():
    return [name for name, path in installed_modules() if name.startswith("orvanta.core.")]


# The one metric family module that the engine core may load (and with it whatever it loads).
TRANSFORMER_FACTORY = "orvanta.metrics.fairness.transformers.transformer"


def standin_candidates():
    """Python stand-ins known by their docstring; extension modules outside the system's own tree are probed."""
    names = []
    for name, path in installed_modules():
        if path.suffix == ".py":
            if stands_in(python_doc_line(path)):
                names.append(name)
        elif not name.startswith("orvanta."):
            names.append(name)
    return names


@pytest.fixture(scope="module")
def probed():
    names = sorted(set(common_helpers()) | set(core_modules()) | set(standin_candidates()) | {TRANSFORMER_FACTORY})
    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(names, pool.map(probe, names)))


def metric_family_modules(loaded):
    return sorted(name for name in loaded if name.startswith("orvanta.metrics."))


def system_metric_modules(loaded):
    return sorted(name for name, doc in loaded.items() if name.startswith("orvanta.metrics.") and not stands_in(doc))


# Stand-in package -> the system modules it is built on.
BUILT_ON = {"orvanta.metrics.drift_v2.entity.": "orvanta.metrics.drift_v2.utils."}


def allowed(standin, module):
    return any(standin.startswith(package) and module.startswith(base) for package, base in BUILT_ON.items())


def test_the_probe_sees_what_a_module_loads(probed):
    # The engine entry point loads the fairness transformer factory, and the evaluation job the explanations store: a
    # rule on loaded modules can fail.
    assert TRANSFORMER_FACTORY in system_metric_modules(probed["orvanta.core.measurehub"])
    assert "orvanta.metrics.explainability.store.explanations_store" in probed["orvanta.core.scoringrun"]


def test_every_rule_has_modules_to_check():
    assert {"orvanta.common.utils.tracewriter", "orvanta.common.utils.providerscanner"} <= set(common_helpers())
    assert {"orvanta.core.measurehub", "orvanta.core.scoringrun", "orvanta.core.trainingrun"} <= set(core_modules())
    assert {"servicelocator.lookup", "fairloom.fairness.metrics.metrics"} <= set(standin_candidates())


@pytest.mark.parametrize("name", common_helpers())
def test_common_helpers_load_no_metric_family(probed, name):
    assert metric_family_modules(probed[name]) == []


@pytest.mark.parametrize("name", core_modules())
def test_the_core_loads_no_metric_family_but_the_transformer_factory(probed, name):
    beyond = [module for module in system_metric_modules(probed[name]) if module not in probed[TRANSFORMER_FACTORY]]
    assert beyond == []


@pytest.mark.parametrize("name", standin_candidates())
def test_standins_load_no_metric_module_of_the_system(probed, name):
    loaded = probed[name]
    # Python candidates are stand-ins by their docstring already; an extension module says so once loaded.
    if name in loaded and not stands_in(loaded[name]):
        pytest.skip(f"{name} is not a stand-in")
    assert [module for module in system_metric_modules(loaded) if not allowed(name, module)] == []
