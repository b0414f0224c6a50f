"""The contrastive tabular explainer's parts: the training view of a row, the model adapter, the decimal places and
reported values, and the assembly of a row's explanation."""
from decimal import Decimal

import numpy as np
import pytest
from gridfoil_cases import FEATURES, by_name, config
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import (
    ContrastiveTabularExplainer,
    PertinentfoilModel,
    Transaction,
)

# ---------------------------------------------------------------- training view, adapter, assembly

WIDE = ["age", "job", "income", "city"]


def wide_config(features_indexes=None):
    return config(features=list(WIDE), numeric_features=["age", "income"], categorical_features=["job", "city"],
                  features_schema={"age": "int", "income": "double"}, features_indexes=features_indexes,
                  training_stats={"base_values": {0: 30, 1: "clerk", 2: 10.0, 3: "rome"},
                                  "stds": {0: 5.0, 2: 2.0}, "mins": {0: 18, 2: 0.0}, "maxs": {0: 70, 2: 99.0},
                                  "categorical_counts": {1: {"clerk": 4, "cook": 2}, 3: {"rome": 3, "oslo": 2}}})


ROW = {"age": 41, "job": "cook", "income": 12.5, "city": "oslo", "controllable_features": ["job", "income"]}


def test_training_view_cuts_the_statistics_to_the_controllable_features():
    explainer = ContrastiveTabularExplainer(wide_config())
    explainer.initialize()
    view = Transaction(config=explainer.config, pertinentfoil_stats=explainer.pertinentfoil_stats, data_row=ROW)
    assert view.const_features_indexes_dict == {"age": 0, "city": 3}
    assert view.base_values.tolist() == ["clerk", 10.0] and view.stds.tolist() == [0.0, 2.0]
    assert view.lb.tolist() == [[0.0, 0.0]] and view.ub.tolist() == [[1.0, 99.0]]
    assert list(view.controllable_features) == ["job", "income"] and view.data_size == 2
    assert view.categorical_counts == {0: {"clerk": 4, "cook": 2}}


class FixedEngine:
    def __init__(self, model, answer):
        self.model = model
        self.answer = answer

    def explain(self, test_data, mode):
        return self.answer


def test_constant_features_go_back_by_position_whatever_the_index_order():
    cfg = wide_config(features_indexes={"city": 3, "age": 0, "job": 1, "income": 2})
    explainer = ContrastiveTabularExplainer(cfg)
    explainer.initialize()
    row = dict(ROW, controllable_features=["job", "income"])
    view = Transaction(config=cfg, pertinentfoil_stats=explainer.pertinentfoil_stats, data_row=row)
    model = PertinentfoilModel(transaction=view, scoring_fn=None)
    model.label_map.update({1: "rich"})
    engine = FixedEngine(model, {"pp": ["clerk", 11.0], "pp-feature-importance": [1.0, 0.5],
                                 "closest-point-to-pp-with-different-class": ["cook", 20.0],
                                 "feature-imp-closest-point": [0.0, 3.75], "different-class": 1,
                                 "different-class-probability": 0.8})
    response = {}
    explainer._ContrastiveTabularExplainer__compute_pp(pertinentfoil=engine, pertinentfoil_resp=response)
    assert response["pp"] == [41, "clerk", 11.0, "oslo"]
    assert response["pp-feature-importance"] == [0.0, 1.0, 0.5, 0.0]
    assert response["closest-point-to-pp-with-different-class"] == [41, "cook", 20.0, "oslo"]
    assert response["feature-imp-closest-point"] == [0.0, 0.0, 3.75, 0.0]
    assert response["different-class"] == "rich" and response["different-class-probability"] == 0.8


def test_adapter_builds_full_rows_casts_integer_columns_and_maps_labels():
    cfg = wide_config()
    explainer = ContrastiveTabularExplainer(cfg)
    explainer.initialize()
    row = dict(ROW, controllable_features=["age", "job"])
    view = Transaction(config=cfg, pertinentfoil_stats=explainer.pertinentfoil_stats, data_row=row)
    seen = []

    def scoring(frame):
        seen.append(frame)
        return None, [[0.2, 0.8], [0.5, 0.5], [0.9, 0.1]]

    model = PertinentfoilModel(transaction=view, scoring_fn=scoring)
    probabilities, predictions = model.predict(np.array([[33.9, "cook"], [-2.5, "clerk"], [40.0, "cook"]],
                                                        dtype=object))
    frame = seen[0]
    assert list(frame.columns) == WIDE and frame["age"].tolist() == [33, -2, 40]
    assert frame["income"].tolist() == [12.5] * 3 and frame["city"].tolist() == ["oslo"] * 3
    assert [str(t) for t in frame.dtypes] == ["int64", "object", "float64", "object"]
    assert predictions.tolist() == [1, 0, 0] and probabilities.shape == (3, 2)
    assert model.label_map == {1: 1, 0: 0}  # the tied row records nothing


KINDS = ["age", "income", "grade", "job", "rank", "city"]
KIND_ROW = {"age": 41, "income": 12.5, "grade": 3, "job": "cook", "rank": 2, "city": "oslo",
            "controllable_features": ["age", "income", "grade", "job"]}


def kinds_view(row):
    cfg = config(features=list(KINDS), numeric_features=["age", "income", "rank"],
                 categorical_features=["grade", "job", "city"],
                 features_schema={"age": "bigint", "income": "double", "grade": "int", "rank": "int",
                                  "city": "string"},
                 training_stats={"base_values": {0: 30, 1: 10.0, 2: 1, 3: "clerk", 4: 2, 5: "rome"},
                                 "stds": {0: 5.0, 1: 2.0, 4: 1.0}, "mins": {0: 18, 1: 0.0, 4: 0},
                                 "maxs": {0: 70, 1: 99.0, 4: 9},
                                 "categorical_counts": {2: {1: 4, 3: 2}, 3: {"clerk": 4, "cook": 2},
                                                        5: {"rome": 3, "oslo": 2}}})
    explainer = ContrastiveTabularExplainer(cfg)
    explainer.initialize()
    return Transaction(config=cfg, pertinentfoil_stats=explainer.pertinentfoil_stats, data_row=row)


@pytest.mark.parametrize("feature, given, dtype, expected", [
    # integer-typed numeric: 64-bit integers, fractions truncated toward zero
    ("age", [33.9, -2.5], "int64", [33, -2]),
    # other numeric: float64, whole numbers too, where an object column would read as text to the model
    ("income", [12.5, np.float32(0.25)], "float64", [12.5, 0.25]),
    ("income", [7, np.int64(8)], "float64", [7.0, 8.0]),
    # ... but only when float64 holds every value as it is
    ("income", [2**53 + 1, 0.5], "object", [2**53 + 1, 0.5]),
    ("income", ["n/a", 0.5], "object", ["n/a", 0.5]),
    # categorical: the categories as given, numeric ones and an integer schema type included
    ("grade", [1, 3], "object", [1, 3]),
    ("job", ["cook", "clerk"], "object", ["cook", "clerk"]),
    # constant: the row's own value on every row, in the dtype pandas gives a column of that value
    ("city", "oslo", "object", ["oslo"] * 2),
    ("city", 3, "int64", [3] * 2),
    ("city", True, "bool", [True] * 2),
    ("city", np.float32(1.5), "float32", [1.5] * 2),
    ("city", 2**70, "object", [2**70] * 2),
    ("city", ["a", "b"], "object", [["a", "b"]] * 2),
    ("rank", 4.5, "float64", [4.5] * 2),  # integer-typed, yet a constant is not cast
])
def test_adapter_types_each_feature_kind_in_the_scoring_frame(feature, given, dtype, expected):
    candidates = {"age": [30, 31], "income": [1.5, 2.5], "grade": [1, 3], "job": ["cook", "clerk"]}
    row = dict(KIND_ROW)
    if feature in candidates:
        candidates[feature] = given
    else:
        row[feature] = given
    seen = []

    def scoring(frame):
        seen.append(frame)
        return None, [[0.4, 0.6]] * len(frame)

    model = PertinentfoilModel(transaction=kinds_view(row), scoring_fn=scoring)
    data = np.empty((2, 4), dtype=object)
    for j, values in enumerate(candidates.values()):
        for i, value in enumerate(values):  # one by one: a whole list would go through a NumPy array first
            data[i, j] = value
    model.predict(data)
    column = seen[0][feature]
    assert list(seen[0].columns) == KINDS
    assert str(column.dtype) == dtype and column.tolist() == expected


def test_adapter_repeats_the_constants_when_no_feature_is_controllable():
    seen = []
    view = kinds_view(dict(KIND_ROW, controllable_features=["unknown"]))
    model = PertinentfoilModel(transaction=view, scoring_fn=lambda frame: seen.append(frame) or (None, [[0.4, 0.6]] * 2))
    model.predict(np.empty((2, 0), dtype=object))
    assert seen[0].to_dict(orient="list") == {f: [KIND_ROW[f]] * 2 for f in KINDS}


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_adapter_refuses_to_cast_a_missing_value_to_an_integer(value):
    cfg = wide_config()
    explainer = ContrastiveTabularExplainer(cfg)
    explainer.initialize()
    view = Transaction(config=cfg, pertinentfoil_stats=explainer.pertinentfoil_stats,
                       data_row=dict(ROW, controllable_features=["age", "income"]))
    model = PertinentfoilModel(transaction=view, scoring_fn=lambda frame: (None, [[0.5, 0.5]] * len(frame)))
    with pytest.raises(ValueError, match="age"):
        model.predict(np.array([[value, 1.0]]))


@pytest.mark.parametrize("value, places", [
    (12.5, 1), (3.0, 1), (3, 0), (0.125, 3), (1e-05, 5), (1.5e-05, 6), (1e16, 0), ("1.2.3", 0), (None, 0),
    (float("nan"), 0), (np.float64(0.25), 2),
])
def test_decimal_places_of_a_row_value(value, places):
    explainer = ContrastiveTabularExplainer(config())
    assert explainer._ContrastiveTabularExplainer__get_precision(value) == places


@pytest.mark.parametrize("feature, value, places, reported", [
    ("x0", 3.14159, 1, Decimal("3.1")), ("x0", 0.25, 1, Decimal("0.2")), ("x0", 7.6, 0, Decimal("8")),
    ("x0", 2.675, 2, Decimal("2.67")), ("x0", np.float64(1.25), 1, Decimal("1.2")),
    ("x2", 7.6, 0, Decimal("7")),        # integer-typed: the model was given 7
    ("x2", -2.5, 0, Decimal("-2")),
    ("x0", float("inf"), 2, Decimal("Infinity")),   # cannot be rounded: reported as it is
    ("x0", 1e30, 5, Decimal(1e30)),
    ("city", "12.5", 0, "12.5"),
])
def test_reported_values(feature, value, places, reported):
    explainer = ContrastiveTabularExplainer(config())
    values = {"x0": 0.0, "x1": 0.0, "x2": 0, "city": "a"}
    values[feature] = value
    got = explainer._ContrastiveTabularExplainer__get_pp_pn(
        [values[f] for f in FEATURES], [0.0, 0.0, 0.0, 0.0], {"x0": places, "x1": 0, "x2": places})
    assert by_name([vars(f) for f in got])[feature]["feature_value"] == reported


def test_features_sorted_by_importance_keep_configured_order_among_equals():
    explainer = ContrastiveTabularExplainer(config(features=[" x0 ", "x1", "x2", "city"]))
    got = explainer._ContrastiveTabularExplainer__get_pp_pn([1.0, 2.0, 3, "b"], [0.5, 0.9, 0.5, 0.1],
                                                          {"x0": 1, "x1": 1, "x2": 0})
    assert [f.feature_name for f in got] == ["x1", "x0", "x2", "city"]
    assert got[1].feature_value == Decimal("1.0")


@pytest.mark.parametrize("response, prediction, flag, count", [
    ({"pn": [1.0, 0, 0, "a"], "pn-feature-importance": [1, 0, 0, 0], "pn-class": "pos", "pn-probability": 0.9,
      "closest-point-to-pp-with-different-class": [2.0, 0, 0, "a"], "different-class": "x"}, "pos", False, 4),
    ({"pn": None, "closest-point-to-pp-with-different-class": [2.0, 0, 0, "a"],
      "feature-imp-closest-point": [1, 0, 0, 0], "different-class": "neg", "different-class-probability": 0.7},
     "neg", True, 4),
    ({"pn": []}, None, None, 0),
])
def test_assembly_falls_back_on_the_closest_point(response, prediction, flag, count):
    explainer = ContrastiveTabularExplainer(config())
    response = dict(response, **{"pp": [0.5, 0.0, 1, "a"], "pp-feature-importance": [1.0, 0.0, 0.0, 0.0]})
    record = explainer._ContrastiveTabularExplainer__get_pertinentfoil_exp(
        response, {"x0": 0.25, "x1": 1.0, "x2": 3, "city": "a"})
    negative = record.pertinent_negative
    assert (negative.prediction, negative.is_pn_closest_point_to_pp, len(negative.features)) == (prediction, flag, count)
    assert len(record.pertinent_positive.features) == 4
