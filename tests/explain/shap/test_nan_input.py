"""What NaN gives in SHAP runs: kernel SHAP keeps no error entry for a row, so a NaN in a row's features or in the
model's output comes back as NaN values, confined to the rows it touches, while the other rows keep the values of
a run without them. Tree SHAP sends a NaN feature down one branch of each tree and gives finite values."""
import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.constants import ProblemType
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer
from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer
from shapcases import FEATURES, classifier, config, frame, linear, regressor, run_configuration
from sklearn.ensemble import RandomForestRegressor

BACKGROUND = frame(20, 1)
# Row 1 is the one NaN touches; a lies far above every background row there (the background's a stays below 1.8).
ROWS = pd.DataFrame({"a": [0.5, 3.0, -0.5], "b": [0.0, 0.2, 0.3], "c": [0.1, 0.2, 0.3],
                     "prediction": ["p0", "p1", "p2"]})
METHODS = ["mean_abs", "max_abs", "mean_sq"]


def with_nan_feature(rows):
    rows = rows.copy()
    rows.loc[1, "b"] = np.nan
    return rows


def nan_where(scoring, condition):
    """The scoring function with its outputs NaN for the scored rows where condition(features) holds."""
    def scored(data, *meta):
        predictions, probabilities = scoring(data)
        mask = condition(data[FEATURES].to_numpy(dtype=float))
        if probabilities is None:
            return np.where(mask, np.nan, predictions), None
        return predictions, np.where(mask[:, None], np.nan, probabilities)
    return scored


def perturbations_of_row_1(x):
    # Row 1's own a mixed with a background b below -1: only perturbations of row 1, never a row as given.
    return (x[:, 0] > 2.5) & (x[:, 1] < -1.0)


def first_background_row(x):
    return np.isclose(x, BACKGROUND.to_numpy()[0]).all(axis=1)


def kernel(problem_type, scoring):
    shap = {"algorithm": "kernel", "background_data": BACKGROUND, "scoring_fn": scoring, "perturbations_count": 60,
            "aggregation_methods": METHODS, "class_labels": ["no", "yes"]}
    return ShapKernelExplainer(config(problem_type, shap, prediction_column="prediction"))


def nan_rows(response):
    return [k for k, record in enumerate(response["local_explanations"]) if np.isnan(record["shap_values"]).any()]


@pytest.mark.parametrize("problem_type, model", [(ProblemType.REGRESSION, regressor),
                                                 (ProblemType.BINARY, classifier)], ids=["regression", "binary"])
@pytest.mark.parametrize("make_rows, make_scoring, touched", [
    pytest.param(with_nan_feature, lambda model: model, [1], id="NaN feature of row 1"),
    pytest.param(lambda rows: rows, lambda model: nan_where(model, perturbations_of_row_1), [1],
                 id="model NaN for some perturbations of row 1"),
    pytest.param(lambda rows: rows, lambda model: nan_where(model, first_background_row), [0, 1, 2],
                 id="model NaN for one background row"),
    pytest.param(lambda rows: rows, lambda model: nan_where(model, lambda x: np.ones(len(x), dtype=bool)),
                 [0, 1, 2], id="model NaN for every input"),
])
def test_kernel_nan_stays_in_the_rows_it_touches(problem_type, model, make_rows, make_scoring, touched):
    rows = make_rows(ROWS)
    response = kernel(problem_type, make_scoring(model)).explain(data=rows)
    records = response["local_explanations"]
    assert len(records) == 3 and nan_rows(response) == touched
    for k in touched:
        # Every class's value of every feature, not only the NaN feature's.
        assert np.isnan(records[k]["shap_values"]).all()
        # The prediction is the recorded one: the model's output does not name it.
        assert records[k]["prediction"] == f"p{k}"
        np.testing.assert_array_equal(records[k]["feature_values"], rows[FEATURES].iloc[k])
    kept = [k for k in range(3) if k not in touched]
    if kept:
        alone = kernel(problem_type, make_scoring(model)).explain(data=rows.iloc[kept])
        assert [records[k]["shap_values"] for k in kept] == [r["shap_values"] for r in alone["local_explanations"]]
        assert records[0]["base_values"] == alone["local_explanations"][0]["base_values"]
    else:
        assert np.isnan(records[0]["base_values"]).all()
    # One NaN row makes every global importance NaN, whatever the method.
    importance = response["global_explanation"]["features_importance"]
    assert list(importance) == METHODS and all(np.isnan(importance[m]).all() for m in METHODS)
    assert response["global_explanation"]["total_records"] == 3


def test_kernel_nan_feature_under_a_feature_count_l1_reg_ends_the_call():
    explainer = kernel(ProblemType.REGRESSION, regressor)
    explainer.config.parameters["shap"]["l1_reg"] = "num_features(2)"
    with pytest.raises(ValueError, match="NaN"):
        explainer.explain(data=with_nan_feature(ROWS))


def test_kernel_nan_feature_through_the_group():
    run = run_configuration({"shap": {"algorithm": "kernel", "perturbations_count": 60}})
    clean = ROWS[FEATURES].iloc[[0, 2]]

    def shap_entry(rows):
        result = MetricManager().evaluate(None, run, rows, {}, None, scoring_fn=regressor, background_data=BACKGROUND)
        return result["metrics_result"]["explainability"]["shap"]

    entry = shap_entry(with_nan_feature(ROWS[FEATURES]))
    values = [record["shap_values"] for record in entry["local_explanations"]]
    assert np.isnan(values[1]).all() and "error" not in entry["local_explanations"][1]
    assert [values[0], values[2]] == [r["shap_values"] for r in shap_entry(clean)["local_explanations"]]


def test_tree_nan_feature_follows_the_missing_branch():
    train = frame(100, 3)
    model = RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0).fit(train, linear(train))
    rows = with_nan_feature(ROWS[FEATURES])
    shap = {"algorithm": "tree", "model": model, "background_data": BACKGROUND}
    records = ShapTreeExplainer(config(shap=shap)).explain(data=rows)["local_explanations"]
    predicted = model.predict(rows)
    for k, record in enumerate(records):
        assert np.isfinite(record["shap_values"]).all()
        assert record["base_values"][0] + sum(record["shap_values"][0]) == pytest.approx(predicted[k], abs=1e-6)
