"""The explainability group (through MetricManager) and the LIME plug-in with its accumulator."""
import importlib.util
import io
import math
import pathlib
import re

import h5py
import log_records
import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.providerscanner import discover_metrics
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric
from servicelocator.lookup import global_lookup, service_provider

_spec = importlib.util.spec_from_file_location(
    "limecases", pathlib.Path(__file__).resolve().parents[1] / "lime" / "tabular_cases.py")
limecases = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(limecases)

FAST = {"perturbations_count": 60, "features_count": 3}


def group_result(configuration, frame, **kwargs):
    return MetricManager().evaluate(None, configuration, frame, {}, None, **kwargs)["metrics_result"]["explainability"]


def configuration(metrics, input_data_type="structured", **settings):
    return {"configuration": {"explainability": {"metrics_configuration": metrics}, "problem_type": "binary",
                              "input_data_type": input_data_type, **settings}}


@pytest.fixture
def fake_plugins():
    """Registers extra explainability plug-ins for one test and removes them afterwards."""
    registered = []

    def register(metric_type, behaviour):
        class Fake(Metric):
            def get_measurebundle_type(self):
                return "explainability"

            def get_metric_type(self):
                return metric_type

            def evaluate(self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs):
                return behaviour(evaluation_request, kwargs)

        service_provider(Metric)(Fake)
        registered.append(Fake)
        return Fake

    yield register
    for cls in registered:
        global_lookup.unregister(cls, Metric)


def test_empty_metrics_configuration_gives_an_empty_entry(caplog):
    caplog.set_level("INFO")
    assert group_result(configuration({}), pd.DataFrame({"a": [1]})) == {}
    assert "Evaluating explainability metrics.." in caplog.text and "Evaluating Explainer" not in caplog.text


def test_entries_follow_discovery_keep_own_key_and_get_own_keyword_copies(fake_plugins):
    seen = []

    def mutating(request, kwargs):
        seen.append((request, dict(kwargs)))
        kwargs["token"] = "changed"
        return {"first_metric": "first", "other": "dropped"}

    def reading(request, kwargs):
        seen.append((request, dict(kwargs)))
        return {"second_metric": "second"}

    fake_plugins("first_metric", mutating)
    fake_plugins("second_metric", reading)
    run = configuration({"second_metric": {}, "first_metric": {}})
    result = group_result(run, pd.DataFrame({"a": [1]}), token="given")
    expected = [p.get_metric_type() for p in discover_metrics(run, "explainability")]
    assert list(result) == expected and result == {"first_metric": "first", "second_metric": "second"}
    assert seen == [({}, {"token": "given"}), ({}, {"token": "given"})]


@pytest.mark.parametrize("metrics, unknown", [
    ({"lmie": {}, "first_metric": {}, "SHAP": {}}, ["lmie", "SHAP"]),
    ({"first_metric": {}}, []),
])
def test_metric_types_no_plugin_takes_are_warned(fake_plugins, caplog, metrics, unknown):
    caplog.set_level("INFO")
    fake_plugins("first_metric", lambda request, kwargs: {"first_metric": "ran"})
    assert group_result(configuration(metrics), pd.DataFrame({"a": [1]})) == {"first_metric": "ran"}
    warnings = [document["message_details"] for level, document in
                log_records.logged(caplog, "orvanta.metrics.explainability.impl.reasonassessor") if level == "WARNING"]
    expected = (f"No explainability metric is registered under the metrics_configuration keys {unknown}: they were "
                "not evaluated. Check the metric names.")
    assert warnings == ([expected] if unknown else [])


# Keys of other groups ("feature_columns", "record_timestamp_column": drift; "protected_attributes": fairness) and
# keys that resemble no setting of the explainers pass without a word: one run configuration carries every group's.
OTHER_GROUPS = {"feature_columns": ["a"], "record_timestamp_column": "t", "monitoring_run_id": "r",
                "protected_attributes": [], "favourable_label": [1], "model_name": "m"}


@pytest.mark.parametrize("misspelt, meant", [
    ("prediction_col", "prediction_column"),
    ("probabilty_column", "probability_column"),
    ("training_stats", "training_statistics"),
    ("class_label", "class_labels"),
    ("Features", "features"),
    (None, None),
])
def test_a_misspelt_setting_is_named_once_with_the_key_meant(fake_plugins, misspelt, meant):
    import warnings

    fake_plugins("first_metric", lambda request, kwargs: {"first_metric": "ran"})
    run = configuration({"first_metric": {}}, **OTHER_GROUPS, **({misspelt: "x"} if misspelt else {}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(2):
            assert group_result(run, pd.DataFrame({"a": [1]})) == {"first_metric": "ran"}
    assert [str(w.message) for w in caught] == (
        [f"configuration: unknown key '{misspelt}' is ignored; did you mean '{meant}'?"] if misspelt else [])


@pytest.mark.parametrize("key, value, valid", [
    ("problem_type", "binary_classification", "['binary', 'multiclass', 'regression']"),
    ("input_data_type", "text", "['structured', 'unstructured_text', 'unstructured_image']"),
])
def test_an_invalid_problem_or_input_type_lists_the_valid_ones(key, value, valid):
    run = configuration({"lime": dict(FAST)}, features=["a"])
    run["configuration"][key] = value
    with pytest.raises(ValueError) as raised:
        group_result(run, pd.DataFrame({"a": [1]}))
    assert str(raised.value) == (f"'{value}' is not a valid {'ProblemType' if key == 'problem_type' else 'InputDataType'}"
                                 f": the configuration's '{key}' must be one of {valid}")


def test_a_failing_plugin_ends_the_evaluation(fake_plugins):
    def failing(request, kwargs):
        raise RuntimeError("plug-in broke")

    fake_plugins("protodash", failing)
    with pytest.raises(RuntimeError, match="plug-in broke"):
        group_result(configuration({"protodash": {}}), pd.DataFrame({"a": [1]}))


# ---------------------------------------------------------------------------------------------------------------
# LIME through the group, for the three input types


def test_tabular_lime_through_the_group():
    rows = limecases.scored_rows(limecases.classifier, [[30, 80, "b"], [55, 20, "a"]])
    run = configuration({"lime": dict(FAST)}, features=limecases.FEATURES, categorical_features=["city"],
                        prediction_column="prediction", probability_column="probability",
                        training_statistics=limecases.training_stats())
    result = group_result(run, rows, scoring_fn=limecases.classifier)["lime"]
    assert len(result["local_explanations"]) == 2
    assert all("predictions" in entry for entry in result["local_explanations"])
    assert result["global_explanation"]["total_records"] == 2


def test_tabular_lime_through_the_group_names_a_missing_feature_column():
    rows = limecases.scored_rows(limecases.classifier, [[30, 80, "b"]]).drop(columns=[limecases.FEATURES[1]])
    run = configuration({"lime": dict(FAST)}, features=limecases.FEATURES, categorical_features=["city"],
                        prediction_column="prediction", probability_column="probability",
                        training_statistics=limecases.training_stats())
    with pytest.raises(KeyError) as raised:
        group_result(run, rows, scoring_fn=limecases.classifier)
    assert raised.value.args[0] == (
        f"The data to explain lacks the configured feature column ['{limecases.FEATURES[1]}']; it has "
        f"{[name for name in rows.columns]}.")


def keyword_model(frame, *meta):
    p = np.array([0.9 if re.search(r"\bgood\b", text) else 0.2 for text in frame["text"]])
    return np.where(p > 0.5, "pos", "neg").tolist(), np.column_stack([1 - p, p]).tolist()


def test_text_lime_through_the_group():
    texts = ["a good day", "a bad day"]
    predictions, probabilities = keyword_model(pd.DataFrame({"text": texts}))
    rows = pd.DataFrame({"text": texts, "prediction": predictions, "probability": probabilities})
    run = configuration({"lime": dict(FAST)}, "unstructured_text", features=["text"], prediction_column="prediction",
                        probability_column="probability")
    entries = group_result(run, rows, scoring_fn=keyword_model)["lime"]["local_explanations"]
    words = [feature["feature_value"] for feature in entries[0]["predictions"][0]["explanation_features"]]
    assert "good" in words


def brightness_model(batch, *meta):
    top = np.asarray(batch, dtype=float)[:, : batch.shape[1] // 2]
    p = np.clip(top.mean(axis=(1, 2, 3)) / 255.0, 0.0, 1.0)
    return np.where(p > 0.5, "bright", "dark").tolist(), np.column_stack([1 - p, p])


def test_image_lime_through_the_group():
    image = np.zeros((16, 16, 3), dtype="uint8")
    image[:8] = 250
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_dataset("data", data=image)
    rows = pd.DataFrame({"image": [buffer.getvalue()], "prediction": ["bright"], "probability": [[0.1, 0.9]]})
    run = configuration({"lime": {"perturbations_count": 40, "image_segment_algo": "slic", "features_count": 2}},
                        "unstructured_image", features=["image"], prediction_column="prediction",
                        probability_column="probability")
    entries = group_result(run, rows, scoring_fn=brightness_model)["lime"]["local_explanations"]
    assert len(entries) == 1 and "error" not in entries[0]


@pytest.mark.parametrize("input_type, lime, message", [
    ("structured", {}, "The scoring function or scored perturbations are required for executing LIME explainer."),
    ("unstructured_text", {"scored_perturbations": [[0.1]]}, "The scoring function is required for executing LIME explainer."),
])
def test_lime_needs_a_way_to_score(input_type, lime, message):
    with pytest.raises(ValueError) as error:
        group_result(configuration({"lime": lime}, input_type, features=["text"]), pd.DataFrame({"text": ["x"]}))
    assert str(error.value) == message


def test_lime_without_a_fitting_explainer_names_the_input_type_before_gathering_rows():
    from orvanta.metrics.explainability.impl.surrogateplug import LimeMetric

    class NeverGathered:
        def toPandas(self):
            raise AssertionError("rows gathered before the explainer was chosen")

    run = configuration({"lime": {}}, features=["a"])
    # LIME configured, but the record's metric types lack it: no explainer supports it.
    from orvanta.metrics.explainability.entity import explain_config

    original = explain_config.ExplainConfig.load

    def without_lime(cls, configuration):
        record = original.__func__(cls, configuration)
        record.metric_types = []
        return record

    explain_config.ExplainConfig.load = classmethod(without_lime)
    try:
        with pytest.raises(ValueError, match="No LIME explainer supports the input data type"):
            LimeMetric().evaluate(None, run, NeverGathered(), scoring_fn=lambda f: None)
    finally:
        explain_config.ExplainConfig.load = original


# ---------------------------------------------------------------------------------------------------------------
# LIME accumulator


def accumulator():
    from orvanta.metrics.explainability.impl.surrogateplug import LimeMetricAccumulator

    return LimeMetricAccumulator()


def lime_side(total, labels, counts, vectors, **extra):
    return {"total_records": total, "class_labels": labels, "class_labels_count": counts,
            "features_importance": {"mean_abs": vectors}, **extra}


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == pytest.approx(b)


@pytest.mark.parametrize("first, second, importances, counts, labels", [
    # Class-weighted: label 1 has no importances on the first side.
    (lime_side(1, ["0", "1"], {"0": 1, "1": 0}, [[2.0, 4.0], float("nan")]),
     lime_side(3, ["0", "1"], {"0": 3, "1": 2}, [[6.0, 0.0], [1.0, 1.0]]),
     [[5.0, 1.0], [1.0, 1.0]], {"0": 4, "1": 2}, ["0", "1"]),
    # The first side holds the vector for label 1.
    (lime_side(2, ["0", "1"], {"0": 1, "1": 1}, [[2.0, 4.0], [3.0, 3.0]]),
     lime_side(3, ["0", "1"], {"0": 3, "1": 0}, [[6.0, 0.0], float("nan")]),
     [[5.0, 1.0], [3.0, 3.0]], {"0": 4, "1": 1}, ["0", "1"]),
    # One class seen on one side only is not spread over the other side's classes.
    (lime_side(1, ["1"], {"1": 1}, [[8.0, 8.0]]),
     lime_side(3, ["0", "1"], {"0": 2, "1": 1}, [[6.0, 0.0], [2.0, 2.0]]),
     [[6.0, 0.0], [5.0, 5.0]], {"0": 2, "1": 2}, ["0", "1"]),
    # Labels in another order on each side are matched by label.
    (lime_side(1, ["1", "0"], {"1": 1, "0": 0}, [[8.0, 8.0], float("nan")]),
     lime_side(1, ["0", "1"], {"0": 0, "1": 1}, [float("nan"), [2.0, 2.0]]),
     [float("nan"), [5.0, 5.0]], {"0": 0, "1": 2}, ["0", "1"]),
    # A side without records is skipped, whatever it holds.
    (lime_side(0, ["0"], {"0": 0}, [float("nan")]),
     lime_side(3, ["0"], {"0": 3}, [[6.0, 0.0]]),
     [[6.0, 0.0]], {"0": 3}, ["0"]),
    # Regression (no labels): the record-weighted mean.
    (lime_side(1, None, {}, [[2.0, 4.0]]), lime_side(3, None, {}, [[6.0, 0.0]]), [[5.0, 1.0]], {}, None),
])
def test_lime_merge(first, second, importances, counts, labels):
    before = repr((first, second))
    merged = accumulator().addInPlace(first, second)
    assert repr((first, second)) == before
    assert same(merged["features_importance"]["mean_abs"], importances)
    assert merged["class_labels_count"] == counts and merged["class_labels"] == labels
    assert merged["total_records"] == first["total_records"] + second["total_records"]


def test_lime_merge_takes_the_only_side_with_importances():
    first = lime_side(2, ["a"], {"a": 2}, [[1.0]], other="kept from second")
    second = {"total_records": 0, "class_labels": ["b"], "other": "second", "features_importance": {}}
    merged = accumulator().addInPlace(first, second)
    assert merged["features_importance"]["mean_abs"] == [[1.0]]
    assert merged["class_labels_count"] == {"a": 2} and merged["class_labels"] == ["a"]
    assert merged["other"] == "second" and merged["total_records"] == 2


@pytest.mark.parametrize("first, error", [
    ({"features_importance": {}}, "no number under 'total_records'"),
    ({"total_records": "3"}, "no number under 'total_records'"),
])
def test_lime_merge_refusals(first, error):
    with pytest.raises(ValueError, match=error):
        accumulator().addInPlace(first, lime_side(1, None, {}, []))


def test_lime_zero_default_is_one_object():
    acc = accumulator()
    assert acc.zero() is acc.zero() and acc.zero() == {}
