"""The stand-ins beside the anomaly explainer: likelihood compensation and the Bayesian-PCA imputer."""
import numpy as np
import pytest
from anomaly_cases import saturating_model
from orvanta.metrics.explainability.entity.bpca_impute import impute_transfer
from orvanta.metrics.explainability.explainers.contrastive_anamoly.lc_lib import lc


def counted(model):
    calls = []

    def wrapped(rows):
        calls.append(np.array(rows))
        return model(rows)

    return wrapped, calls


def test_compensation_moves_the_feature_that_can_explain_the_target():
    x = np.array([[0.0, 5.0, 5.0]])
    model, calls = counted(saturating_model)
    delta, info = lc(Xtest=x, ytest=saturating_model(x)[0] + 0.5, predict_proba=model, X_scales=[1.0, 1.0, 1.0],
                     sigma_yf=0.1)
    assert delta.shape == (3,) and delta[0] > 0.3 and np.all(np.abs(delta[1:]) < 1e-3)
    assert info["n_iter"] == len(calls) and all(rows.shape == (7, 3) for rows in calls)
    assert calls[0][0].tolist() == [0.0, 5.0, 5.0]  # starts at the record itself


def test_compensation_is_deterministic_and_zero_for_a_fitting_record():
    x = np.array([[0.2, -0.1, 0.4]])
    first = lc(Xtest=x, ytest=saturating_model(x)[0], predict_proba=saturating_model, X_scales=1, sigma_yf=1)
    second = lc(Xtest=x, ytest=saturating_model(x)[0], predict_proba=saturating_model, X_scales=1, sigma_yf=1)
    np.testing.assert_array_equal(first[0], [0.0, 0.0, 0.0])
    assert first[1] == second[1]


def test_scales_weigh_the_features():
    # A linear model with equal slopes: the feature with the larger scale is the cheaper one to move.
    x = np.zeros((1, 2))
    delta, _ = lc(Xtest=x, ytest=1.0, predict_proba=lambda r: np.asarray(r).sum(1), X_scales=[1.0, 4.0],
                  sigma_yf=0.1)
    assert abs(delta[1]) > abs(delta[0])


@pytest.mark.parametrize("answer", ["tuple", "pair list"])
def test_predictions_may_be_the_first_item_of_a_pair(answer):
    def model(rows):
        p = saturating_model(rows)
        return (p, p > 0) if answer == "tuple" else [p, "ignored"]

    delta, _ = lc(Xtest=[[0.0, 5.0, 5.0]], ytest=2.5, predict_proba=model, X_scales=[1, 1, 1], sigma_yf=0.1)
    assert delta[0] > 0.3


@pytest.mark.parametrize("kwargs, message", [
    ({"sigma_yf": 0}, "sigma_yf must be a positive finite number"),
    ({"sigma_yf": -1.0}, "sigma_yf must be a positive"),
    ({"sigma_yf": "1"}, "sigma_yf must be a positive"),
    ({"X_scales": [1, 1]}, "X_scales must hold one scale or one per feature"),
    ({"X_scales": [1, 0, 1]}, "finite and non-zero"),
    ({"Xtest": [[0.0, np.nan, 1.0]]}, "Xtest holds a missing"),
    ({"Xtest": np.zeros((2, 3))}, "Xtest must be one record"),
    ({"ytest": [1.0, 2.0]}, "ytest must be one finite number"),
    ({"predict_proba": lambda r: np.zeros(3)}, "returned 3 predictions for 7 rows"),
    ({"predict_proba": lambda r: np.full(7, np.nan)}, "missing or non-finite prediction"),
])
def test_compensation_refusals(kwargs, message):
    call = dict(Xtest=[[0.0, 5.0, 5.0]], ytest=2.5, predict_proba=saturating_model, X_scales=[1, 1, 1], sigma_yf=0.1)
    call.update(kwargs)
    with pytest.raises(ValueError, match=message):
        lc(**call)


def test_imputer_fills_only_missing_cells_with_the_posterior_mean():
    rng = np.random.default_rng(1)
    W = rng.normal(size=(4, 2))
    mu = rng.normal(size=4)
    Z = rng.normal(size=(4, 5))
    Z[0, 1] = Z[2, 1] = Z[3, 4] = np.nan
    given = Z.copy()
    Zc, T = impute_transfer(Z, W, mu=mu)
    np.testing.assert_array_equal(Z, given)
    observed = ~np.isnan(given)
    np.testing.assert_array_equal(Zc[observed], given[observed])
    for j in (1, 4):
        o = observed[:, j]
        t = np.linalg.solve(W[o].T @ W[o] + 0.1 * np.eye(2), W[o].T @ (given[o, j] - mu[o]))
        np.testing.assert_allclose(T[:, j], t)
        np.testing.assert_allclose(Zc[~o, j], W[~o] @ t + mu[~o])


def test_imputer_record_with_nothing_observed_gets_the_mean():
    Zc, T = impute_transfer(np.full((2, 1), np.nan), [[1.0], [2.0]], mu=[0.5, -1.0])
    np.testing.assert_array_equal(Zc[:, 0], [0.5, -1.0])
    np.testing.assert_array_equal(T, [[0.0]])


@pytest.mark.parametrize("w, mu, message", [
    (None, [0.0], "w is required"),
    ([[1.0]], None, "mu is required"),
    ([[1.0], [1.0]], [0.0], "w has 2 rows, Z has 1"),
    ([[np.nan]], [0.0], "w holds a missing"),
    ([[1.0]], [0.0, 1.0], "mu holds 2 values"),
])
def test_imputer_refusals(w, mu, message):
    with pytest.raises(ValueError, match=message):
        impute_transfer(np.array([[np.nan, 1.0]]), w, mu=mu)
