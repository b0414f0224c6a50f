"""SHAP response builder: local records, record ids, global importances, and shap objects from a stored response."""
import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.constants import ProblemType
from orvanta.metrics.explainability.entity.constants import ExplanationType
from orvanta.metrics.explainability.entity.constants import ShapAggregationMethod as M
from orvanta.metrics.explainability.explainers.shap.creditledger import ShapExplanation
from shapcases import config

BOTH = [ExplanationType.LOCAL, ExplanationType.GLOBAL]


def build(rows, values, base, problem_type=ProblemType.REGRESSION, methods=(M.MEAN_ABS,), labels=None, types=BOTH,
          features=("a", "b", "c"), **fields):
    record = config(problem_type, features=list(features), **fields)
    return ShapExplanation(rows, values, base, record, "kernel", list(methods), labels, list(types)).get_response()


def test_global_importances_regression():
    rows = pd.DataFrame({"a": [1, 2], "b": [3, 4], "c": [5, 6]})
    response = build(rows, [[1.0, -2.0, 0.0], [-3.0, 2.0, 0.0]], 0.5, methods=[M.MEAN_ABS, M.MAX_ABS, M.MEAN_SQ])
    glob = response["global_explanation"]
    assert list(glob) == ["feature_names", "explanation_method", "algorithm", "class_labels", "total_records",
                          "aggregation_methods", "features_importance"]
    assert glob["features_importance"] == {"mean_abs": [[2.0, 2.0, 0.0]], "max_abs": [[3.0, 2.0, 0.0]],
                                           "mean_sq": [[5.0, 4.0, 0.0]]}
    assert glob["total_records"] == 2


def test_global_importances_per_class_in_requested_order():
    rows = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    values = [[[1.0, 0.0], [3.0, -2.0]], [[0.0, 4.0], [0.0, 0.0]]]
    glob = build(rows, values, [0.1, 0.9], ProblemType.BINARY, [M.MAX_ABS, M.MEAN_ABS, M.MEAN_SQ, M.MAX_ABS],
                 labels=[0, 1], features=("a", "b"))["global_explanation"]
    assert glob["aggregation_methods"] == ["max_abs", "mean_abs", "mean_sq", "max_abs"]
    assert list(glob["features_importance"].items()) == [("max_abs", [[3.0, 2.0], [0.0, 4.0]]),
                                                         ("mean_abs", [[2.0, 1.0], [0.0, 2.0]]),
                                                         ("mean_sq", [[5.0, 2.0], [0.0, 8.0]])]
    assert glob["class_labels"] == ["0", "1"]


@pytest.mark.parametrize("columns, expected_prediction, has_probabilities", [
    ({"prediction": ["7"], "probability": [[0.2, 0.7, 0.1]]}, "7", True),
    ({"probability": [np.array([0.2, 0.7, 0.1])]}, "1", True),
    ({}, "None", False),
])
def test_prediction_and_probabilities(columns, expected_prediction, has_probabilities):
    rows = pd.DataFrame({"a": [1], "b": [2], "c": [3], **columns})
    values = np.zeros((3, 1, 3))
    record = build(rows, values, [0.2, 0.3, 0.5], ProblemType.MULTICLASS, prediction_column="prediction",
                   probability_column="probability")["local_explanations"][0]
    assert record["prediction"] == expected_prediction
    assert ("probabilities" in record) is has_probabilities
    if has_probabilities:
        assert record["probabilities"] == [0.2, 0.7, 0.1] and type(record["probabilities"]) is list


def test_local_record_layout_and_plain_values():
    rows = pd.DataFrame({"a": np.array([1, 2], dtype=np.int64), "b": [0.5, 1.5], "c": ["x", "y"],
                         "id": np.array([10, 11], dtype=np.int64)}, index=[7, 3])
    values = np.arange(18, dtype=float).reshape(3, 2, 3)
    response = build(rows, values, np.array([0.1, 0.2, 0.7]), ProblemType.MULTICLASS, labels=["p", "q", "r"],
                     record_id_column="id")
    first = response["local_explanations"][0]
    assert list(first) == ["explanation_type", "algorithm", "feature_names", "feature_values", "base_values",
                           "class_labels", "prediction", "shap_values"]
    assert first["feature_values"] == [1, 0.5, "x"] and type(first["feature_values"][0]) is int
    assert first["shap_values"] == [[0.0, 1.0, 2.0], [6.0, 7.0, 8.0], [12.0, 13.0, 14.0]]
    assert first["base_values"] == [0.1, 0.2, 0.7] and first["class_labels"] == ["p", "q", "r"]
    assert response["record_ids"] == [10, 11] and all(type(i) is int for i in response["record_ids"])


def test_regression_record_holds_one_list():
    record = build(pd.DataFrame({"a": [1], "b": [2], "c": [3]}), [[0.5, 0.25, 0.0]], np.array([2.0]))
    assert record["local_explanations"][0]["base_values"] == [2.0]
    assert record["local_explanations"][0]["shap_values"] == [[0.5, 0.25, 0.0]]


@pytest.mark.parametrize("types, id_column, keys", [
    ([ExplanationType.GLOBAL], "id", ["global_explanation", "record_ids"]),
    ([], "id", ["record_ids"]),
    ([], None, []),
    ([ExplanationType.LOCAL], "missing", ["local_explanations"]),
])
def test_response_keys(types, id_column, keys):
    rows = pd.DataFrame({"a": [1], "b": [2], "c": [3], "id": ["r1"]})
    assert list(build(rows, [[0.0, 0.0, 0.0]], 0.0, types=types, record_id_column=id_column)) == keys


def test_fewer_values_than_rows_is_refused():
    rows = pd.DataFrame({"a": [1, 2], "b": [2, 3], "c": [3, 4]})
    with pytest.raises(ValueError, match="2 rows to explain but SHAP values for 1 rows"):
        build(rows, [[0.0, 0.0, 0.0]], 0.0)


def test_creditledger_of_a_classification_response():
    rows = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    values = [[[1.0, 0.0], [3.0, -2.0]], [[0.0, 4.0], [0.0, 0.0]]]
    response = build(rows, values, [0.1, 0.9], ProblemType.BINARY, [M.MEAN_ABS, M.MAX_ABS], labels=[0, 1],
                     features=("a", "b"))
    response["global_explanation"]["features_importance"]["max_abs"] = []  # an empty method is skipped
    objects = ShapExplanation.get_creditledger(response)
    assert list(objects) == ["shap", "local_explanation", "global_explanation"]
    local = objects["local_explanation"]
    assert len(local) == 2
    np.testing.assert_array_equal(local[1].values, [[0.0, 4.0], [0.0, 0.0]])
    np.testing.assert_array_equal(local[1].base_values, [0.9, 0.9])
    np.testing.assert_array_equal(local[0].data, [[1, 3], [2, 4]])
    assert list(objects["global_explanation"]) == ["mean_abs", "class_labels"]
    np.testing.assert_array_equal(objects["global_explanation"]["mean_abs"].values[1], [[0.0, 2.0]])


@pytest.mark.parametrize("stored, local_count, global_keys", [
    ({}, 0, []),
    ({"global_explanation": {"feature_names": ["a"], "features_importance": {"mean_abs": [0.5]}}}, 0,
     ["mean_abs", "class_labels"]),
])
def test_creditledger_edge_cases(stored, local_count, global_keys):
    objects = ShapExplanation.get_creditledger(stored)
    assert len(objects["local_explanation"]) == local_count
    assert list(objects["global_explanation"]) == global_keys


def test_creditledger_refuses_a_global_record_without_importances():
    with pytest.raises(ValueError, match="features_importance"):
        ShapExplanation.get_creditledger({"global_explanation": {"total_records": 3}})


@pytest.mark.parametrize("problem_type, values, labels, classes", [
    (ProblemType.REGRESSION, [[1.0, -2.0, 0.5], [-3.0, 2.0, 0.0]], None, 1),
    (ProblemType.BINARY, [[[1.0, 0.0, 2.0], [3.0, -2.0, 0.0]], [[0.0, 4.0, 1.0], [0.0, 0.0, 1.0]]], [0, 1], 2),
])
def test_global_objects_hold_one_row_array_per_class_and_plot_under_the_feature_names(problem_type, values, labels,
                                                                                       classes):
    """values is a list of 1 x features arrays, one per class in order (what callers index as values[c][0]);
    without its middle axis the object draws in shap's bar plot, whole and class by class."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import shap

    rows = pd.DataFrame({"age": [1, 2], "income": [3, 4], "debt": [5, 6]})
    base = 0.5 if labels is None else [0.1, 0.9]
    response = build(rows, values, base, problem_type, labels=labels, features=("age", "income", "debt"))
    glob = ShapExplanation.get_creditledger(response)["global_explanation"]["mean_abs"]
    importances = response["global_explanation"]["features_importance"]["mean_abs"]
    assert isinstance(glob.values, list) and [v.shape for v in glob.values] == [(1, 3)] * classes
    for row, expected in zip(glob.values, importances):
        np.testing.assert_array_equal(row, [expected])
    for plotted in (glob[:, 0], glob[:, 0][classes - 1]):
        plt.close("all")
        shap.plots.bar(plotted, show=False)
        assert {label.get_text() for label in plt.gca().get_yticklabels()} == {"age", "income", "debt"}
    plt.close("all")
