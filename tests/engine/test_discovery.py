import importlib.machinery
import os
import sys
from collections import OrderedDict
from enum import Enum

import pytest
from orvanta.common.utils.providerscanner import discover_group_metrics, discover_metrics, load_modules

from orvanta.common.utils import providerscanner

TAG = max(importlib.machinery.EXTENSION_SUFFIXES, key=len)

REGISTERING_SOURCE = '''
from servicelocator.lookup import service_provider
from orvanta.core.metric import Metric


@service_provider(Metric)
class {name}(Metric):
    def get_measurebundle_type(self):
        return "probe_group"

    def get_metric_type(self):
        return "{metric_type}"

    def evaluate(self, spark=None, configuration={{}}, data_frame=None, evaluation_request={{}}, sources=[], **kwargs):
        return {{"{metric_type}": "from {name}"}}
'''


def configuration(*group_types, metrics=None):
    return {"configuration": {g: {"metrics_configuration": dict.fromkeys(metrics or [], {})} for g in group_types}}


# --- groups -------------------------------------------------------------------------------------------------------

def test_groups_follow_the_configuration_order_and_first_registration_wins(register, make_group):
    # Types of their own: the package's real groups are registered once any earlier test has run discovery.
    fairness_a = register(make_group("probe_fairness", name="FairnessA"))
    explain = register(make_group("probe_explainability"))
    register(make_group("probe_fairness", name="FairnessB"))
    register(make_group("unconfigured"))

    found = discover_group_metrics(configuration("probe_explainability", "custom_quality_metric", "probe_fairness"))
    assert [type(g) for g in found] == [explain, fairness_a]


def test_group_discovery_with_nothing_configured_or_found(register, make_group):
    register(make_group("fairness"))
    assert discover_group_metrics({"configuration": {}}) == []
    assert discover_group_metrics({"configuration": {"nothing_registered": {}}}) == []


# --- metrics ------------------------------------------------------------------------------------------------------

def test_metrics_follow_the_registry_order_and_all_matches_are_kept(register, make_metric):
    a = register(make_metric("fairness", "a"))
    b = register(make_metric("fairness", "b"))
    a_again = register(make_metric("fairness", "a", name="SecondA"))
    register(make_metric("fairness", "not_configured"))
    register(make_metric("explainability", "b"))

    found = discover_metrics(configuration("fairness", metrics=["b", "a", "missing"]), "fairness")
    assert [type(m) for m in found] == [a, b, a_again]


def test_metric_types_are_only_asked_of_the_groups_own_plugins(register, make_metric):
    class Foreign(make_metric("explainability", "x")):
        def get_metric_type(self):
            raise AssertionError("asked for the type of another group's plug-in")

    register(Foreign)
    own = register(make_metric("fairness", "x"))
    assert [type(m) for m in discover_metrics(configuration("fairness", metrics=["x"]), group_name="fairness")] == [own]


class Kind(str, Enum):
    FAIRNESS = "fairness"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: discover_group_metrics(OrderedDict()), TypeError,
         "Argument 'configuration' has incorrect type (expected dict, got OrderedDict)"),
        (lambda: discover_group_metrics(configuration={}), TypeError, None),
        (lambda: discover_group_metrics(None), TypeError, "'NoneType' object is not subscriptable"),
        (lambda: discover_group_metrics({}), KeyError, "'configuration'"),
        (lambda: discover_group_metrics({"configuration": ["fairness"]}), AttributeError, None),
        (lambda: discover_metrics(OrderedDict(), Kind.FAIRNESS), TypeError,
         "Argument 'configuration' has incorrect type (expected dict, got OrderedDict)"),
        (lambda: discover_metrics({}, Kind.FAIRNESS), TypeError,
         "Argument 'group_name' has incorrect type (expected str, got Kind)"),
        (lambda: discover_metrics(None, "fairness"), TypeError, "'NoneType' object is not subscriptable"),
        (lambda: discover_metrics({}, "fairness"), KeyError, "'configuration'"),
        (lambda: discover_metrics({"configuration": {}}, "fairness"), KeyError, "'fairness'"),
        (lambda: discover_metrics({"configuration": {"fairness": {}}}, "fairness"), AttributeError, "keys"),
        (lambda: discover_metrics({"configuration": {"fairness": []}}, "fairness"), AttributeError, "get"),
        (lambda: discover_metrics({"configuration": {"fairness": {"metrics_configuration": "ab"}}}, "fairness"),
         AttributeError, "keys"),
        # The same errors name the entry of the run configuration and what it must hold.
        (lambda: discover_metrics({"configuration": {"fairness": []}}, "fairness"), AttributeError,
         "configuration.fairness must be a dictionary of the group's settings holding \"metrics_configuration\", "
         "got list"),
        (lambda: discover_metrics({"configuration": {"fairness": {"metrics_configuration": "ab"}}}, "fairness"),
         AttributeError, "configuration.fairness.metrics_configuration must be a dictionary from metric type to its "
         "parameters, got str"),
    ],
)
def test_discovery_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert message in str(raised.value)


def test_a_null_configuration_fails_only_after_the_imports(plugin_tree):
    plugin_tree.source("impl/early.py", "")
    with pytest.raises(TypeError, match="not subscriptable"):
        discover_metrics(None, "fairness")
    assert plugin_tree.module("impl.early") in sys.modules


# --- the walk over the installed package --------------------------------------------------------------------------

def test_walk_imports_extension_and_source_modules_of_impl_folders(plugin_tree):
    plugin_tree.extension(f"impl/clockhelpers{TAG}")
    plugin_tree.source("impl/registering.py", REGISTERING_SOURCE.format(name="SourcePlugin", metric_type="src"))
    plugin_tree.source("impl/impl/nested.py", "")
    plugin_tree.source("impl/below/not_a_plugin.py", "")
    plugin_tree.source("elsewhere/not_in_impl.py", "")
    plugin_tree.source("impl/readme.txt", "")

    load_modules()

    extension = sys.modules[plugin_tree.module("impl.clockhelpers")]
    assert extension.__file__.endswith(TAG) and hasattr(extension, "DateTimeUtil")
    assert plugin_tree.module("impl.registering") in sys.modules
    assert plugin_tree.module("impl.impl.nested") in sys.modules
    assert plugin_tree.module("impl.below.not_a_plugin") not in sys.modules
    assert plugin_tree.module("elsewhere.not_in_impl") not in sys.modules

    # The import registered the source plug-in, so metric discovery returns it and it runs.
    found = discover_metrics(configuration("probe_group", metrics=["src"]), "probe_group")
    assert [type(m).__name__ for m in found] == ["SourcePlugin"]
    assert found[0].compute_metrics(None, {}) == {"src": "from SourcePlugin"}


def test_an_untagged_extension_file_is_imported_under_its_own_name(plugin_tree):
    plugin_tree.extension("impl/clockhelpers.so")
    load_modules()
    module = sys.modules[plugin_tree.module("impl.clockhelpers")]
    assert module.__file__.endswith("/impl/clockhelpers.so")


def test_an_extension_tagged_for_another_interpreter_names_the_same_module(plugin_tree):
    # Its tag is dropped like any other, so the module comes from the file this interpreter can load.
    plugin_tree.extension("impl/twin.cpython-27-foreign.so")
    plugin_tree.source("impl/twin.py", "LOADED_FROM = 'source'\n")
    load_modules()
    assert sys.modules[plugin_tree.module("impl.twin")].LOADED_FROM == "source"


def test_modules_are_imported_once_but_a_module_added_later_is_found(plugin_tree):
    plugin_tree.source("impl/first.py", "import builtins\nbuiltins.__dict__.setdefault('_enginetest_runs', []).append(1)\n")
    try:
        load_modules()
        load_modules()
        import builtins

        assert builtins._enginetest_runs == [1]
        plugin_tree.source("impl/second.py", REGISTERING_SOURCE.format(name="LatePlugin", metric_type="late"))
        found = discover_metrics(configuration("probe_group", metrics=["late"]), "probe_group")
        assert [type(m).__name__ for m in found] == ["LatePlugin"]
    finally:
        import builtins

        builtins.__dict__.pop("_enginetest_runs", None)


def test_a_failing_plugin_prints_its_traceback_and_raises_again(plugin_tree, capsys):
    # The parent folder is walked before the folder inside it.
    plugin_tree.source("impl/good.py", "")
    plugin_tree.source("impl/impl/broken.py", "raise RuntimeError('plug-in cannot load')\n")

    for attempt in range(2):  # a failed import leaves nothing behind, so the next walk tries again
        with pytest.raises(RuntimeError, match="plug-in cannot load") as raised:
            discover_group_metrics({"configuration": {}})
        stderr = capsys.readouterr().err
        assert stderr.startswith("Traceback (most recent call last):")
        assert "RuntimeError: plug-in cannot load" in stderr and "broken.py" in stderr
    assert raised.type is RuntimeError
    assert plugin_tree.module("impl.good") in sys.modules
    assert plugin_tree.module("impl.impl.broken") not in sys.modules


def test_a_folder_name_that_is_not_valid_utf8_is_walked_like_any_other(plugin_tree):
    # The file system's bytes, not text: such a folder must neither stop the walk nor lose its plug-ins.
    odd = os.path.join(os.fsencode(plugin_tree.folder("")), b"odd\xff")
    for folder in (odd, os.path.join(odd, b"impl")):
        os.makedirs(folder)
        open(os.path.join(folder, b"__init__.py"), "w").close()
    with open(os.path.join(odd, b"impl", b"plugin.py"), "w") as handle:
        handle.write("LOADED = True\n")
    load_modules()
    assert sys.modules[plugin_tree.module("odd\udcff.impl.plugin")].LOADED


def test_a_folder_name_with_a_dot_is_an_import_error(plugin_tree, capsys):
    plugin_tree.source("odd.name/impl/plugin.py", "")
    with pytest.raises(ImportError):
        load_modules()
    assert "Traceback" in capsys.readouterr().err


def test_an_interrupt_passes_without_the_traceback(plugin_tree, capsys):
    plugin_tree.source("impl/interrupting.py", "raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        load_modules()
    assert capsys.readouterr().err == ""


def test_discover_functions_go_through_load_modules(monkeypatch):
    calls = []
    monkeypatch.setattr(providerscanner, "load_modules", lambda: calls.append(1))
    discover_group_metrics({"configuration": {}})
    discover_metrics({"configuration": {"g": {"metrics_configuration": {}}}}, "g")
    assert calls == [1, 1]
