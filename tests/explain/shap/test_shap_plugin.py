"""The SHAP plug-in in process, its parameter checks and the SHAP accumulator merge."""
import numpy as np
import pytest
from orvanta.metrics.explainability.impl.attributionplug import ShapMetric, ShapMetricAccumulator
from orvanta.metrics.explainability.impl.surrogateplug import LimeMetricAccumulator
from shapcases import closed_form, frame, linear, regressor, run_configuration
from sklearn.ensemble import RandomForestRegressor


def evaluate(configuration, data, **kwargs):
    return ShapMetric().compute_metrics(None, configuration, data, **kwargs)


def test_kernel_in_process_matches_the_closed_form_and_leaves_the_callers_configuration():
    background, rows = frame(20, 1), frame(3, 2)
    run = run_configuration({"shap": {"algorithm": "kernel", "aggregation_methods": ["mean_abs", "mean_sq"]}})
    before = repr(run)
    result = evaluate(run, rows, scoring_fn=regressor, background_data=background)
    assert list(result) == ["shap"] and repr(run) == before
    values = [record["shap_values"][0] for record in result["shap"]["local_explanations"]]
    np.testing.assert_allclose(values, closed_form(rows, background), atol=1e-8)


def test_tree_in_process():
    rows = frame(100, 3)
    model = RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0).fit(rows, linear(rows))
    result = evaluate(run_configuration({"shap": {"algorithm": "tree"}}), rows.iloc[:4], model=model)["shap"]
    predicted = model.predict(rows.iloc[:4])
    for k, record in enumerate(result["local_explanations"]):
        assert record["base_values"][0] + sum(record["shap_values"][0]) == pytest.approx(predicted[k], abs=1e-6)


def test_configured_background_stays_when_no_keyword_is_given():
    background = frame(10, 1)
    run = run_configuration({"shap": {"algorithm": "kernel", "background_data": background}})
    result = evaluate(run, frame(1, 2), scoring_fn=regressor)
    assert len(result["shap"]["local_explanations"]) == 1


@pytest.mark.parametrize("shap, kwargs, message", [
    ({}, {}, "The shap algorithm value None is invalid. Valid values are ['kernel', 'tree']"),
    ({"algorithm": "deep"}, {}, "The shap algorithm value deep is invalid. Valid values are ['kernel', 'tree']"),
    ({"algorithm": "tree"}, {"is_job": True}, "The model class file name is required for executing SHAP explainer."),
    ({"algorithm": "kernel", "model_class": "m.py", "background_data_file": ""}, {"is_job": "true"},
     "The background data file name is required for executing SHAP Kernel explainer."),
    ({"algorithm": "tree", "model_class": "m"}, {"is_job": 1},
     "The model file name is required for executing SHAP Tree explainer."),
    ({"algorithm": "kernel"}, {}, "The scoring function is required for executing SHAP Kernel explainer."),
    ({"algorithm": "tree"}, {}, "The model object is required for executing SHAP Tree explainer."),
    ({"algorithm": "kernel"}, {"is_job": "yes"}, "is_job must be true or false"),
])
def test_refusals(shap, kwargs, message):
    with pytest.raises(ValueError) as error:
        evaluate(run_configuration({"shap": shap}), frame(1, 2), background_data=frame(5, 1), **kwargs)
    assert str(error.value).startswith(message)


@pytest.mark.parametrize("is_job", [False, 0, "", "false", "FALSE", None])
def test_in_process_switches(is_job):
    result = evaluate(run_configuration({"shap": {"algorithm": "kernel", "perturbations_count": 20}}), frame(1, 2),
                      scoring_fn=regressor, background_data=frame(5, 1), is_job=is_job)
    assert len(result["shap"]["local_explanations"]) == 1


def test_text_input_is_refused_before_rows_are_gathered():
    class NeverGathered:
        def toPandas(self):
            raise AssertionError("rows gathered before the explainer was chosen")

    run = run_configuration({"shap": {"algorithm": "tree"}}, input_data_type="unstructured_text")
    with pytest.raises(ValueError) as error:
        evaluate(run, NeverGathered(), model=object())
    assert str(error.value) == ("Could not find an explainer for the shap algorithm tree and the input data type "
                                "unstructured_text.")


def test_spark_frames_are_gathered_in_process(spark):
    rows = frame(2, 2)
    result = evaluate(run_configuration({"shap": {"algorithm": "kernel", "perturbations_count": 20}}),
                      spark.createDataFrame(rows), scoring_fn=regressor, background_data=frame(5, 1))
    assert [record["feature_values"] for record in result["shap"]["local_explanations"]] == rows.values.tolist()


@pytest.mark.parametrize("arguments", [
    {"configuration": [("configuration", {})]},
    {"sources": ()},
])
def test_argument_types(arguments):
    values = {"spark": None, "configuration": {}, "data_frame": None, **arguments}
    with pytest.raises(TypeError):
        ShapMetric().evaluate(**values)


# ---------------------------------------------------------------------------------------------------------------
# Accumulator merge


def side(total, **importances):
    return {"total_records": total, "features_importance": importances, "algorithm": "kernel"}


@pytest.mark.parametrize("first, second, expected", [
    (side(1, mean_abs=[[2.0, 4.0]]), side(3, mean_abs=[[6.0, 0.0]]), {"mean_abs": [[5.0, 1.0]]}),
    (side(1, mean_sq=[[2.0, 4.0]]), side(3, mean_sq=[[6.0, 0.0]]), {"mean_sq": [[5.0, 1.0]]}),
    (side(1, max_abs=[[1, 5], [2, 2]]), side(1, max_abs=[[3, 1], [0, 4]]), {"max_abs": [[3, 5], [2, 4]]}),
    (side(1, max_abs=[0.2, 0.9]), side(1, max_abs=[0.5, 0.1]), {"max_abs": [0.5, 0.9]}),
    (side(2, mean_abs=[[1.0]]), side(5, mean_abs=[]), {"mean_abs": [[1.0]]}),
    (side(2, mean_abs=[]), side(5, mean_abs=[[4.0]]), {"mean_abs": [[4.0]]}),
    (side(0, mean_abs=[]), side(5, mean_abs=[[4.0]]), {"mean_abs": [[4.0]]}),
    # A side without records is skipped: its NaN does not poison the mean.
    (side(0, mean_abs=[[float("nan")]]), side(5, mean_abs=[[4.0]]), {"mean_abs": [[4.0]]}),
    (side(5, mean_abs=[[4.0]]), side(0, mean_abs=[[float("nan")]]), {"mean_abs": [[4.0]]}),
    # A partial that only counts records (no global explanation requested).
    ({"total_records": 4}, side(2, mean_abs=[[1.0]]), {"mean_abs": [[1.0]]}),
    (side(2, mean_abs=[[1.0]]), {"total_records": 4}, {"mean_abs": [[1.0]]}),
    (side(0, mean_abs=[]), side(0, mean_abs=[]), {"mean_abs": []}),
])
def test_shap_merge(first, second, expected):
    before = repr((first, second))
    merged = ShapMetricAccumulator().addInPlace(first, second)
    assert repr((first, second)) == before
    assert merged["features_importance"] == pytest.approx(expected)
    assert merged["total_records"] == first["total_records"] + second["total_records"]


def test_shap_merge_keeps_the_second_sides_other_keys_and_unknown_methods():
    first = side(1, mean_abs=[[1.0]], median=[[9.0]])
    second = {**side(1, mean_abs=[[3.0]], custom=[[7.0]]), "algorithm": "tree"}
    merged = ShapMetricAccumulator().addInPlace(first, second)
    assert merged == {"total_records": 2, "features_importance": {"mean_abs": [[2.0]], "custom": [[7.0]]},
                      "algorithm": "tree"}


def scribble(value):
    """Changes every list and dict inside `value` in place."""
    if isinstance(value, dict):
        for item in value.values():
            scribble(item)
        value["scribbled"] = True
    elif isinstance(value, list):
        for item in value:
            scribble(item)
        value.append("scribbled")


def lime(total, labels, counts, vectors):
    return {"total_records": total, "class_labels": labels, "class_labels_count": counts,
            "features_importance": {"mean_abs": vectors}}


@pytest.mark.parametrize("accumulator, first, second", [
    (ShapMetricAccumulator, side(2, mean_abs=[[1.0]], max_abs=[[2.0]]), side(5, mean_abs=[])),
    (ShapMetricAccumulator, side(2, mean_abs=[[1.0]]), side(5, mean_abs=[[3.0]], max_abs=[[2.0]])),
    (LimeMetricAccumulator, lime(2, ["a"], {"a": 2}, [[1.0]]), lime(0, ["b"], {"b": 0}, [])),
    (LimeMetricAccumulator, lime(2, ["a"], {"a": 2}, [[1.0]]), lime(1, ["a", "b"], {"a": 1, "b": 0}, [[4.0], [2.0]])),
    (LimeMetricAccumulator, lime(2, None, {}, [[1.0]]), lime(1, None, {}, [[4.0]])),
])
def test_a_merge_shares_nothing_with_its_sides(accumulator, first, second):
    # Spark keeps merging into the value it got back: a list taken over from a side must be a copy.
    before = repr((first, second))
    scribble(accumulator().addInPlace(first, second))
    assert repr((first, second)) == before


@pytest.mark.parametrize("first, second, error", [
    ({"features_importance": {}}, side(1), "no number under 'total_records'"),
    (side(1, mean_abs=[[1.0, 2.0]]), side(1, mean_abs=[[1.0]]), "shapes"),
    (side(1, mean_abs=[["x"]]), side(1, mean_abs=[[1.0]]), "not numbers"),
])
def test_shap_merge_refusals(first, second, error):
    with pytest.raises(ValueError, match=error):
        ShapMetricAccumulator().addInPlace(first, second)


def test_shap_zero_default_is_one_object():
    acc = ShapMetricAccumulator()
    value = {"total_records": 1}
    assert acc.zero() is acc.zero() and acc.zero(value) is value
