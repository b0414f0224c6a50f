from types import SimpleNamespace

import numpy as np
import pytest

from orvanta.metrics.explainability.explainers.contrastive.onefieldflip import SingleFeatureCf

FEATURES = ["age", "colour", "income", "city"]


class Adapter:
    """A model adapter over a labelling function of one row (a dict); counts calls and rows."""

    def __init__(self, label, probability=None, features=FEATURES, categorical=("colour", "city")):
        self.transaction = SimpleNamespace(config=SimpleNamespace(features=list(features),
                                                                  categorical_features=list(categorical)))
        self.label = label
        self.probability = probability or (lambda row: 0.9)
        self.calls = []

    def predict(self, values):
        rows = [dict(zip(self.transaction.config.features, r)) for r in np.asarray(values, dtype=object)]
        self.calls.append(rows)
        labels = np.array([self.label(r) for r in rows], dtype=object)
        top = np.array([self.probability(r) for r in rows])
        return np.column_stack([top, 1 - top]), labels


COUNTS = {1: {"red": 5, "green": 3, "blue": 2}, 3: {"x": 4, "y": 2}}


def search(model, lower=(0, 0, 0, 0), upper=(10, 0, 100.0, 0)):
    return SingleFeatureCf(model=model, base_values=None, categorical_counts=COUNTS, standard_devs=None,
                           lower_bounds=np.array([lower], dtype=float), upper_bounds=np.array([upper], dtype=float))


ROW = np.array([3, "green", 40.0, "x"], dtype=object)


@pytest.mark.parametrize("value, expected", [
    ("green", ["red", "blue"]), ("purple", ["red", "green", "blue"]), ("red", ["green", "blue"])])
def test_categorical_candidates_are_the_other_known_categories(value, expected):
    row = ROW.copy()
    row[1] = value
    frame = search(Adapter(lambda r: 0))._SingleFeatureCf__get_cat_feature_perturbs(input_data=list(row), feature="colour")
    assert list(frame.columns) == FEATURES and frame["colour"].tolist() == expected
    assert frame["age"].tolist() == [3] * len(expected)


@pytest.mark.parametrize("value, lo, hi, ascending, nearest_first", [
    (3, 0, 10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 10], [3, 2, 4, 1, 5, 0, 6, 7, 8, 10]),
    (3, 0, 5, [0, 1, 2, 3, 4, 5], [3, 2, 4, 1, 5, 0]),
    (0, -5, 5, [-5, -4, -3, -2, -1, 0, 1, 2, 3, 5], [0, -1, 1, -2, 2, -3, 3, -4, -5, 5]),
    (0.5, 0, 1, [0.0, 0.111, 0.222, 0.333, 0.444, 0.556, 0.667, 0.778, 0.889, 1.0],
     [0.444, 0.556, 0.333, 0.667, 0.222, 0.778, 0.111, 0.889, 0.0, 1.0]),
    (7, 4, 4, [4], [4]),
    (True, 0, 1, [0.0, 0.111, 0.222, 0.333, 0.444, 0.556, 0.667, 0.778, 0.889, 1.0],
     [1.0, 0.889, 0.778, 0.667, 0.556, 0.444, 0.333, 0.222, 0.111, 0.0]),
])
def test_numeric_grid_and_its_nearest_first_frame(value, lo, hi, ascending, nearest_first):
    row = list(ROW)
    row[0] = value
    record = {0: "replaced"}
    s = search(Adapter(lambda r: 0), lower=(lo, 0, 0, 0), upper=(hi, 0, 0, 0))
    frame = s._SingleFeatureCf__get_num_feature_perturbs(input_data=row, feature="age", num_feature_perturbs=record)
    assert record[0].tolist() == ascending
    assert frame["age"].tolist() == nearest_first
    assert (frame["age"].dtype.kind == "i") == (type(value) is int)


def test_categorical_change_of_the_first_allowed_feature_wins():
    model = Adapter(lambda r: "yes" if r["colour"] == "blue" or r["city"] == "y" else "no")
    result = search(model).explain(data=ROW, prediction="no", explanation_features=["city", "colour"])
    assert result["counterfactual"] == [3, "green", 40.0, "y"]
    assert result["feature_importance"] == [0, 0, 0, 1.0]
    assert result["outcome"] == "yes" and result["probability"] == pytest.approx(0.9)
    assert len(model.calls) == 1 and model.calls[0][0] == dict(zip(FEATURES, ROW))


@pytest.mark.parametrize("features", [[], ["city"]])
def test_nothing_found_gives_an_empty_result(features):
    model = Adapter(lambda r: "no")
    assert search(model).explain(data=ROW, prediction="no", explanation_features=features) == {}
    assert len(model.calls) == (1 if features else 0)


def test_the_reference_is_the_label_the_model_gives_the_row():
    # The caller passes a class index while the model answers with labels: the first candidate must not come
    # back just because 1 != "no".
    model = Adapter(lambda r: "yes" if r["colour"] == "blue" else "no")
    result = search(model).explain(data=ROW, prediction=1, explanation_features=["colour", "city"])
    assert result["counterfactual"][1] == "blue" and result["outcome"] == "yes"


def test_a_missing_value_elsewhere_does_not_name_the_changed_feature():
    row = ROW.copy()
    row[2] = float("nan")
    model = Adapter(lambda r: "yes" if r["city"] == "y" else "no")
    result = search(model).explain(data=row, prediction="no", explanation_features=["city"])
    assert result["feature_importance"] == [0, 0, 0, 1.0]


def test_the_unchanged_row_is_never_the_counterfactual():
    answers = iter(["first"])

    def label(r):  # an unsteady model: only its very first answer differs
        return next(answers, "later")

    model = Adapter(label)
    result = search(model).explain(data=ROW, prediction="first", explanation_features=["age"])
    assert result["counterfactual"][0] != 3 and result["feature_importance"] == [1.0, 0, 0, 0]


def test_integer_refinement_stops_when_the_bracket_stops_changing(capsys):
    model = Adapter(lambda r: "high" if r["age"] >= 6 else "low")
    result = search(model).explain(data=ROW, prediction="low", explanation_features=["age"])
    assert result["counterfactual"] == [6, "green", 40.0, "x"] and type(result["counterfactual"][0]) is int
    assert len(model.calls) == 2
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("row_value, threshold", [(40.0, 63.7), (40.0, 12.25), (2.0004, 2.5)])
def test_real_refinement_finds_the_threshold_and_reports_the_returned_row(row_value, threshold):
    above = threshold > row_value
    model = Adapter(lambda r: "other" if (r["income"] >= threshold) == above else "same",
                    probability=lambda r: 0.5 + min(abs(r["income"] - threshold), 40) / 100)
    row = ROW.copy()
    row[2] = row_value
    result = search(model).explain(data=row, prediction="same", explanation_features=["income"])
    value = result["counterfactual"][2]
    assert abs(value - threshold) <= 0.0011 and (value >= threshold) == above
    assert result["probability"] == pytest.approx(0.5 + abs(value - threshold) / 100)
    assert len(model.calls) <= 17


def test_refinement_at_the_depth_limit_writes_its_line(capsys):
    model = Adapter(lambda r: "high" if r["age"] >= 6 else "low")
    row = search(model)._SingleFeatureCf__get_optimized_num_cf(list(ROW), 0, "low", 0, 10, 15)
    assert row[0] == 6 and len(model.calls) == 1
    assert capsys.readouterr().out == "Exiting optimization as max recursion limit reached.\n"


def test_unknown_feature_is_refused():
    with pytest.raises(ValueError):
        search(Adapter(lambda r: 0)).explain(data=ROW, prediction=0, explanation_features=["height"])
