"""The contrastive anomaly, prototype and contrastive tabular plug-ins, through the explainability group."""
import collections

import numpy as np
import pandas as pd
import pytest
from anomaly_cases import FEATURES, saturating_model
from log_records import logged
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.impl.exemplarplug import ProtoDashMetric
from orvanta.metrics.explainability.impl.gridfoilplug import ContrastiveTabularMetric
from orvanta.metrics.explainability.impl.outlierfoilplug import ContrastiveAnamoly
from servicelocator.lookup import global_lookup


def run_configuration(metrics, problem_type="regression", **settings):
    return {"configuration": {"explainability": {"metrics_configuration": metrics}, "problem_type": problem_type,
                              "input_data_type": "structured", **settings}}


def evaluate(configuration, frame, **kwargs):
    return MetricManager().evaluate(None, configuration, frame, {}, None, **kwargs)["metrics_result"]["explainability"]


ANOMALY = run_configuration({"contrastive_anamoly": {"sigma_yf": 0.1, "x_scales": [1, 1, 1]}, "input_reduction": {}},
                           features=FEATURES, label_column="y", prediction_column="pred")


@pytest.mark.parametrize("cls, metric_type", [
    (ContrastiveAnamoly, "contrastive_anamoly"),
    (ProtoDashMetric, "protodash"),
    (ContrastiveTabularMetric, "contrastive"),
])
def test_registered_under_the_explainability_group(cls, metric_type):
    plugin = cls()
    assert plugin.get_measurebundle_type() == "explainability" and plugin.get_metric_type() == metric_type
    assert any(type(p) is cls for p in global_lookup.lookup_all(Metric))


def test_anomaly_rows_through_the_group(caplog, frame):
    caplog.set_level("INFO")
    result = evaluate(ANOMALY, frame, scoring_fn=saturating_model, training_data="ignored")
    rows = result["contrastive_anamoly"]
    assert len(rows) == 2 and max(rows[0], key=lambda k: abs(rows[0][k])) == "a"
    name = "orvanta.metrics.explainability.impl.outlierfoilplug"
    assert [doc["message_details"] for _, doc in logged(caplog, name)] == ["Evaluating Contrastive Anamoly explainer"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "scoring_fn is required for executing contrastive anamoly explanations."),
    ({"scoring_fn": lambda rows: 1 / 0}, ZeroDivisionError, "division by zero"),
])
def test_anomaly_failures_end_the_evaluation(frame, kwargs, error, message):
    with pytest.raises(error, match=message):
        evaluate(ANOMALY, frame, **kwargs)


def test_anomaly_plugin_refuses_non_dict_configuration(frame):
    with pytest.raises(TypeError, match="configuration"):
        ContrastiveAnamoly().evaluate(None, collections.OrderedDict(ANOMALY), frame, scoring_fn=saturating_model)


def test_anomaly_plugin_refuses_classification(frame):
    with pytest.raises(ValueError, match="only supported for structured regression models"):
        ContrastiveAnamoly().compute_metrics(None, dict(ANOMALY, configuration=dict(
            ANOMALY["configuration"], problem_type="binary")), frame, scoring_fn=saturating_model)


@pytest.fixture
def training():
    return pd.DataFrame({"age": [20.0, 22.0, 25.0, 60.0, 62.0, 65.0], "income": [1.0, 1.5, 1.2, 5.0, 5.5, 6.0],
                         "label": ["no"] * 3 + ["yes"] * 3})


PROTODASH = run_configuration({"protodash": {"prototype_count": 2}}, problem_type="binary",
                              features=["age", "income"], label_column="label", prediction_column="prediction")


def test_prototypes_through_the_group(training):
    rows = pd.DataFrame({"age": [21.0, 63.0], "income": [1.1, 5.2], "prediction": ["no", "yes"]})
    result = evaluate(PROTODASH, rows, training_data=training, scoring_fn=lambda frame: 1 / 0)
    assert isinstance(result["protodash"], list) and len(result["protodash"]) == 2
    assert all("prototypes" in entry for entry in result["protodash"])


@pytest.mark.parametrize("configuration, kwargs, reason", [
    (PROTODASH, {}, "Training data cannot be empty"),
    (run_configuration({"protodash": {}}, features=["age"], label_column="label", prediction_column="prediction"),
     {"training_data": "x"}, "Protodash explainer support is available only for structured classification type"),
    ({"configuration": "text"}, {}, "'configuration' entry of the run configuration must be a dictionary"),
])
def test_prototype_failures_become_the_error_entry(caplog, capsys, training, configuration, kwargs, reason):
    caplog.set_level("INFO")
    rows = pd.DataFrame({"age": [21.0], "income": [1.1], "prediction": ["no"]})
    result = ProtoDashMetric().compute_metrics(None, configuration, rows, **kwargs)
    assert list(result) == ["protodash"] and list(result["protodash"]) == ["error_msg"]
    message = result["protodash"]["error_msg"]
    assert message.startswith("Unable to run protodash explainer.Reason:") and reason in message
    records = logged(caplog, "orvanta.metrics.explainability.impl.exemplarplug")
    assert [(level, doc["message_details"]) for level, doc in records] == [
        ("INFO", "Evaluating protodash explainer"), ("WARNING", message)]
    assert reason in capsys.readouterr().err


def test_prototype_plugin_explanation_type():
    assert ProtoDashMetric().get_explanation_type() == "local_explanation"


STATS = {"base_values": {0: 0.0, 1: 0.0}, "stds": {0: 1.0, 1: 1.0}, "mins": {0: -2.0, 1: -2.0},
         "maxs": {0: 2.0, 1: 2.0}, "categorical_counts": {}}
CONTRASTIVE = run_configuration({"contrastive": {}}, problem_type="binary", features=["x0", "x1"],
                                training_statistics=STATS, prediction_column="prediction",
                                probability_column="probability",
                                features_schema={"x0": "double", "x1": "double"})


def scorer(frame):
    p = 1 / (1 + np.exp(-3.0 * frame["x0"].to_numpy(dtype=float)))
    return np.where(p > 0.5, "pos", "neg"), np.column_stack([1 - p, p])


def contrastive_rows():
    return pd.DataFrame({"x0": [0.8, -0.6], "x1": [0.1, 0.2], "prediction": ["pos", "neg"],
                         "probability": [[0.1, 0.9], [0.9, 0.1]]})


def test_contrastive_rows_through_the_group():
    result = evaluate(CONTRASTIVE, contrastive_rows(), scoring_fn=scorer)
    assert list(result["contrastive"]) == ["local_explanations"] and len(result["contrastive"]["local_explanations"]) == 2


@pytest.mark.parametrize("scoring_fn", [None, False, 0, ""])
def test_contrastive_needs_a_scoring_function(scoring_fn):
    class Frame:
        def toPandas(self):
            raise AssertionError("converted before the check")

    with pytest.raises(ValueError, match="The scoring function is required for executing Contrastive explainer."):
        ContrastiveTabularMetric().evaluate(None, CONTRASTIVE, Frame(), scoring_fn=scoring_fn)


def test_contrastive_converts_a_spark_like_frame_once():
    calls = []

    class Frame:
        def toPandas(self):
            calls.append(1)
            return contrastive_rows()

    result = ContrastiveTabularMetric().evaluate(None, CONTRASTIVE, Frame(), scoring_fn=scorer)
    assert calls == [1] and len(result["contrastive"]["local_explanations"]) == 2


@pytest.mark.parametrize("cls, configuration", [
    (ContrastiveAnamoly, ANOMALY),
    (ProtoDashMetric, PROTODASH),
    (ContrastiveTabularMetric, CONTRASTIVE),
])
def test_plugin_records_name_the_plugin_evaluate(caplog, cls, configuration):
    # A run without scoring function or training data is refused: its records are the ones written up to the
    # refusal, whether it propagates or becomes the error entry.
    caplog.set_level("INFO")
    try:
        cls().compute_metrics(None, configuration, pd.DataFrame({"x0": [1.0]}))
    except ValueError:
        pass
    module = cls.__module__
    source = module.rsplit(".", 1)[1] + ".cpp"
    sites = [(doc["filename"].rsplit("/", 1)[-1], doc["method"]) for _, doc in logged(caplog, module)]
    assert sites and set(sites) == {(source, "evaluate")}


def test_contrastive_without_statistics_ends_the_evaluation():
    bare = run_configuration({"contrastive": {}}, problem_type="binary", features=["x0", "x1"])
    with pytest.raises(ValueError, match="The training statistics are required"):
        evaluate(bare, contrastive_rows(), scoring_fn=scorer)


def test_anomaly_rows_of_a_spark_frame(spark, frame):
    from_spark = MetricManager().evaluate(spark, ANOMALY, spark.createDataFrame(frame), {}, None,
                                          scoring_fn=saturating_model)["metrics_result"]["explainability"]
    assert from_spark == evaluate(ANOMALY, frame, scoring_fn=saturating_model)
