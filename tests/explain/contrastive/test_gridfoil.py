"""The contrastive tabular explainer end to end: its configuration and statistics checks, settings, bad calls,
the reported points and the row loop. Its parts one by one: test_gridfoil_parts.py."""
import json
import warnings

import numpy as np
import pandas as pd
import pytest
from gridfoil_cases import FEATURES, Scorer, by_name, config, rows, stats
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import (
    ContrastiveTabularExplainer,
)

from orvanta.metrics.explainability.explainers.contrastive import gridfoil

# ---------------------------------------------------------------- setup


@pytest.mark.parametrize("training_stats, message", [
    (None, "The training statistics are required for executing Contrastive explainer."),
    ({}, "The training statistics are required for executing Contrastive explainer."),
    ({k: v for k, v in stats().items() if k != "mins"},
     "The training statistics does not have mandatory attributes. Missing attributes are ['mins']. Provided "
     "attributes: ['base_values', 'stds', 'maxs', 'categorical_counts'], Required attributes: ['base_values', "
     "'stds', 'maxs', 'mins', 'categorical_counts']"),
    (stats(stds=None), "The value of attribute stds in training stats is invalid."),
    (stats(categorical_counts={3: {"a": 1, "b": 1}}),
     "Categorical column city contains all unique values. Contrastive Explanation can not be computed."),
])
def test_training_statistics_are_checked_with_every_call(training_stats, message):
    cfg = config()
    cfg.training_stats = training_stats
    explainer = ContrastiveTabularExplainer(cfg)  # construction reads nothing
    with pytest.raises(ValueError) as raised:
        explainer.explain(data=rows(1.0), scoring_fn=Scorer())
    assert str(raised.value) == message


def texts(entries):
    return {str(k): v for k, v in entries.items()}


@pytest.mark.parametrize("training_stats, key, text", [
    # A document read from JSON and never typed by TrainingStatsReader: its positions would all read as absent.
    ({key: texts(value) for key, value in stats().items()}, "base_values", "'0'"),
    (stats(stds=texts(stats()["stds"])), "stds", "'0'"),
    (stats(categorical_counts={"3": {"a": 5, "b": 3}}), "categorical_counts", "'3'"),
])
def test_statistics_keyed_by_text_positions_name_the_reader(training_stats, key, text):
    cfg = config(training_stats=training_stats)
    with pytest.raises(ValueError) as raised:
        ContrastiveTabularExplainer(cfg).explain(data=rows(1.0), scoring_fn=Scorer())
    message = str(raised.value)
    assert f"entry '{key}' is keyed by texts such as {text}" in message and "TrainingStatsReader" in message

def test_statistics_record_takes_real_zeros_and_fills_what_is_missing():
    training_stats = {"base_values": {0: 5.0, 1: "x"}, "stds": {0: 0.0}, "mins": {}, "maxs": {0: 0},
                      "categorical_counts": {1: {"x": 3, "y": 1}}}
    explainer = ContrastiveTabularExplainer(config(training_stats=training_stats, features=["n", "c"]))
    explainer.initialize()
    record = explainer.pertinentfoil_stats
    assert record["base_values"].tolist() == [5.0, "x"]
    assert record["stds"].tolist() == [0.0, 0.0]
    assert record["mins"].tolist() == [[0.0, 0.0]]
    assert record["maxs"].tolist() == [[0.0, 1.0]]


@pytest.mark.parametrize("parameters, default, enabled", [
    ({}, True, True), ({"contrastive": None}, True, True), ({"contrastive": {}}, True, True),
    ({"contrastive": {"single_feature_pn_default": False}}, False, True),
    ({"contrastive": {"enable_single_feature_pn": 0}}, True, False),
    ({"contrastive": {"enable_single_feature_pn": "no"}}, True, True),
])
def test_switches(parameters, default, enabled):
    explainer = ContrastiveTabularExplainer(config(parameters=parameters))
    explainer.initialize()
    assert (explainer.single_feature_pn_default, explainer.enable_single_feature_pn) == (default, enabled)


@pytest.mark.parametrize("block, warned", [
    ({"single_feature_pn_default": False, "enable_single_feature_pn": True}, []),
    ({"enable_single_featur_pn": False},
     ["parameters['contrastive']: unknown key 'enable_single_featur_pn' is ignored; did you mean "
      "'enable_single_feature_pn'?"]),
    ({"depth": 3}, ["parameters['contrastive']: unknown key 'depth' is ignored"]),
])
def test_unknown_settings_are_named_in_a_warning(block, warned):
    explainer = ContrastiveTabularExplainer(config(parameters={"contrastive": block}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        explainer.initialize()
    assert [str(w.message) for w in caught if issubclass(w.category, UserWarning)] == warned


@pytest.mark.parametrize("call, message", [
    (lambda e: e.explain(data=rows(1.2).values.tolist(), scoring_fn=Scorer()),
     "data must be a pandas DataFrame of the rows to explain; got list"),
    (lambda e: e.explain(data=None, scoring_fn=Scorer()), "data must be a pandas DataFrame .*; got NoneType"),
    (lambda e: e.explain(data=rows(1.2), scoring_fn=None), "scoring_fn must be a function .*; got NoneType None"),
    (lambda e: e.explain(data=rows(1.2), scoring_fn="model"), "scoring_fn must be a function .*; got str 'model'"),
])
def test_bad_calls_name_the_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call(ContrastiveTabularExplainer(config()))


@pytest.mark.parametrize("changes, message", [
    ({"parameters": {"contrastive": [True]}}, r"parameters\['contrastive'\] must be a dict of settings; got list"),
    ({"parameters": ["contrastive"]}, "parameters must be a dict of settings blocks by metric type; got list"),
    ({"features": "x0"}, "features must be a list of column names; got str 'x0'"),
    ({"training_stats": stats(base_values=[-0.5, 0.0, 0.0, "a"])},
     "The training statistics entry 'base_values' must be a dict keyed by feature position; got list"),
    ({"training_stats": stats(categorical_counts=[{"a": 5}])},
     "The training statistics entry 'categorical_counts' must be a dict keyed by feature position; got list"),
])
def test_bad_configurations_name_what_to_fix(changes, message):
    with pytest.raises(TypeError, match=message):
        ContrastiveTabularExplainer(config(**changes)).explain(data=rows(1.2), scoring_fn=Scorer())


def test_help_says_what_to_pass_and_what_comes_back():
    text = ContrastiveTabularExplainer.__doc__
    assert text.startswith("Class to compute contrastive explanation for structured data.")
    for needed in ('parameters["contrastive"]', "scoring_fn", "pertinent_negative", "training_stats"):
        assert needed in text
    assert "scoring_fn" in ContrastiveTabularExplainer.explain_data.__doc__


@pytest.mark.parametrize("changes, supported", [
    ({}, True), ({"input_data_type": InputDataType.TEXT}, False), ({"input_data_type": "structured"}, False),
    ({"metric_types": ["lime"]}, False), ({"metric_types": ["contrastive"]}, True),
    ({"problem_type": ProblemType.REGRESSION}, False),
])
def test_is_supported(changes, supported):
    assert ContrastiveTabularExplainer(config(**changes)).is_supported() is supported


# ---------------------------------------------------------------- end to end

def test_linear_model_gets_one_json_ready_explanation_per_row_and_repeats():
    scorer = Scorer()
    data = rows(1.2, -0.8)
    first = ContrastiveTabularExplainer(config()).explain(data=data, scoring_fn=scorer)
    second = ContrastiveTabularExplainer(config()).explain(data=data, scoring_fn=Scorer())
    assert first == second and len(first) == 2
    json.dumps(first)
    for entry, label in zip(first, ["neg", "pos"]):
        negative = entry["pertinent_negative"]
        # One feature decides the class: the single-feature search flips it and names it.
        assert negative["features"][0]["feature_name"] == "x0" and negative["features"][0]["importance"] == 1.0
        assert negative["prediction"] == label and negative["is_pn_closest_point_to_pp"] is False
    positive = by_name(first[0]["pertinent_positive"]["features"])
    # The deciding feature keeps part of its value; the rest go back to their base values.
    assert 0 < positive["x0"]["feature_value"] <= 1.2
    assert positive["x1"]["feature_value"] == 0.0 and positive["city"]["feature_value"] == "a"


def scorer_label(x0):
    return "pos" if 3.0 * float(x0) > 0 else "neg"


@pytest.mark.parametrize("x0", [1.2, -0.8, 0.4, -1.5])
@pytest.mark.parametrize("parameters", [{}, {"contrastive": {"single_feature_pn_default": False}}])
def test_reported_points_get_the_stated_class_from_the_model(x0, parameters):
    # The class changes at x0 = 0 and the search stops within 0.001 of it; the row's one decimal must not carry
    # the reported point back.
    result = ContrastiveTabularExplainer(config(parameters=parameters)).explain(data=rows(x0), scoring_fn=Scorer())
    own = scorer_label(x0)
    negative = result[0]["pertinent_negative"]
    changed = by_name(negative["features"])["x0"]["feature_value"]
    assert scorer_label(changed) == negative["prediction"] != own
    kept = by_name(result[0]["pertinent_positive"]["features"])["x0"]["feature_value"]
    assert scorer_label(kept) == own


class FixedSearch:
    """A contrastive search that finds one fixed pertinent negative of class index `index`, after scoring it once
    (which is how the label map learns the label of the index the model gives it, 0)."""

    negative = [-1.0, 0.7, 1, "b"]
    index = 0

    def __init__(self, model, **settings):
        self.model = model

    def explain(self, test_data, mode):
        if mode == "pp":
            return {"pp": [0.5, 0.0, 1, "a"], "pp-feature-importance": [1.0, 0.0, 0.0, 0.0]}
        self.model.predict(np.array([self.negative], dtype=object))
        return {"pn": list(self.negative), "pn-feature-importance": [1.0, 0.0, 0.0, 0.0], "pn-class": self.index,
                "pn-probability": 0.95}


@pytest.mark.parametrize("index, prediction", [(0, "neg"), (2, None)])
def test_a_class_index_that_the_label_map_lacks_is_reported_without_a_class(monkeypatch, index, prediction):
    monkeypatch.setattr(gridfoil, "Pertinentfoil", type("Search", (FixedSearch,), {"index": index}))
    parameters = {"contrastive": {"enable_single_feature_pn": False}}
    result = ContrastiveTabularExplainer(config(parameters=parameters)).explain(data=rows(1.2), scoring_fn=Scorer())
    negative = result[0]["pertinent_negative"]
    assert by_name(negative["features"])["x0"]["feature_value"] == -1.0
    assert negative["prediction"] == prediction and negative["is_pn_closest_point_to_pp"] is False
    assert negative["probability"] == pytest.approx(1 / (1 + np.exp(-3.0)))  # the reported row's, as scored


def test_a_reported_point_takes_more_places_only_where_the_row_decimals_fail():
    result = ContrastiveTabularExplainer(config()).explain(data=rows(-0.8), scoring_fn=Scorer())
    value = by_name(result[0]["pertinent_negative"]["features"])["x0"]["feature_value"]
    # 0.0 (one place, the row's) would be "neg" again; rounded away from the row it becomes 0.1 ("pos")
    assert value == 0.1
    x1 = by_name(result[0]["pertinent_negative"]["features"])["x1"]["feature_value"]
    assert x1 == 0.7  # unchanged features keep the row's decimals


@pytest.fixture(scope="module")
def iris_case():
    datasets = pytest.importorskip("sklearn.datasets")
    linear = pytest.importorskip("sklearn.linear_model")
    from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader

    names = ["sepal_length", "sepal_width", "petal_length", "petal_width"]
    iris = datasets.load_iris(as_frame=True)
    data = iris.data.set_axis(names, axis=1)
    data["species"] = iris.target_names[iris.target]
    data = data.sample(frac=1.0, random_state=4).reset_index(drop=True)
    training = data.iloc[:120]
    model = linear.LogisticRegression(max_iter=1000).fit(training[names], training["species"])

    def score(frame, *meta):
        return model.predict(frame[names]).tolist(), model.predict_proba(frame[names]).tolist()

    document = {"feature_columns": names, "categorical_columns": [], "categorical_counts": {},
                "base_values": {str(i): float(training[f].median()) for i, f in enumerate(names)},
                "stds": {str(i): float(training[f].std(ddof=0)) for i, f in enumerate(names)},
                "mins": {str(i): float(training[f].min()) for i, f in enumerate(names)},
                "maxs": {str(i): float(training[f].max()) for i, f in enumerate(names)}}
    schema = {f: "double" for f in names}
    cfg = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE],
        problem_type=ProblemType.MULTICLASS, training_stats=TrainingStatsReader(document, schema).training_stats,
        features=list(names), categorical_features=[], numeric_features=list(names), features_schema=schema,
        prediction_column="prediction", probability_column="probability")
    explained = data.iloc[120:][names].reset_index(drop=True)
    explained["prediction"], explained["probability"] = score(explained)
    return model, names, explained, ContrastiveTabularExplainer(cfg).explain(explained, scoring_fn=score)


def test_every_reported_iris_point_holds_for_the_model(iris_case):
    model, names, explained, result = iris_case
    assert len(result) == 30 and all("error" not in entry for entry in result)
    for (_, row), entry in zip(explained.iterrows(), result):
        own = model.predict(pd.DataFrame([row[names]]))[0]
        negative = entry["pertinent_negative"]
        point = pd.DataFrame([{f["feature_name"]: float(f["feature_value"]) for f in negative["features"]}])[names]
        assert model.predict(point)[0] == negative["prediction"] != own
        assert negative["probability"] == pytest.approx(model.predict_proba(point).max())
        kept = {f["feature_name"]: float(f["feature_value"]) for f in entry["pertinent_positive"]["features"]}
        assert model.predict(pd.DataFrame([kept])[names])[0] == own


def test_every_callback_call_gets_one_frame_of_full_typed_rows():
    scorer = Scorer()
    explainer = ContrastiveTabularExplainer(config(parameters={"contrastive": {"enable_single_feature_pn": False}}))
    explainer.explain(data=rows(1.2), scoring_fn=scorer)
    # 101 for the positive, 101 for the negative, 1 for the reported points
    assert len(scorer.frames) == 203
    for frame, meta in scorer.frames:
        assert list(frame.columns) == FEATURES and meta == ()
        assert frame["x0"].dtype == np.float64 and frame["x2"].dtype == np.int64
    assert {len(f) for f, _ in scorer.frames[:-1]} == {1, 51}


def test_single_feature_search_costs_one_call_plus_its_refinement():
    scorer = Scorer()
    ContrastiveTabularExplainer(config()).explain(data=rows(1.2), scoring_fn=scorer)
    assert 103 <= len(scorer.frames) <= 101 + 1 + 16 + 1  # the last call checks the reported points


@pytest.mark.parametrize("default, enabled, calls", [   # each with one last call for the reported points
    (True, True, range(103, 120)),    # the single-feature search finds one: the contrastive search never runs
    (True, False, range(203, 204)),
    (False, True, range(204, 221)),   # the contrastive search finds none above the base value, then one feature
    (False, False, range(203, 204)),
])
def test_switches_order_the_two_pertinent_negative_searches(default, enabled, calls):
    scorer = Scorer()
    parameters = {"contrastive": {"single_feature_pn_default": default, "enable_single_feature_pn": enabled}}
    result = ContrastiveTabularExplainer(config(parameters=parameters)).explain(data=rows(1.2), scoring_fn=scorer)
    assert len(scorer.frames) in calls
    negative = result[0]["pertinent_negative"]
    assert negative["is_pn_closest_point_to_pp"] is (False if enabled else None)


def test_a_row_without_controllable_features_gets_an_error_entry():
    data = rows(1.2).assign(controllable_features=[["height"]])
    result = ContrastiveTabularExplainer(config()).explain(data=data, scoring_fn=Scorer())
    assert result[0]["error"]["code"] == "QVXES1001E"


def test_a_failing_row_becomes_its_error_entry_and_the_others_go_on():
    data = pd.concat([rows(1.2), rows(-0.8, x1=0.3), rows(0.9)], ignore_index=True)
    result = ContrastiveTabularExplainer(config()).explain(data=data, scoring_fn=Scorer(fail_when=0.3))
    assert "error" not in result[0] and "error" not in result[2]
    error = result[1]["error"]
    assert error["code"] == "QVXES1001E"
    assert error["message"] == "There was an error while computing the contrasive explanation. scoring is down"
    assert error["vals"] == ["scoring is down"] and error["target"]["name"] == "contrastive"


def test_unseen_categories_stay_out_of_the_configuration():
    cfg = config()
    data = rows(1.2, city="z")
    data.loc[len(data)] = data.iloc[0]
    data.loc[1, "city"] = float("nan")
    result = ContrastiveTabularExplainer(cfg).explain(data=data, scoring_fn=Scorer())
    assert cfg.training_stats["categorical_counts"] == {3: {"a": 5, "b": 3, "c": 2}}
    assert all("error" not in entry for entry in result)


def test_missing_numeric_values_take_the_base_value():
    data = rows(1.2, 0.9)
    data.loc[1, "x1"] = np.nan
    scorer = Scorer()
    ContrastiveTabularExplainer(config(parameters={"contrastive": {"enable_single_feature_pn": False}})).explain(
        data=data, scoring_fn=scorer)
    assert not any(f["x1"].isna().any() for f, _ in scorer.frames)


@pytest.mark.parametrize("dropped, message", [
    (["x2"], "The data to explain lacks the configured feature column ['x2']; it has ['x0', 'x1', 'city', "
             "'prediction', 'probability']."),
    (["x2", "city"], "The data to explain lacks the configured feature columns ['x2', 'city']; it has ['x0', 'x1', "
                     "'prediction', 'probability']."),
    (["probability"], "The data to explain lacks the configured probability column ['probability']; it has ['x0', "
                      "'x1', 'x2', 'city', 'prediction']."),
])
def test_preparation_failures_end_the_call(dropped, message):
    scorer = Scorer()
    with pytest.raises(KeyError) as raised:
        ContrastiveTabularExplainer(config()).explain(data=rows(1.0).drop(columns=dropped), scoring_fn=scorer)
    assert raised.value.args[0] == message and scorer.frames == []
    assert ContrastiveTabularExplainer(config()).explain(data=rows(), scoring_fn=Scorer()) == []


def test_meta_values_reach_every_callback_call():
    data = rows(1.2).assign(region=["north"])
    scorer = Scorer()
    ContrastiveTabularExplainer(config(meta_fields=["region"])).explain(data=data, scoring_fn=scorer)
    assert all(meta[0].to_dict(orient="records") == [{"region": "north"}] for _, meta in scorer.frames)
