from __future__ import annotations
from fnmatch import fnmatchcase
from importlib import import_module
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.metric import Metric
import os as os
import servicelocator.lookup
import traceback as traceback
__all__: list[str] = ['ConfigurationEntryError', 'EXTENSION_SUFFIXES', 'Metric', 'MetricGroup', 'discover_group_metrics', 'discover_metrics', 'fnmatchcase', 'global_lookup', 'import_module', 'load_modules', 'os', 'traceback']
class ConfigurationEntryError(AttributeError, ValueError):
    """
    The "configuration" entry of a run configuration is no dictionary of group settings: the AttributeError that reading its keys gives, and a ValueError as the engine's other refusals of a configuration.
    """
def discover_group_metrics(configuration, /):
    """
    Returns the registered metric groups that the run configuration names, in the configuration's order.
    """
def discover_metrics(configuration, group_name):
    """
    Returns the registered metrics of a group that the group's part of the run configuration names.
    """
def load_modules():
    """
    Imports every plug-in module in an `impl` folder of the installed package.
    """
EXTENSION_SUFFIXES: list = ['.cpython-311-x86_64-linux-gnu.so', '.abi3.so', '.so']
global_lookup: servicelocator.lookup.Lookup
