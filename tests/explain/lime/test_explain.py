"""Whole batches through explain with a real lime and linear models whose explanation signs are known."""
import json
import logging
import math

import numpy as np
import orvanta.metrics.explainability.explainers.lime.gridsurrogate as gridsurrogate
import pandas as pd
import pytest
from lime import lime_tabular
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer
from tabular_cases import CITIES, FEATURES, classifier, make_config, regressor, scored_rows

FAST = {"perturbations_count": 400}


def features_of(explanation):
    return {f["feature_name"]: f for f in explanation["predictions"][0]["explanation_features"]}


def test_classification_signs_and_category_names(rows):
    result = LimeTabularExplainer(make_config(lime=FAST)).explain(scored_rows(classifier, rows), scoring_fn=classifier)
    yes, no = result["local_explanations"]
    assert [p["value"] for p in yes["predictions"]] == ["yes", "no"]
    assert [p["value"] for p in no["predictions"]] == ["no", "yes"]
    for explanation, city in ((yes, "a"), (no, "c")):
        features = features_of(explanation)
        # Every feature of these rows pushes towards the predicted class.
        assert all(f["raw_weight"] > 0 and f["weight"] > 0 for f in features.values())
        assert features["city"]["feature_value"] == city
        assert sum(abs(f["weight"]) for f in features.values()) == pytest.approx(1.0)
        # Features come strongest first, as lime ranks them.
        weights = [abs(f["weight"]) for f in explanation["predictions"][0]["explanation_features"]]
        assert weights == sorted(weights, reverse=True)
    assert features_of(yes)["age"]["feature_range"] == {"min": features_of(yes)["age"]["feature_range"]["min"],
                                                         "min_inclusive": False}


def test_seeded_result_is_lime_own(rows):
    config = make_config(lime=FAST)
    frame = scored_rows(classifier, rows[:1])
    ours = LimeTabularExplainer(config).explain(frame, scoring_fn=classifier)["local_explanations"][0]
    stats = config.training_stats
    direct = lime_tabular.LimeTabularExplainer(
        training_data=np.zeros((1, 3)), feature_names=np.array(FEATURES), categorical_features=[2],
        categorical_names={2: CITIES}, mode="classification", random_state=10,
        training_data_stats={"means": stats["d_means"], "stds": stats["d_stds"], "mins": stats["d_mins"],
                             "maxs": stats["d_maxs"], "bins": stats["d_bins"],
                             "feature_values": stats["feature_values"],
                             "feature_frequencies": stats["feature_frequencies"],
                             "class_labels": stats["class_labels"]},
        feature_selection="lasso_path")

    def predict(samples):
        decoded = pd.DataFrame(samples, columns=FEATURES)
        decoded["city"] = [CITIES[int(code)] for code in decoded["city"]]
        probabilities = classifier(decoded)[1]
        probabilities[0] = frame["probability"][0]
        return np.array(probabilities)

    expected = direct.explain_instance(np.array([60.0, 20.0, 1]), predict, labels=[1], num_features=3,
                                       num_samples=400).as_list(label=1)
    got = [(f["feature_name"], f["raw_weight"]) for f in ours["predictions"][0]["explanation_features"]]
    assert [w for _, w in got] == [w for _, w in expected]
    names = [FeatureObjectParser.get_feature_object((e, w), "=" in e and "<" not in e, True, None).feature_name
             for e, w in expected]
    assert [name for name, _ in got] == names


def test_explanations_repeat_and_leave_inputs_alone(rows):
    config = make_config(lime=FAST)
    frame = scored_rows(classifier, rows)
    original = frame.copy()
    first = LimeTabularExplainer(config).explain(frame, scoring_fn=classifier)
    assert LimeTabularExplainer(config).explain(frame, scoring_fn=classifier) == first
    pd.testing.assert_frame_equal(frame, original)


class FirstRowTwice(LimeTabularExplainer):
    """A subclass whose preparation narrows the prepared frame further, into a new frame or in place."""
    in_place = False

    def _LimeTabularExplainer__prepare_data(self, data):
        frame = super()._LimeTabularExplainer__prepare_data(data)
        if not self.in_place:
            return frame.iloc[[0, 0]]
        frame.iloc[1] = frame.iloc[0]
        return frame


class FirstRowTwiceInPlace(FirstRowTwice):
    in_place = True


def first_row_twice_on_the_instance(config):
    explainer = LimeTabularExplainer(config)
    prepare = explainer._LimeTabularExplainer__prepare_data

    def narrowed(data):
        frame = prepare(data)
        frame.iloc[1] = frame.iloc[0]
        return frame
    explainer._LimeTabularExplainer__prepare_data = narrowed
    return explainer


@pytest.mark.parametrize("make", [FirstRowTwice, FirstRowTwiceInPlace, first_row_twice_on_the_instance])
def test_the_rows_explained_are_those_of_the_frame_the_preparation_returns(rows, make):
    config = make_config(lime=FAST)
    frame = scored_rows(classifier, rows[:2])
    expected = LimeTabularExplainer(config).explain(frame.iloc[[0, 0]], scoring_fn=classifier)["local_explanations"]
    assert expected != LimeTabularExplainer(config).explain(frame, scoring_fn=classifier)["local_explanations"]
    assert make(config).explain(frame, scoring_fn=classifier)["local_explanations"] == expected


def test_failed_row_becomes_an_error_entry_and_is_left_out_of_the_summary(rows, caplog, capsys):
    def fragile(frame):
        if frame["age"].iloc[0] == 22.0:
            raise ValueError("bad")
        return classifier(frame)

    with caplog.at_level(logging.ERROR, logger=gridsurrogate.__name__):
        result = LimeTabularExplainer(make_config(lime=FAST)).explain(scored_rows(classifier, rows),
                                                                       scoring_fn=fragile)
    good, failed = result["local_explanations"]
    assert failed == {"error": {"code": "QVXES1001E",
                                "message": "There was an error while computing the explanation. bad",
                                "target": {"type": "field", "name": "lime"}, "vals": ["bad"]}}
    assert "predictions" in good
    summary = result["global_explanation"]
    assert summary["total_records"] == 1
    assert summary["class_labels_count"] == {"no": 0, "yes": 1}
    assert math.isnan(summary["features_importance"]["mean_abs"][0])
    errors = [r for r in caplog.records if r.name == gridsurrogate.__name__ and r.levelno == logging.ERROR]
    assert len(errors) == 1 and '"message_details": "bad"' in errors[0].getMessage()
    # The record names the explainer's own row step, and the row's error leaves no traceback on standard error.
    record = json.loads(errors[0].getMessage())
    assert record["filename"].endswith("gridsurrogate.cpp") and record["method"] == "__explain_row"
    assert "Traceback" not in capsys.readouterr().err


@pytest.mark.parametrize("problem_type", [ProblemType.BINARY, ProblemType.REGRESSION])
def test_empty_frame(problem_type):
    frame = scored_rows(regressor if problem_type is ProblemType.REGRESSION else classifier, [[1.0, 1.0, "a"]])
    result = LimeTabularExplainer(make_config(problem_type)).explain(frame.iloc[:0], scoring_fn=classifier)
    summary = result["global_explanation"]
    assert result["local_explanations"] == [] and summary["total_records"] == 0
    vectors = summary["features_importance"]["mean_abs"]
    assert all(math.isnan(v) for v in vectors)
    assert len(vectors) == (1 if problem_type is ProblemType.REGRESSION else 2)


def test_probability_shape_decides_the_labels_and_bad_rows_fail_alone():
    explainer = LimeTabularExplainer(make_config())
    get_labels = explainer._LimeTabularExplainer__get_labels
    assert get_labels({"probability": [0.5, 0.5]}) == [0, 1]
    assert get_labels({"probability": [0.2, 0.7, 0.1]}) == [1]
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.at[0, "probability"] = []
    result = LimeTabularExplainer(make_config(lime=FAST)).explain(frame, scoring_fn=classifier)
    assert "error" in result["local_explanations"][0] and "predictions" in result["local_explanations"][1]


def in_fourth_sample(model, value):
    def scored(frame):
        predictions, probabilities = model(frame)
        probabilities[3] = [probabilities[3][0], value]
        return predictions, probabilities
    return scored


RECORDED = "The recorded probabilities of the row hold NaN or infinite values: "
SAMPLED = "The probabilities of the perturbed samples hold NaN or infinite values."


# A NaN or an infinity in lime's targets would fail inside scikit-learn with a message that depends on the feature
# selection ("cannot convert float NaN to integer"), or, in a class that is not explained ([0.3, nan]), explain a
# meaningless vector.
@pytest.mark.parametrize("recorded, model, message", [
    ([float("nan"), 0.7], classifier, RECORDED + "[nan, 0.7]"),
    ([0.3, float("nan")], classifier, RECORDED + "[0.3, nan]"),
    ([float("inf"), 0.7], classifier, RECORDED + "[inf, 0.7]"),
    ([0.3, -float("inf")], classifier, RECORDED + "[0.3, -inf]"),
    ([np.float32(0.3), np.float32("inf")], classifier, RECORDED + str([np.float32(0.3), np.float32("inf")])),
    (None, in_fourth_sample(classifier, float("nan")), SAMPLED),
    (None, in_fourth_sample(classifier, float("inf")), SAMPLED),
    (None, in_fourth_sample(classifier, -float("inf")), SAMPLED),
])
@pytest.mark.parametrize("selection", ["lasso_path", "auto"])
def test_non_finite_probabilities_fail_the_row_saying_so(rows, recorded, model, message, selection):
    frame = scored_rows(classifier, rows)
    if recorded is not None:
        frame.at[0, "probability"] = recorded
    result = LimeTabularExplainer(make_config(lime=dict(FAST, feature_selection=selection))).explain(
        frame, scoring_fn=model)
    failure = "There was an error while computing the explanation. " + message
    # The recorded NaN is the first row's alone; the scoring function's reaches every row.
    expected = [failure, failure if recorded is None else None]
    assert [e.get("error", {}).get("message") for e in result["local_explanations"]] == expected


def test_regression_probe_sets_signs_by_the_model():
    # The young, high-income row in city c: lime weighs its bins against it, the probe by the model's slopes.
    frame = scored_rows(regressor, [[22.0, 90.0, "c"]])
    config = make_config(ProblemType.REGRESSION, lime=FAST)
    result = LimeTabularExplainer(config).explain(frame, scoring_fn=regressor)
    features = features_of(result["local_explanations"][0])
    assert features["age"]["weight"] > 0          # raising age raises the prediction
    assert features["income"]["weight"] < 0       # raising income lowers it
    assert features["city"]["weight"] < 0         # being in c (rather than b) lowers it
    for feature in features.values():
        assert np.sign(feature["weight"]) == np.sign(feature["raw_weight"])


def test_regression_probe_categorical_direction():
    explainer = LimeTabularExplainer(make_config(ProblemType.REGRESSION))
    explainer.initialize()
    explainer.scoring_fn, explainer.meta_values = regressor, None
    explainer._LimeTabularExplainer__prepare_data(data=scored_rows(regressor, [[22.0, 90.0, "c"]]))
    record = {"age": 22.0, "income": 90.0, "city": 2, "prediction": -46.0}
    fake = type("R", (), {})()
    fake.prediction = -46.0
    fake.predictions = [type("P", (), {"explanation_features": [type("F", (), {"feature_name": n})()
                                                                  for n in ("city", "age", "income")]})()]
    positives = explainer._LimeTabularExplainer__get_positive_features(lime_response=fake, data_row=record)
    # Probe: city c -> b raises the score, so being in c lowers it; age up raises; income up lowers.
    assert positives == ["age"]


def test_undiscretised_regression_explains_with_real_spread(rows):
    config = make_config(ProblemType.REGRESSION, lime={"perturbations_count": 400, "discretize_continuous": False})
    result = LimeTabularExplainer(config).explain(scored_rows(regressor, rows), scoring_fn=regressor)
    for explanation in result["local_explanations"]:
        features = features_of(explanation)
        assert features["age"]["raw_weight"] > 0 and features["income"]["raw_weight"] < 0
        assert "feature_range" not in features["age"]


def test_refit_when_negative_weights_dominate():
    row = [[30.0, 30.0, "b"]]  # probabilities tie at 0.5: features pull both ways
    frame = scored_rows(classifier, row)
    explanation = LimeTabularExplainer(make_config(lime={"perturbations_count": 300})).explain(
        frame, scoring_fn=classifier)["local_explanations"][0]
    weights = [f["raw_weight"] for f in explanation["predictions"][0]["explanation_features"]]
    assert sum(weights) >= -1e-9


def test_failing_refit_keeps_the_first_explanation(monkeypatch, caplog):
    class Broken:
        def fit(self, *args, **kwargs):
            raise RuntimeError("solver down")

    frame = scored_rows(classifier, [[30.0, 30.0, "b"]])
    monkeypatch.setattr(gridsurrogate, "PositiveCoefficientsRegressor", Broken)
    with caplog.at_level(logging.ERROR, logger=gridsurrogate.__name__):
        explanation = LimeTabularExplainer(make_config(lime={"perturbations_count": 300})).explain(
            frame, scoring_fn=classifier)["local_explanations"][0]
    weights = [f["raw_weight"] for f in explanation["predictions"][0]["explanation_features"]]
    assert sum(weights) < 0
    assert not [r for r in caplog.records if r.name == gridsurrogate.__name__]


# --- global summary -------------------------------------------------------------------------------------------

def local(value, *weights):
    return {"predictions": [{"value": value, "probability": 0.9, "explanation_features": [
        {"feature_name": name, "raw_weight": w, "weight": w} for name, w in weights]},
        {"value": "other", "explanation_features": None, "probability": 0.1}]}


@pytest.fixture
def summariser():
    def build(problem_type=ProblemType.MULTICLASS, class_labels=(0, 1, 2), **lime):
        stats = dict(make_config().training_stats, class_labels=list(class_labels))
        explainer = LimeTabularExplainer(make_config(problem_type, stats=stats, lime=lime))
        explainer.initialize()
        return explainer._LimeTabularExplainer__get_global_explanation
    return build


def test_global_summary_per_class(summariser):
    explanations = [local("1", ("age", -0.4), ("city", 0.5)), local("1", ("age", 0.2)), local("0", ("income", 1.0)),
                     {"error": {"code": "QVXES1001E"}}, local("7", ("age", 3.0)),
                     local("0", ("ghost", 9.0), ("income", "n/a"))]
    result = summariser()(explanations)
    assert list(result) == ["feature_names", "explanation_method", "class_labels", "total_records",
                            "aggregation_methods", "features_importance", "class_labels_count"]
    assert result["class_labels"] == ["0", "1", "2"] and result["explanation_method"] == "lime"
    assert result["total_records"] == 4  # the error entry and the unknown label 7 are left out
    zero, one, two = result["features_importance"]["mean_abs"]
    assert zero == [0.0, 0.5, 0.0]
    assert one == pytest.approx([0.3, 0.0, 0.25])
    assert math.isnan(two)
    assert result["class_labels_count"] == {"0": 2, "1": 2, "2": 0}


def test_global_summary_regression_and_local_only(summariser):
    result = summariser(ProblemType.REGRESSION)([local("5.0", ("age", -2.0)), local("1.0", ("age", 1.0))])
    assert result["features_importance"] == {"mean_abs": [[1.5, 0.0, 0.0]]}
    assert result["class_labels_count"] == {}
    assert summariser(explanation_types=["local_explanation"])([local("1", ("age", 1.0))]) == {}


def test_scored_perturbations_explain_without_callback_and_stay_unchanged():
    scores = list(np.random.RandomState(5).normal(size=200))
    config = make_config(ProblemType.REGRESSION, lime={"perturbations_count": 200,
                                                       "scored_perturbations": {"predictions": scores}})
    frame = scored_rows(regressor, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    result = LimeTabularExplainer(config).explain(frame)
    assert all("predictions" in e for e in result["local_explanations"])
    assert config.parameters["lime"]["scored_perturbations"]["predictions"] == scores


# A missing category is one that training never saw: None stays None, NaN stays NaN.
@pytest.mark.parametrize("category, shown", [("d", "d"), (None, "None"), (float("nan"), "nan")])
def test_unseen_category_is_scored_as_itself(category, shown):
    seen = []

    def model(frame):
        seen.append(frame["city"].iloc[0])
        return classifier(frame.assign(city=frame["city"].where(frame["city"].isin(CITIES), "a")))

    frame = scored_rows(classifier, [[60.0, 20.0, "a"]])
    frame["city"] = pd.Series([category], dtype=object)
    config = make_config(lime=FAST)
    explanation = LimeTabularExplainer(config).explain(frame, scoring_fn=model)["local_explanations"][0]
    assert features_of(explanation)["city"]["feature_value"] == shown
    assert seen and {(type(value), str(value)) for value in seen} == {(type(category), str(category))}
    assert category not in config.training_stats["categorical_columns_encoding_mapping"][2]


def as_json_document(stats):
    """The statistics as json.loads gives them back: every mapping key a text."""
    return {key: {str(k): v for k, v in value.items()} if isinstance(value, dict) else value
            for key, value in stats.items()}


def without(stats, key, position):
    return dict(stats, **{key: {k: v for k, v in stats[key].items() if k != position}})


@pytest.mark.parametrize("change, numeric_only, error, expected", [
    # A document read from JSON but never typed by TrainingStatsReader: lime used to fail with "KeyError: 0".
    (as_json_document, True, None, ["'feature_values'", "'age' at position 0", "TrainingStatsReader"]),
    (as_json_document, False, KeyError, ["'categorical_counts'", "'city' at position 2", "TrainingStatsReader"]),
    # One numeric feature without cut points would shift the others' cut points onto the wrong features.
    (lambda stats: without(stats, "d_bins", 1), True, None, ["'d_bins'", "'income' (position 1"]),
    (lambda stats: dict(stats, d_bins=[stats["d_bins"][0], stats["d_bins"][1]]), True, None,
     ["'d_bins' must be a mapping", "not list"]),
    (lambda stats: without(stats, "feature_frequencies", 2), False, None, ["'feature_frequencies'", "'city'"]),
])
def test_statistics_without_a_features_entry_say_which_and_why(rows, change, numeric_only, error, expected):
    config = make_config(lime=FAST)
    if numeric_only:
        config.features, config.categorical_features = ["age", "income"], []
        config.training_stats.update(categorical_counts={}, categorical_columns_encoding_mapping={})
    config.training_stats = change(config.training_stats)
    frame = scored_rows(classifier, rows)
    if error:
        with pytest.raises(error) as raised:
            LimeTabularExplainer(config).explain(frame, scoring_fn=classifier)
        message = str(raised.value)
    else:
        entries = LimeTabularExplainer(config).explain(frame, scoring_fn=classifier)["local_explanations"]
        assert all("error" in entry for entry in entries)
        message = entries[0]["error"]["message"]
    assert all(part in message for part in expected), message



def test_statistics_checked_once_per_batch_fail_every_row_and_are_checked_again_by_the_next_call(rows):
    config = make_config(lime=FAST)
    explainer = LimeTabularExplainer(config)
    complete = config.training_stats
    config.training_stats = without(complete, "feature_frequencies", 2)
    entries = explainer.explain(scored_rows(classifier, rows), scoring_fn=classifier)["local_explanations"]
    assert len(entries) == len(rows) > 1
    assert [entry["error"]["message"] for entry in entries] == [entries[0]["error"]["message"]] * len(rows)
    assert "'feature_frequencies'" in entries[0]["error"]["message"]
    config.training_stats = complete
    entries = explainer.explain(scored_rows(classifier, rows), scoring_fn=classifier)["local_explanations"]
    assert all("predictions" in entry for entry in entries)

# --- errors that name what to fix -------------------------------------------------------------------------------

@pytest.mark.parametrize("explainer_class, input_type", [(LimeTabularExplainer, None),
                                                         (LimeTextExplainer, InputDataType.TEXT),
                                                         (LimeImageExplainer, InputDataType.IMAGE)])
@pytest.mark.parametrize("data, shown", [([[60.0, 20.0, "a"]], "list"), (np.zeros((2, 3)), "ndarray")])
def test_data_that_is_no_frame_is_refused_before_any_row(explainer_class, input_type, data, shown):
    calls = []
    config = make_config() if input_type is None else ExplainConfig(
        input_data_type=input_type, metric_types=[ExplainabilityMetricType.LIME], features=["x"],
        prediction_column="prediction", probability_column="probability", parameters={})
    with pytest.raises(TypeError) as caught:
        explainer_class(config).explain(data, scoring_fn=lambda *args: calls.append(args))
    assert str(caught.value) == f"The data to explain must be a pandas DataFrame, not {shown}." and not calls


def returning(probabilities=None, predictions=None, model=classifier):
    """A scoring function whose result is replaced by what `probabilities`/`predictions` make of the model's."""
    def scored(frame):
        made_predictions, made_probabilities = model(frame)
        return (predictions(made_predictions) if predictions else made_predictions,
                probabilities(made_probabilities) if probabilities else made_probabilities)
    return scored


SAMPLES = "for 300 perturbed samples of the row; there must be one per sample"
OTHER_CLASSES = ("for the first perturbed sample, but the row's recorded probabilities (column 'probability') are "
                 "[0.01")


# lime used to fail inside NumPy: "Axis must be specified when shapes of a and weights differ.", "setting an array
# element with a sequence ...".
@pytest.mark.parametrize("problem_type, model, lime, parts", [
    (ProblemType.BINARY, returning(lambda p: p[:1]), {}, ["returned 1 probability vectors " + SAMPLES]),
    (ProblemType.BINARY, returning(predictions=lambda p: p[:5]), {}, ["returned 5 predictions " + SAMPLES]),
    (ProblemType.BINARY, returning(lambda p: [[v[1]] for v in p]), {}, ["returned [0.98", OTHER_CLASSES]),
    (ProblemType.BINARY, returning(lambda p: [v[1] for v in p]), {}, ["returned 0.98", OTHER_CLASSES]),
    (ProblemType.BINARY, returning(lambda p: [v + [0.0] for v in p]), {}, ["returned [0.01", OTHER_CLASSES]),
    (ProblemType.BINARY, returning(lambda p: [[0.5, 0.5]] + [[0.5]] * 299), {},
     ["returned probability vectors that are not all lists of numbers of one length"]),
    (ProblemType.REGRESSION, returning(predictions=lambda p: p[:1], model=regressor), {},
     ["returned 1 predictions " + SAMPLES]),
    (ProblemType.REGRESSION, None, {"scored_perturbations": {"predictions": [1.0] * 200}},
     ["hold 200 predictions " + SAMPLES]),
])
def test_scores_that_do_not_fit_the_samples_fail_the_row_saying_so(problem_type, model, lime, parts):
    frame = scored_rows(regressor if problem_type is ProblemType.REGRESSION else classifier, [[60.0, 20.0, "a"]])
    frame.index = [17]
    config = make_config(problem_type, lime=dict(lime, perturbations_count=300))
    text = LimeTabularExplainer(config).explain(frame, scoring_fn=model)["local_explanations"][0]["error"]["vals"][0]
    source = "the scored perturbations" if model is None else "the scoring function"
    assert text.startswith(f"Row 17: {source} {parts[0]}") and all(part in text for part in parts[1:]), text


@pytest.mark.parametrize("value, lime, problem_type, message", [
    (math.inf, {}, ProblemType.BINARY, "holds inf; LIME explains finite values only."),
    (-math.inf, {"discretize_continuous": False}, ProblemType.BINARY, "holds -inf; LIME explains finite values only."),
    (math.inf, {}, ProblemType.REGRESSION, "holds inf; LIME explains finite values only."),
    (1e308, {}, ProblemType.BINARY, "holds 1e+308, beyond what lime's discretisation can hold"),
    (-1e20, {}, ProblemType.REGRESSION, "holds -1e+20, beyond what lime's discretisation can hold"),
])
def test_row_values_lime_cannot_sample_fail_their_row_naming_it(value, lime, problem_type, message):
    model = regressor if problem_type is ProblemType.REGRESSION else classifier
    frame = scored_rows(model, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.index = ["first", "second"]
    frame.loc["second", "income"] = value
    entries = LimeTabularExplainer(make_config(problem_type, lime=dict(FAST, **lime))).explain(
        frame, scoring_fn=model)["local_explanations"]
    assert "predictions" in entries[0]
    assert entries[1]["error"]["vals"][0].startswith(f"Row 'second': the numeric feature 'income' {message}")


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the test model's own exp
def test_large_values_lime_can_sample_are_explained():
    frame = scored_rows(classifier, [[60.0, 1e12, "a"]])
    explained = LimeTabularExplainer(make_config(lime=FAST)).explain(frame, scoring_fn=classifier)
    assert "predictions" in explained["local_explanations"][0]
    # Bin codes held as floats take any finite value.
    config = make_config(lime=FAST)
    config.training_stats["feature_values"][1] = [0.0, 1.0, 2.0, 3.0]
    frame.loc[0, "income"] = 1e20
    assert "predictions" in LimeTabularExplainer(config).explain(frame, scoring_fn=classifier)["local_explanations"][0]
