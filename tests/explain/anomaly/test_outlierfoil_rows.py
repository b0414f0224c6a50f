"""The anomaly explainer's data path: argument checks, imputation of missing cells, one lc call per row."""
import types

import numpy as np
import pandas as pd
import pytest
from anomaly_cases import anomaly_config, saturating_model
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer

from orvanta.metrics.explainability.explainers.contrastive_anamoly import outlierfoil

# A one-component model of the four working columns (a, b, c, y) in standard units.
STATS = {"mean": [0.0, 1.0, 2.0, 3.0], "std": [1.0, 2.0, 1.0, 1.0], "w": [[1.0], [0.5], [0.0], [0.2]],
         "mu": [0.0, 0.0, 0.0, 0.0]}


def explainer_with(stats=None, **block):
    parameters = {"sigma_yf": 0.1, "x_scales": [1.0, 1.0, 1.0], **block}
    if stats is not None:
        parameters["lc_stats"] = stats
    return ContrastiveAnomalyExplainer(anomaly_config(parameters))


@pytest.fixture
def recorded_lc(monkeypatch):
    """Replaces the routine lc with one that records its keyword arguments and attributes 1, 2, 3."""
    calls = []

    def fake(**kwargs):
        calls.append(kwargs)
        return np.array([1.0, 2.0, 3.0]), {"n_iter": 0}

    monkeypatch.setattr(outlierfoil, "lc", types.SimpleNamespace(lc=fake))
    return calls


def test_the_feature_that_explains_the_anomaly_gets_the_largest_attribution(frame):
    result = explainer_with().explain(data=frame, scoring_fn=saturating_model)
    assert len(result) == 2
    first = result[0]
    assert max(first, key=lambda k: abs(first[k])) == "a" and first["a"] > 0
    assert all(abs(v) < 1e-3 for v in result[1].values())


@pytest.mark.parametrize("data, scoring_fn, message", [
    (None, None, "scoring_fn is required for executing contrastive anamoly explanations."),
    ("frame", None, "scoring_fn is required"),
    (None, saturating_model, "Input data is None. Please provide a valid data frame."),
])
def test_missing_arguments(frame, data, scoring_fn, message):
    with pytest.raises(ValueError, match=message):
        explainer_with().explain(data=frame if data == "frame" else data, scoring_fn=scoring_fn)


def test_records_reach_lc_in_feature_order_with_the_settings(recorded_lc, frame):
    shuffled = frame[["y", "c", "pred", "a", "b"]].set_index(pd.Index([7, 3]))
    explainer = explainer_with(x_scales=[0, 2.0, 3.0], sigma_yf=0.25)
    result = explainer.explain(data=shuffled, scoring_fn=saturating_model)
    assert [call["Xtest"].tolist() for call in recorded_lc] == [[[0.0, 5.0, 5.0]], [[0.2, -0.3, 0.1]]]
    assert [call["ytest"] for call in recorded_lc] == frame["y"].tolist()
    assert all(call["predict_proba"] is saturating_model and call["sigma_yf"] == 0.25 for call in recorded_lc)
    np.testing.assert_array_equal(recorded_lc[0]["X_scales"], [1.0, 2.0, 3.0])
    assert result == [{"a": 1.0, "b": 2.0, "c": 3.0}] * 2


def test_zero_rows_call_nothing(recorded_lc, frame):
    assert explainer_with().explain(data=frame.iloc[:0], scoring_fn=saturating_model) == []
    assert recorded_lc == []


def test_missing_values_outside_the_working_columns_need_no_statistics(recorded_lc, frame):
    frame.loc[0, "pred"] = np.nan
    assert explainer_with().explain(data=frame, scoring_fn=saturating_model)[0] == {"a": 1.0, "b": 2.0, "c": 3.0}
    assert recorded_lc[0]["Xtest"].tolist() == [[0.0, 5.0, 5.0]]


def test_only_missing_cells_are_imputed_and_marked(recorded_lc, frame):
    frame["b"] = [5, 7]  # integers stay integers where nothing is missing
    frame.loc[1, "a"] = np.nan
    frame.loc[0, "y"] = np.nan
    given = frame.copy()
    result = explainer_with(STATS).explain(data=frame, scoring_fn=saturating_model)
    pd.testing.assert_frame_equal(frame, given)
    # Observed cells reach lc unchanged; a missing cell holds the posterior value of the one-component model.
    assert recorded_lc[0]["Xtest"].tolist() == [[0.0, 5.0, 5.0]]
    assert recorded_lc[1]["Xtest"][0, 1:].tolist() == [7.0, 0.1]
    assert np.isfinite(recorded_lc[1]["Xtest"][0, 0]) and np.isfinite(recorded_lc[0]["ytest"])
    assert recorded_lc[1]["ytest"] == frame.loc[1, "y"]
    assert np.isnan(result[1]["a"]) and result[1]["b"] == 2.0
    assert "y" not in result[0]


def test_imputed_value_follows_the_statistics(recorded_lc):
    # Standardised observed b = 1 (loading 0.5), c = y = 0 (loading 0, 0.2): t = 0.5 / (0.25 + 0.04 + 0.1), a = 1 * t.
    row = pd.DataFrame({"a": [np.nan], "b": [3.0], "c": [2.0], "y": [3.0], "pred": [0.0]})
    explainer_with(STATS).explain(data=row, scoring_fn=saturating_model)
    assert recorded_lc[0]["Xtest"][0, 0] == pytest.approx(0.5 / 0.39)


def test_flat_statistics_are_per_column_and_length_checked(recorded_lc, frame):
    frame.loc[0, "a"] = np.nan
    short = dict(STATS, mean=[0.0, 1.0])
    with pytest.raises(ValueError, match="lc_stats 'mean' holds 2 values"):
        explainer_with(short).explain(data=frame, scoring_fn=saturating_model)
    scalar = dict(STATS, mean=0, std=1)  # a mean of 0 is a mean
    explainer_with(scalar).explain(data=frame, scoring_fn=saturating_model)
    assert recorded_lc[0]["Xtest"][0, 1:].tolist() == [5.0, 5.0]


@pytest.mark.parametrize("stats, named", [
    (None, None),
    ({}, "['mean', 'std', 'w', 'mu']"),
    ({"mean": [0] * 4, "std": [1] * 4, "w": None, "mu": [0] * 4}, "['w']"),
])
def test_missing_statistics_are_named_after_the_info_record(caplog, frame, stats, named):
    caplog.set_level("INFO")
    frame.loc[1, "c"] = np.nan
    with pytest.raises(AttributeError) as caught:
        explainer_with(stats).explain(data=frame, scoring_fn=saturating_model)
    assert str(caught.value).startswith("lc_stats is a mandatory parameter when the input data contains NaNs.")
    assert (named is None) == ("Missing entries" not in str(caught.value))
    if named:
        assert str(caught.value).endswith(named)
    assert "Input data frame contains NaNs. Replacing the NaN values for computation." in caplog.text


@pytest.mark.parametrize("dropped, message", [
    (["b"], "feature column ['b']; it has ['a', 'c', 'y', 'pred']."),
    (["a", "c"], "feature columns ['a', 'c']; it has ['b', 'y', 'pred']."),
    (["y"], "label column ['y']; it has ['a', 'b', 'c', 'pred']."),
])
def test_missing_column_is_named_with_the_columns_there_are(frame, dropped, message):
    # The KeyError of selecting the column, in the configuration's words (not pandas' "['b'] not in index").
    with pytest.raises(KeyError) as raised:
        explainer_with().explain(data=frame.drop(columns=dropped), scoring_fn=saturating_model)
    assert str(raised.value) == "The data to explain lacks the configured " + message
    assert isinstance(raised.value, ValueError)


def test_failing_row_ends_the_call_and_names_the_row(frame):
    def failing(rows):
        if np.asarray(rows)[0, 1] < 0:
            raise RuntimeError("model down")
        return saturating_model(rows)

    with pytest.raises(RuntimeError, match="model down") as caught:
        explainer_with().explain(data=frame, scoring_fn=failing)
    assert caught.value.__notes__ == ["while attributing row 1 (index 1) of the data frame"]


def test_spark_like_frame_is_converted_once(frame):
    class SparkLike:
        calls = 0

        def toPandas(self):
            SparkLike.calls += 1
            return frame

    explainer = explainer_with()
    assert explainer.convert_to_pandas(frame) is frame
    assert len(explainer.explain(data=SparkLike(), scoring_fn=saturating_model)) == 2 and SparkLike.calls == 1
