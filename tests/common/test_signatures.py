"""Compiled functions and methods show their parameters to inspect, help() and scikit-learn."""

import importlib
import importlib.machinery
import inspect
import os
import pickle
import pydoc
import types

import pytest
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor
from sklearn.base import BaseEstimator, clone

import orvanta


def installed_extension_modules():
    site = os.path.dirname(os.path.dirname(orvanta.__file__))
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    names = set()
    for tree in ("orvanta", "fairloom", "quorseti"):
        for root, _, files in os.walk(os.path.join(site, tree)):
            for name in files:
                if name.endswith(suffix):
                    names.add(os.path.relpath(os.path.join(root, name[: -len(suffix)]), site).replace(os.sep, "."))
    return sorted(names)


def compiled_callables(module):
    """(qualified name, object) of every function the module defines and every method of its classes."""
    for name, value in vars(module).items():
        if isinstance(value, types.BuiltinFunctionType) and value.__module__ == module.__name__:
            yield name, value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for member, entry in vars(value).items():
                found = getattr(value, member)
                function = getattr(found, "__func__", found)  # class methods come back bound
                compiled = isinstance(function, types.BuiltinFunctionType) or hasattr(entry, "__isabstractmethod__")
                if callable(found) and compiled:
                    yield f"{name}.{member}", found


MODULES = installed_extension_modules()


def test_the_walk_finds_the_modules():
    assert "orvanta.core.metric" in MODULES and "orvanta.common.utils.clockhelpers" in MODULES


@pytest.mark.parametrize("dotted", MODULES)
def test_every_compiled_callable_has_a_signature_and_a_plain_docstring(dotted):
    module = importlib.import_module(dotted)
    # What the module builds on first use is checked too, whether or not an earlier test has built it.
    for name in getattr(module, "_orvanta_deferred", {}):
        getattr(module, name)
    for name, function in compiled_callables(module):
        signature = inspect.signature(function)
        doc = function.__doc__ or ""
        assert "\n--\n\n" not in doc and not doc.startswith(function.__name__ + "("), name
        assert all(p.name for p in signature.parameters.values()), name


@pytest.mark.parametrize(
    "dotted, path, expected",
    [
        ("orvanta.core.metric", "Metric.compute_metrics",
         "(self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs)"),
        ("orvanta.core.metric", "Metric.evaluate",
         "(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs)"),
        ("orvanta.common.utils.corehelpers", "convert_to_pandas", "(df, /)"),
        ("orvanta.common.utils.clockhelpers", "DateTimeUtil.get_datetime_db_format", "(date)"),
        ("orvanta.common.utils.clockhelpers", "DateTimeUtil.current_milli_time", "()"),
        ("orvanta.metrics.fairness.transformers.transformer", "VEQTransformer.__init__", "(self, **kwargs)"),
        ("orvanta.metrics.explainability.explainers.lime.nonnegfitter", "PositiveCoefficientsRegressor.__init__",
         "(self, use_constraint=True)"),
        ("orvanta.common.utils.tracewriter", "MetricLogger.log_error", "(self, err_msg, **kwargs)"),
        ("orvanta.common.utils.querytext", "SQLUtils.concat_query",
         "(query1: 'str', operator: 'str', query2: 'str') -> 'str'"),
        ("orvanta.metrics.explainability.explainers.shap.coalitionsampler", "ShapKernelExplainer",
         "(explain_config: 'orvanta.metrics.explainability.entity.explain_config.ExplainConfig')"),
        ("orvanta.metrics.explainability.explainers.shap.coalitionsampler", "ShapKernelExplainer.nsamples.fset",
         "(self, value)"),
    ],
)
def test_signature_follows_the_declared_arguments(dotted, path, expected):
    target = importlib.import_module(dotted)
    for part in path.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == expected


def test_docstrings_stay_the_given_text():
    from orvanta.core.measurehub import MetricManager
    from orvanta.core.metric import Metric

    assert Metric.compute_metrics.__doc__ == "Evaluates the metric."
    assert MetricManager._MetricManager__validate_parameters.__doc__ is None


def test_bound_method_drops_self():
    fitter = PositiveCoefficientsRegressor()
    assert list(inspect.signature(fitter._rescale_data).parameters) == ["X", "y", "sample_weight"]


class ConstrainedRidge(BaseEstimator, PositiveCoefficientsRegressor):
    """A scikit-learn estimator whose constructor is the compiled one."""


@pytest.mark.parametrize("use_constraint", [True, False])
def test_scikit_learn_reads_the_compiled_constructor(use_constraint):
    estimator = ConstrainedRidge(use_constraint=use_constraint)
    assert estimator.get_params() == {"use_constraint": use_constraint}
    copy = clone(estimator)
    assert copy is not estimator and copy.get_params() == {"use_constraint": use_constraint}
    assert repr(estimator) == ("ConstrainedRidge()" if use_constraint else "ConstrainedRidge(use_constraint=False)")
    assert estimator.set_params(use_constraint=not use_constraint).use_constraint is (not use_constraint)


def public_classes(module):
    return [value for name, value in vars(module).items()
            if isinstance(value, type) and value.__module__ == module.__name__ and not name.startswith("_")]


PUBLIC_MODULES = [dotted for dotted in MODULES if not dotted.rpartition(".")[2].startswith("_")]


@pytest.mark.parametrize("dotted", PUBLIC_MODULES)
def test_help_reads_like_a_python_class(dotted):
    """help() shows plain methods with their parameters, and a docstring on every public property."""
    module = importlib.import_module(dotted)
    for cls in public_classes(module):
        assert "pybind11_builtins" not in pydoc.render_doc(cls, renderer=pydoc.plaintext), cls.__qualname__
        for name, entry in vars(cls).items():
            where = f"{cls.__qualname__}.{name}"
            if isinstance(entry, property):
                assert name.startswith("_") or (entry.__doc__ or "").strip(), where
                accessors = [a for a in (entry.fget, entry.fset) if a is not None]
                assert all(str(inspect.signature(a)) != "(*args, **kwargs)" for a in accessors), where
            elif inspect.isroutine(value := getattr(cls, name)) and getattr(value, "__module__", None) == dotted:
                assert "(*args, **kwargs)" not in pydoc.plaintext.document(value, name, dotted, cls), where


@pytest.mark.parametrize(
    "dotted, path",
    [
        ("orvanta.metrics.explainability.explainers.shap.coalitionsampler", "ShapKernelExplainer.explain_data"),
        ("orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer.validate"),
        ("orvanta.common.utils.clockhelpers", "DateTimeUtil.current_milli_time"),
    ],
)
def test_a_compiled_method_pickles_by_reference(dotted, path):
    target = importlib.import_module(dotted)
    for part in path.split("."):
        target = getattr(target, part)
    assert pickle.loads(pickle.dumps(target)) is target
