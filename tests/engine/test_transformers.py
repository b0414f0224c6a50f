import types
from collections import OrderedDict
from enum import Enum

import pandas as pd
import pytest
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.fairness.transformers.transformer import TransformerFactory, VEQTransformer

from orvanta.core import measurehub
from orvanta.metrics.fairness.transformers import transformer as transformer_module
from orvanta.metrics.fairness.transformers import utils as definitions

FIT = "'fit' is not supported for this class. "
PREDICT = "'predict' is not supported for this class. "
FIT_TRANSFORM = "'fit_transform' is not supported for this class."


class ProbeTransformer(VEQTransformer):
    """Records its constructor arguments and the calls it receives."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls = args, kwargs, []


class ProbePostprocessor(ProbeTransformer):
    def fit(self, spark, data_frame, columns=None, **kwargs):
        self.calls.append(("fit", spark, data_frame, columns, kwargs))
        return self


class ProbeTextTransformer(ProbeTransformer):
    def fit_transform(self, spark, data_frame, **kwargs):
        self.calls.append(("fit_transform", spark, data_frame, kwargs))
        return data_frame


class ProbeStrictConstructor(VEQTransformer):
    def __init__(self, doc_colname):
        self.doc_colname = doc_colname


class ProbeName(str, Enum):
    STRICT = "ProbeStrictConstructor"


# --- the contract -------------------------------------------------------------------------------------------------

def test_the_contract_and_a_subclass_without_constructor_cannot_be_created():
    class NoConstructor(VEQTransformer):
        def fit(self, spark, data_frame, columns=None, **kwargs):
            return self

    for cls in (VEQTransformer, NoConstructor):
        with pytest.raises(TypeError):
            cls()
    assert VEQTransformer.__doc__.startswith("Abstract base class for transformers.")
    assert VEQTransformer.__init__.__doc__ == "Algorithm-specific configuration parameters should be passed here."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.fit(None, None), FIT),
        (lambda t: t.fit(None, None, {"prediction": "predict"}, checkpoint_dir="x"), FIT),
        (lambda t: t.predict(None, None, None), PREDICT),
        (lambda t: t.predict_proba(spark=None, data_frame=None), PREDICT),
        (lambda t: t.score(None, None, {}), PREDICT),
        (lambda t: t.fit_transform(None, None, columns=[]), FIT_TRANSFORM),
    ],
)
def test_default_operations_refuse(call, message):
    with pytest.raises(NotImplementedError) as raised:
        call(ProbeTransformer())
    assert str(raised.value) == message


@pytest.mark.parametrize("operation", ["fit", "predict", "predict_proba", "score"])
def test_columns_are_type_checked_before_the_refusal(operation):
    with pytest.raises(TypeError) as raised:
        getattr(ProbeTransformer(), operation)(None, None, ["prediction"])
    assert str(raised.value) == "Argument 'columns' has incorrect type (expected dict, got list)"


def test_score_requires_columns():
    with pytest.raises(TypeError):
        ProbeTransformer().score(None, None)


# --- the factory --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["ProbeTextTransformer", "probetexttransformer", "PROBETEXTTRANSFORMER"])
def test_create_finds_the_class_in_any_letter_case(name):
    assert type(TransformerFactory.create(name)) is ProbeTextTransformer


def test_create_passes_arguments_to_the_constructor():
    created = TransformerFactory.create("ProbeTransformer", 1, 2, doc_colname="text")
    assert created.args == (1, 2) and created.kwargs == {"doc_colname": "text"}
    assert TransformerFactory.create(transformer="ProbeStrictConstructor", doc_colname="t").doc_colname == "t"
    with pytest.raises(TypeError, match="unexpected keyword"):
        TransformerFactory.create("ProbeStrictConstructor", doc_colname="t", unknown=1)


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("NoSuch_Transformer", NotImplementedError, "Could not find implementation of Transformer nosuch_transformer"),
        (None, AttributeError, "'NoneType' object has no attribute 'lower'"),
        (5, TypeError, "Argument 'transformer' has incorrect type (expected str, got int)"),
        (ProbeName.STRICT, TypeError, "Argument 'transformer' has incorrect type (expected str, got ProbeName)"),
    ],
)
def test_create_errors(name, error, message):
    with pytest.raises(error) as raised:
        TransformerFactory.create(name, doc_colname="t")
    assert str(raised.value) == message


def test_create_sees_classes_defined_after_an_earlier_call():
    with pytest.raises(NotImplementedError):
        TransformerFactory.create("ProbeLateTransformer")

    class ProbeLateTransformer(ProbeTransformer):
        pass

    assert type(TransformerFactory.create("ProbeLateTransformer")) is ProbeLateTransformer


def test_get_all_classes_maps_lowercased_names_of_every_subclass():
    classes = definitions.get_all_classes(VEQTransformer)
    assert classes["probetransformer"] is ProbeTransformer
    assert classes["probetexttransformer"] is ProbeTextTransformer  # a subclass of a subclass


@pytest.mark.parametrize(
    "inner, definition",
    [
        ({}, (None, None, None)),
        ({"fairness": {"metrics_configuration": {"statistical_parity_difference": {}}}}, (None, None, None)),
        ({"fairness": {"metrics_configuration": {
            "statistical_parity_difference": {},
            "ProbePostprocessor": {"params": {"a": 1}, "columns": {"prediction": "predict"}}}}},
         ("ProbePostprocessor", {"a": 1}, {"prediction": "predict"})),
        ({"fairness": {"metrics_configuration": {"probetexttransformer": None}}}, ("probetexttransformer", None, None)),
    ],
)
def test_transformer_definition_of_the_standin(inner, definition):
    assert definitions.get_transformer_definition(inner) == definition


# --- fit_transformer ----------------------------------------------------------------------------------------------

TEXT_TYPES = {FairnessMetricType.TPSD.value, FairnessMetricType.TP.value}


@pytest.fixture
def transformers(monkeypatch):
    """The factory knows probes under the names of the system's transformers; the definition is set per test."""
    mapping = {
        FairnessMetricType.TPSD.value.lower(): ProbeTextTransformer,
        FairnessMetricType.TP.value.lower(): ProbeTextTransformer,
        "veqindividualfairnesspostprocessor": ProbePostprocessor,
    }
    monkeypatch.setattr(transformer_module, "get_all_classes", lambda base: dict(mapping))
    state = types.SimpleNamespace(definition=(None, None, None), inner=[])

    def definition(inner):
        state.inner.append(inner)
        return state.definition

    monkeypatch.setattr(measurehub, "get_transformer_definition", definition)
    created = []
    original = TransformerFactory.create.__func__

    def create(cls, *args, **kwargs):
        instance = original(cls, *args, **kwargs)
        created.append(instance)
        return instance

    monkeypatch.setattr(TransformerFactory, "create", classmethod(create))
    state.created = created
    return state


RUN = {"configuration": {"fairness": {}}}


@pytest.mark.parametrize(
    "name",
    [FairnessMetricType.TPSD.value, FairnessMetricType.TP.value,
     # The factory resolves the name in any letter case, and so does the routing.
     "VEQTextPerturbations", "VEQTEXTPREPARESTRUCTUREDDATA"],
)
def test_text_transformers_are_fitted_and_transformed(transformers, name):
    transformers.definition = (name, {"doc_colname": "text"}, {"ignored": "columns"})
    frame = object()
    result = MetricManager().fit_transformer("spark", RUN, frame, checkpoint_dir="/tmp/ck")
    assert result is frame
    (created,) = transformers.created
    assert created.kwargs == {"doc_colname": "text"}
    assert created.calls == [("fit_transform", "spark", frame, {"checkpoint_dir": "/tmp/ck"})]
    assert transformers.inner == [RUN["configuration"]]


def test_other_transformers_are_fitted_with_the_columns(transformers):
    columns = {"prediction": "predict"}
    transformers.definition = ("VEQIndividualFairnessPostprocessor", types.MappingProxyType({"k": 1}), columns)
    result = MetricManager().fit_transformer(spark="spark", configuration=RUN, checkpoint_dir="c")
    (created,) = transformers.created
    assert result is created and created.kwargs == {"k": 1}
    assert created.calls == [("fit", "spark", None, columns, {"checkpoint_dir": "c"})]


def test_null_parameters_build_without_keywords(transformers):
    transformers.definition = ("veqindividualfairnesspostprocessor", None, None)
    MetricManager().fit_transformer(None, RUN, None, checkpoint_dir="c")
    assert transformers.created[0].kwargs == {}


def test_the_definitions_params_are_not_changed(transformers):
    params = {"doc_colname": "text"}
    transformers.definition = (FairnessMetricType.TP.value, params, None)
    MetricManager().fit_transformer(None, RUN, None)
    assert params == {"doc_colname": "text"}


class SpySession:
    def __init__(self):
        self.converted = []

    def createDataFrame(self, frame):
        self.converted.append(frame)
        return "spark frame"


@pytest.mark.parametrize(
    "configuration, definition, error, message",
    [
        (OrderedDict(), None, TypeError, "Argument 'configuration' has incorrect type (expected dict, got OrderedDict)"),
        (None, None, AttributeError, "'NoneType' object has no attribute 'get'"),
        ({}, None, ArgumentsError, "There is no valid configuration found"),
        ({"configuration": None}, None, ArgumentsError, "There is no valid configuration found"),
        ({"configuration": ["fairness"]}, None, ArgumentsError, "There is no valid configuration found"),
        ({"configuration": "fairness"}, None, ArgumentsError, "There is no valid configuration found"),
        ({"configuration": {}}, (None, {"a": 1}, None), ArgumentsError, "There is no valid transformer definition found"),
        (RUN, ("a", None), ValueError, "not enough values to unpack (expected 3, got 2)"),
        (RUN, ("a", None, None, None), ValueError, "too many values to unpack (expected 3)"),
        (RUN, 5, TypeError, "cannot unpack non-iterable int object"),
        (RUN, ("NoSuch", None, None), NotImplementedError, "Could not find implementation of Transformer nosuch"),
    ],
)
def test_fit_transformer_errors(transformers, configuration, definition, error, message):
    transformers.definition = definition
    with pytest.raises(error) as raised:
        MetricManager().fit_transformer(None, configuration, None)
    assert str(raised.value) == message
    assert transformers.created == []


def test_a_pandas_frame_is_converted_before_the_configuration_is_read(transformers):
    session = SpySession()
    frame = pd.DataFrame({"text": ["a"]})
    with pytest.raises(ArgumentsError):
        MetricManager().fit_transformer(session, {}, frame)
    assert session.converted == [frame]
    with pytest.raises(ValueError, match="argument 'spark' is None: .* pass the SparkSession as 'spark'"):
        MetricManager().fit_transformer(None, RUN, frame)


@pytest.mark.parametrize("frame", [pd.DataFrame({"text": ["a"]}), pd.DataFrame({"text": []})],
                         ids=["rows", "no rows"])
def test_a_pandas_frame_without_a_session_is_the_attribute_error(transformers, frame):
    # A None session has no createDataFrame: the AttributeError, in words that name the argument (and still the
    # ValueError that the refusal was before), raised before the frame is looked at.
    from orvanta.common.utils.faultcodes import MissingSessionError

    transformers.definition = (FairnessMetricType.TPSD.value, {}, None)
    with pytest.raises(AttributeError, match="^argument 'spark' is None: converting a pandas data frame") as raised:
        MetricManager().fit_transformer(None, RUN, frame)
    assert type(raised.value) is MissingSessionError and isinstance(raised.value, ValueError)
    assert transformers.created == []


@pytest.mark.parametrize("frame", [pd.DataFrame({"text": []}), pd.DataFrame()], ids=["no rows", "no columns"])
def test_an_empty_pandas_frame_is_refused_before_it_is_converted(transformers, frame):
    # Spark cannot take column types from an empty frame and refuses with its PySparkValueError: the same type, in
    # words that name the argument.
    from pyspark.errors import PySparkValueError

    transformers.definition = (FairnessMetricType.TPSD.value, {}, None)
    session = SpySession()
    with pytest.raises(PySparkValueError,
                       match=r"^argument 'data_frame' is a pandas DataFrame with 0 rows and \d columns.*: "
                             r"a transformer is fitted on rows, and Spark cannot take column types"):
        MetricManager().fit_transformer(session, RUN, frame)
    assert session.converted == [] and transformers.created == []


def test_a_pandas_frame_reaches_the_transformer_as_a_spark_frame(transformers, spark_each):
    from pyspark.sql import DataFrame

    transformers.definition = (FairnessMetricType.TPSD.value, {}, None)
    result = MetricManager().fit_transformer(spark_each, RUN, pd.DataFrame({"text": ["she", "he"]}))
    assert isinstance(result, DataFrame) and result.count() == 2


def test_a_transformer_failure_reaches_the_caller(transformers, monkeypatch):
    transformers.definition = ("ProbeUnknownButFound", None, None)

    class Failing(ProbeTransformer):
        def fit(self, *args, **kwargs):
            raise RuntimeError("cannot fit")

    monkeypatch.setattr(transformer_module, "get_all_classes", lambda base: {"probeunknownbutfound": Failing})
    with pytest.raises(RuntimeError, match="cannot fit"):
        MetricManager().fit_transformer(None, RUN)
