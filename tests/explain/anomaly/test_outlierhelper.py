"""Anomaly utilities: scores, input checks, kernel weights, uncertainty, categorical conversion and the chart."""
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from orvanta.metrics.explainability.explainers.contrastive_anamoly import outlierhelper as oh

HALF_LOG_2PI = 0.9189385332046727


def linear(X):
    return np.asarray(X, dtype=float) @ np.array([1.0, -2.0])


def reference_weights(X, Y, kernel, eta=1.0, dof=3.0, zero=False):
    """The weights written out with NumPy: distances by the norm expansion, kernel, zero diagonal, row sums."""
    D2 = -2.0 * X @ Y.T + (X ** 2).sum(1)[:, None] + (Y ** 2).sum(1)[None, :]
    G = {"t": lambda D: (1 + D / (eta ** 2 * dof)) ** (-0.5 * (dof + 1)),
         "gauss": lambda D: np.exp(-0.5 * D / (eta * eta)),
         "uniform": lambda D: np.ones_like(D)}[kernel](D2)
    if zero:
        G[np.arange(len(X)), np.arange(len(X))] = 0.0
    return G / G.sum(1, keepdims=True)


@pytest.fixture
def records():
    rng = np.random.default_rng(3)
    return rng.normal(size=(9, 2)), rng.normal(size=(6, 2))


def test_anomaly_score_is_the_gaussian_negative_log_likelihood():
    X = np.array([[1.0, 0.0], [0.0, 1.0], [2.0, 1.0]])
    y = linear(X) + np.array([0.0, 1.0, -2.0])
    np.testing.assert_allclose(oh.anomaly_score(X, y, linear), HALF_LOG_2PI + 0.5 * np.array([0.0, 1.0, 4.0]))
    np.testing.assert_allclose(oh.anomaly_score(X, y, linear, sigma_yf=2.0),
                               HALF_LOG_2PI + np.log(2.0) + np.array([0.0, 1.0, 4.0]) / 8)


@pytest.mark.parametrize("column_targets", [False, True])
def test_anomaly_score_sigma_from_training_residuals(column_targets):
    X = np.array([[1.0, 0.0], [0.0, 1.0], [2.0, 1.0], [1.0, 1.0]])
    residuals = np.array([1.0, -1.0, 1.0, -1.0])
    ytrain = linear(X) + residuals
    column = (lambda v: v.reshape(-1, 1)) if column_targets else (lambda v: v)

    def model(A):
        return column(linear(A))

    scores = oh.anomaly_score(X, column(ytrain), model, sigma_yf=99, Xtrain=X, ytrain=column(ytrain))
    np.testing.assert_allclose(scores, HALF_LOG_2PI + 0.5, atol=1e-12)  # sigma = 1, every residual 1
    only_one = oh.anomaly_score(X, ytrain, linear, sigma_yf=1, Xtrain=X)
    np.testing.assert_allclose(only_one, HALF_LOG_2PI + 0.5)


@pytest.mark.parametrize("args, error, message", [
    (([[1.0]], np.ones((2, 1)), np.ones(2)), TypeError, "Xtest must be a 2D ndarray"),
    ((np.ones(3), np.ones((2, 1)), np.ones(2)), TypeError, "Xtest must be a 2D ndarray"),
    ((np.ones((1, 1)), np.ones(2), np.ones(2)), TypeError, "Xtrain must be a 2D ndarray"),
    ((np.ones((1, 1)), np.ones((2, 1)), np.ones((2, 1))), TypeError, "ytrain must be a 1D ndarray"),
    ((np.ones((1, 1)), np.ones((2, 1)), np.ones(3)), ValueError, r"len\(ytrain\) must be Xtrain.shape\[0\]"),
    ((np.ones((1, 2)), np.ones((2, 1)), np.ones(2)), ValueError, r"Xtest.shape\[1\] must be Xtrain.shape\[1\]"),
    (([[1.0]], np.ones((2, 1)), np.ones(3)), TypeError, "Xtest must be"),  # the first failing check decides
])
def test_uncertainty_input_checks(args, error, message):
    with pytest.raises(error, match=message):
        oh.verify_input_quantify_uncertainty(*args)


def test_uncertainty_input_checks_pass():
    assert oh.verify_input_quantify_uncertainty(np.ones((0, 2)), np.ones((3, 2)), np.ones(3)) is None


@pytest.mark.parametrize("kernel", ["t", "gauss", "uniform"])
@pytest.mark.parametrize("eta, dof", [(1, 3), (0.7, 5.0)])
def test_two_set_weights_match_the_numpy_form(records, kernel, eta, dof):
    X, Y = records
    W = oh.normalized_similarity_weight(X, Y, eta=eta, kernel=kernel, deg_freedom=dof)
    np.testing.assert_allclose(W, reference_weights(X, Y, kernel, eta, dof), rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(W.sum(1), 1.0)


@pytest.mark.parametrize("kernel", ["t", "gauss", "uniform"])
def test_one_set_weights_zero_the_diagonal(records, kernel):
    X, _ = records
    W = oh.normalized_similarity_weight(X, kernel=kernel)
    np.testing.assert_allclose(W, reference_weights(X, X, kernel, zero=True), rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(W, oh.normalized_similarity_weight(X, X.copy(), kernel=kernel), rtol=1e-12)
    kept = oh.normalized_similarity_weight_one(X, 1, kernel, 3, False)
    np.testing.assert_allclose(kept, reference_weights(X, X, kernel), rtol=1e-10, atol=1e-14)


@pytest.mark.parametrize("change", ["one element", "one row more"])
def test_self_weights_only_for_an_identical_reference(records, change):
    X, _ = records
    Y = X.copy()
    if change == "one element":
        Y[2, 1] += 1e-9
    else:
        Y = np.vstack([Y, Y[:1]])
    W = oh.normalized_similarity_weight_two(X, Y)
    assert np.all(np.diag(W[:, :len(X)]) > 0)


def test_uniform_weights():
    X = np.arange(8.0).reshape(4, 2)
    np.testing.assert_allclose(oh.normalized_similarity_weight(X, kernel="uniform"), (1 - np.eye(4)) / 3)
    np.testing.assert_allclose(oh.normalized_similarity_weight(X, kernel="uniform", zero_diagonal=False), 0.25)


def test_gauss_weights_far_from_every_reference_stay_defined():
    X = np.array([[1000.0, 0.0], [0.0, 0.0]])
    Y = np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]])
    W = oh.normalized_similarity_weight(X, Y, kernel="gauss")
    assert np.all(np.isfinite(W))
    # Relative to the nearest reference (D = 994009 vs 998001 and 1000000): all weight on the nearest.
    np.testing.assert_allclose(W[0], [0.0, 0.0, 1.0], atol=1e-300)
    np.testing.assert_allclose(W[1], reference_weights(X[1:], Y, "gauss")[0])


def test_missing_values_spread_as_nan():
    X = np.array([[0.0, 1.0], [np.nan, 0.0], [1.0, 1.0]])
    Y = np.array([[0.0, 0.0], [1.0, 0.0]])
    W = oh.normalized_similarity_weight(X, Y)
    assert np.isnan(W[1]).all() and np.isfinite(W[[0, 2]]).all()
    assert np.isnan(oh.normalized_similarity_weight(X)).all()  # a reference row with NaN reaches every row sum


@pytest.mark.parametrize("zero, expected", [(True, np.nan), (False, 1.0)])
def test_single_record(zero, expected):
    np.testing.assert_array_equal(oh.normalized_similarity_weight_one(np.ones((1, 2)), zero_diagonal=zero), [[expected]])


@pytest.mark.parametrize("call, error, message", [
    (lambda X: oh.normalized_similarity_weight(X, kernel="gaussian"), ValueError, "gaussian: undefined"),
    (lambda X: oh.normalized_similarity_weight(X, X, kernel=None), ValueError, "None: undefined"),
    (lambda X: oh.normalized_similarity_weight(X, np.ones((2, 3)), kernel="nope"), ValueError, "columns"),
    (lambda X: oh.normalized_similarity_weight_one(X[0]), ValueError, "not enough values to unpack"),
    (lambda X: oh.normalized_similarity_weight(X, eta="wide"), TypeError, "eta must be a number"),
])
def test_weight_refusals(records, call, error, message):
    with pytest.raises(error, match=message):
        call(records[0])


def test_inputs_stay_unchanged(records):
    X, Y = records
    X0, Y0 = X.copy(), Y.copy()
    oh.normalized_similarity_weight(X, Y, kernel="gauss")
    oh.quantify_uncertainty(linear, X, Y, linear(Y))
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(Y, Y0)


@pytest.mark.parametrize("kernel", ["t", "gauss"])
@pytest.mark.parametrize("same", [False, True])
def test_uncertainty_matches_the_weighted_residuals(records, kernel, same):
    X, Y = records
    Xtest = Y if same else X
    ytrain = linear(Y) + np.linspace(-1, 1, len(Y))
    sig = oh.quantify_uncertainty(linear, Xtest, Y, ytrain, kernel=kernel, bb0=0.2, bb1=1)
    W = reference_weights(Xtest, Y, kernel, zero=same)
    # a0 = 1 + bb1 / 2 = 1.5, a - 1 = 1; b = bb0 + (1 + bb1) / 2 * W r^2.
    expected = np.sqrt((0.2 + 0.5 * 2 * W @ (ytrain - linear(Y)) ** 2) / 1.0)
    np.testing.assert_allclose(sig, expected, rtol=1e-10)


@pytest.mark.parametrize("a0, expected", [
    ("auto", np.sqrt(0.2)),
    (3, np.sqrt(0.1 / 2.5)),
    (0.5, np.inf),
    (0, np.nan),
])
def test_uncertainty_prior(records, a0, expected):
    X, Y = records
    sig = oh.quantify_uncertainty(linear, X[:1], Y, linear(Y), a0=a0)
    assert sig.shape == (1,)
    np.testing.assert_allclose(sig, [expected])


def test_uncertainty_uniform_is_the_mean_squared_residual(records):
    X, Y = records
    ytrain = linear(Y) + 1.0
    np.testing.assert_allclose(oh.quantify_uncertainty(linear, X, Y, ytrain, kernel="uniform"), np.sqrt(1.2))


def test_uncertainty_refusals_come_before_the_model(records):
    X, Y = records
    calls = []

    def model(A):
        calls.append(A)
        return linear(A)

    with pytest.raises(ValueError, match="x: undefined"):
        oh.quantify_uncertainty(model, X, Y, linear(Y), kernel="x")
    with pytest.raises(TypeError):
        oh.quantify_uncertainty(model, X, Y, linear(Y), a0="Auto")
    assert calls == []
    with pytest.raises(ValueError, match="returned 2 predictions for 6 training records"):
        oh.quantify_uncertainty(lambda A: np.ones(2), X, Y, linear(Y))


def test_uncertainty_accepts_column_predictions(records):
    X, Y = records
    flat = oh.quantify_uncertainty(linear, X, Y, linear(Y) + 0.5)
    column = oh.quantify_uncertainty(lambda A: linear(A).reshape(-1, 1), X, Y, linear(Y) + 0.5)
    np.testing.assert_allclose(flat, column)


def test_categorical_conversion():
    frame = pd.DataFrame({"a": np.arange(10.0), "t": ["x", "y"] * 5, "b": [True, False] * 5,
                          "n": ["1", "2", "3", "4", None] * 2, "c": ["p", "q"] * 4 + [None, "p"]})
    given = frame.copy()
    out = oh.convert_nonnumerical_categoricals(frame)
    pd.testing.assert_frame_equal(frame, given)
    assert list(out.columns) == ["a", "b", "t_x", "t_y", "n", "c_p", "c_q"]
    assert out["t_x"].dtype == np.float64 and out["t_x"].tolist() == [1.0, 0.0] * 5
    assert out["n"].tolist()[:4] == [1, 2, 3, 4] and np.isnan(out["n"][4])
    assert np.isnan(out.loc[8, ["c_p", "c_q"]].astype(float)).all() and out.loc[9, "c_p"] == 1.0
    assert out["b"].tolist() == frame["b"].tolist()


@pytest.mark.parametrize("distinct, dropped", [(8, True), (7, True), (6, False)])
def test_categorical_cardinality_rule(distinct, dropped):
    values = [f"v{i % distinct}" for i in range(10)]
    frame = pd.DataFrame({"a": range(10), "b": range(10), "c": values})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = oh.convert_nonnumerical_categoricals(frame, dtype="int8")
    assert [str(w.message) for w in caught] == (["c dropped: cardinality too large"] if dropped else [])
    assert any(name.startswith("c_") for name in out.columns) != dropped
    if not dropped:
        assert out["c_v0"].dtype == np.int8


def test_categorical_conversion_of_arrays():
    out = oh.convert_nonnumerical_categoricals(np.arange(6).reshape(3, 2))
    assert list(out.columns) == [0, 1] and out.to_numpy().tolist() == [[0, 1], [2, 3], [4, 5]]
    with pytest.raises(AttributeError):
        oh.convert_nonnumerical_categoricals([[1, 2]])


def test_chart():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ts = np.arange(6.0)
    fig, ax = oh.plot_timeseries(ts, ts ** 2, xlim=(0, 5))
    assert [line.get_label() for line in ax.get_lines()] == ["acutual"] and ax.get_xlim() == (0.0, 5.0)
    assert ax.get_ylabel() == "y" and ax.get_title() == ""
    plt.close(fig)
    fig, ax = oh.plot_timeseries(ts, ts, ypred=ts + 1, band=np.ones(6), label_title="run")
    lines = ax.get_lines()
    assert [line.get_color() for line in lines] == ["black", "red"] and len(ax.collections) == 1
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["acutual", "prediction"]
    plt.close(fig)


@pytest.mark.parametrize("kwargs, message", [
    ({"band": np.ones(3)}, "band needs ypred"),
    ({"xlim": (1,)}, "xlim must hold two items"),
    ({"ylim": []}, "ylim must hold two items"),
])
def test_chart_refusals(kwargs, message):
    with pytest.raises(ValueError, match=message):
        oh.plot_timeseries(np.arange(3), np.arange(3), **kwargs)


def test_module_loads_without_numpy():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "from orvanta.metrics.explainability.explainers.contrastive_anamoly import outlierhelper as oh\n"
            "try:\n    oh.anomaly_score([[1]], [1], len)\nexcept ImportError:\n    print('import error')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "import error"
