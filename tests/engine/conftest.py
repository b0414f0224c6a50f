import importlib.machinery
import os
import shutil
import sys
import uuid

import pytest
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.metric import Metric
from servicelocator.lookup import global_lookup, service_provider

import orvanta

PACKAGE_ROOT = os.path.dirname(os.path.abspath(orvanta.__file__))
# A real extension module of the installed package, to be copied into plug-in folders.
EXTENSION = importlib.import_module("orvanta.common.utils.clockhelpers").__file__


@pytest.fixture
def register():
    """Registers plug-in classes with the registry for one test and removes them again afterwards."""
    added = []

    def add(cls, contract=None):
        if contract is None:
            contract = MetricGroup if issubclass(cls, MetricGroup) else Metric
        service_provider(contract)(cls)
        added.append((cls, contract))
        return cls

    yield add
    for cls, contract in added:
        global_lookup.unregister(cls, contract)


class PluginTree:
    """Folders and modules written into the installed package for one test."""

    def __init__(self):
        self.top = f"enginetest_{uuid.uuid4().hex[:8]}"
        self.package = f"orvanta.{self.top}"
        self.path = os.path.join(PACKAGE_ROOT, self.top)
        self.registered_before = {c: global_lookup.providers(c) for c in (Metric, MetricGroup)}

    def folder(self, relative):
        """Creates a package folder (with __init__.py files on the way) below the test's top folder."""
        current = self.path
        for piece in [""] + [p for p in relative.split("/") if p]:
            current = os.path.join(current, piece) if piece else current
            os.makedirs(current, exist_ok=True)
            init = os.path.join(current, "__init__.py")
            if not os.path.exists(init):
                open(init, "w").close()
        return current

    def source(self, relative_file, text):
        folder, name = os.path.split(relative_file)
        path = os.path.join(self.folder(folder), name)
        with open(path, "w") as handle:
            handle.write(text)
        return path

    def extension(self, relative_file):
        folder, name = os.path.split(relative_file)
        path = os.path.join(self.folder(folder), name)
        shutil.copyfile(EXTENSION, path)
        return path

    def module(self, relative_dotted):
        return f"{self.package}.{relative_dotted}"

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
        for name in [n for n in sys.modules if n == self.package or n.startswith(self.package + ".")]:
            del sys.modules[name]
        # Plug-ins registered by the test's modules go as well.
        for contract, before in self.registered_before.items():
            for cls in global_lookup.providers(contract):
                if cls not in before:
                    global_lookup.unregister(cls, contract)


@pytest.fixture
def plugin_tree():
    tree = PluginTree()
    try:
        yield tree
    finally:
        tree.cleanup()


@pytest.fixture
def make_group():
    """Builds MetricGroup subclasses whose evaluate records its call in `calls` and returns `result`."""

    def make(group_type, result=None, calls=None, name=None):
        def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, **kwargs):
            if calls is not None:
                calls.append((group_type, spark, configuration, data_frame, evaluation_request, kwargs))
            return result

        return type(
            name or f"Group_{group_type}",
            (MetricGroup,),
            {"get_measurebundle_type": lambda self: group_type, "evaluate": evaluate},
        )

    return make


@pytest.fixture
def make_metric():
    """Builds Metric subclasses that answer with their type and the keyword arguments they received."""

    def make(group_type, metric_type, name=None):
        def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[],
                     **kwargs):
            return {metric_type: {"kwargs": kwargs}}

        return type(
            name or f"Metric_{group_type}_{metric_type}",
            (Metric,),
            {
                "get_measurebundle_type": lambda self: group_type,
                "get_metric_type": lambda self: metric_type,
                "evaluate": evaluate,
            },
        )

    return make
