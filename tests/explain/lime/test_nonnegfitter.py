import numpy as np
import pytest
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor
from sklearn.linear_model import Ridge

NO_OPTIMUM = "Unable to find an optimal solution for local ridge model using CVXPY."


@pytest.fixture
def data():
    rng = np.random.RandomState(3)
    X = rng.normal(size=(60, 4))
    weights = rng.uniform(0.1, 2.0, size=60)
    return X, weights, rng


def test_fresh_instance_and_inert_score_predict():
    model = PositiveCoefficientsRegressor()
    assert (model.coef_, model.intercept_, model.score_, model.use_constraint) == ([], None, None, True)
    X = np.ones((2, 1))
    assert model.score(X, [1, 2]) is None and model.predict(X) is None
    assert model.fit(X, np.array([1.0, 2.0])) is None
    coef = model.coef_.copy()
    assert model.score(X, [1, 2], sample_weight=[1, 1]) is None and model.predict(X) is None
    np.testing.assert_array_equal(model.coef_, coef)


@pytest.mark.parametrize("y, weights, intercept", [
    ([1.0, 3.0], None, 2.0),
    ([1.0, 1.0], [1.0, 4.0], 1.0),   # the weights scale the whole residual, intercept included
    ([1.0, 3.0], [1.0, 3.0], 2.5),   # weighted mean
])
def test_intercept_is_the_weighted_mean_without_signal(y, weights, intercept):
    model = PositiveCoefficientsRegressor()
    model.fit(np.zeros((2, 3)), np.array(y), sample_weight=weights)
    np.testing.assert_allclose(model.coef_, 0.0, atol=1e-12)
    assert model.intercept_ == pytest.approx(intercept)


@pytest.mark.parametrize("use_constraint, coef, intercept", [(True, [0.0], -2.0), (False, [-2 / 3], -2 / 3)])
def test_one_feature_falling_line(use_constraint, coef, intercept):
    model = PositiveCoefficientsRegressor(use_constraint=use_constraint)
    model.fit(np.array([[1.0], [2.0], [3.0]]), np.array([-1.0, -2.0, -3.0]))
    np.testing.assert_allclose(model.coef_, coef, atol=1e-9)
    assert model.intercept_ == pytest.approx(intercept)


def test_unconstrained_fit_is_weighted_ridge(data):
    X, weights, rng = data
    y = X @ np.array([1.0, -0.5, 0.25, 2.0]) + 0.3 + rng.normal(scale=0.1, size=60)
    model = PositiveCoefficientsRegressor(use_constraint=False)
    model.fit(X, y, sample_weight=weights)
    reference = Ridge(alpha=1.0).fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(model.coef_, reference.coef_, rtol=1e-8)
    assert model.intercept_ == pytest.approx(reference.intercept_)


def test_constraint_binds_only_when_coefficients_sum_below_zero(data):
    X, weights, rng = data
    rising = X @ np.array([1.0, -0.5, 0.25, 0.5]) + rng.normal(scale=0.1, size=60)
    falling = -rising
    for y in (rising, falling):
        free = PositiveCoefficientsRegressor(use_constraint=False)
        free.fit(X, y, sample_weight=weights)
        bound = PositiveCoefficientsRegressor()
        bound.fit(X, y, sample_weight=weights)
        if np.sum(free.coef_) >= 0:
            np.testing.assert_allclose(bound.coef_, free.coef_)
        else:
            assert np.sum(bound.coef_) == pytest.approx(0.0, abs=1e-9)


def test_matches_the_cvxpy_statement_of_the_problem(data):
    cp = pytest.importorskip("cvxpy")
    X, weights, rng = data
    y = -(X @ np.array([1.0, 0.5, 0.25, 0.5])) + 1.0 + rng.normal(scale=0.1, size=60)
    model = PositiveCoefficientsRegressor()
    p, n, b = cp.Variable(4, nonneg=True), cp.Variable(4, nonneg=True), cp.Variable(1)
    problem = cp.Problem(cp.Minimize(model.objective_fn(X, y, p, n, b, sample_weight=weights)),
                         [cp.sum(p) >= cp.sum(n)])
    problem.solve()
    model.fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(model.coef_, p.value - n.value, atol=1e-4)
    assert model.intercept_ == pytest.approx(b.value[0], abs=1e-4)


def test_scalar_weight_equals_scaled_rows_and_fits_repeat(data):
    X, _, rng = data
    y = X @ np.array([0.5, 0.5, -1.0, 0.1])
    scalar = PositiveCoefficientsRegressor()
    scalar.fit(X, y, sample_weight=4)
    doubled = PositiveCoefficientsRegressor()
    doubled.fit(np.vstack([X] * 4), np.concatenate([y] * 4))
    np.testing.assert_allclose(scalar.coef_, doubled.coef_, rtol=1e-9)
    again = PositiveCoefficientsRegressor()
    again.fit(X, y, sample_weight=4)
    np.testing.assert_array_equal(scalar.coef_, again.coef_)


def test_fit_leaves_the_global_random_state_alone(data):
    X, weights, _ = data
    np.random.seed(123)
    expected = np.random.rand()
    np.random.seed(123)
    PositiveCoefficientsRegressor().fit(X, X[:, 0], sample_weight=weights)
    assert np.random.rand() == expected


@pytest.mark.parametrize("X, y, weights", [
    (np.array([[np.nan], [1.0]]), np.array([1.0, 2.0]), None),
    (np.array([[1.0], [2.0]]), np.array([1.0, np.inf]), None),
    (np.array([[1.0], [2.0]]), np.array([1.0, 2.0]), [1.0, -1.0]),
])
def test_no_optimum_raises_and_keeps_the_previous_fit(X, y, weights):
    model = PositiveCoefficientsRegressor()
    model.fit(np.array([[1.0], [2.0]]), np.array([1.0, 2.0]))
    coef, intercept = model.coef_.copy(), model.intercept_
    with pytest.raises(Exception) as caught:
        model.fit(X, y, sample_weight=weights)
    assert str(caught.value) == NO_OPTIMUM
    np.testing.assert_array_equal(model.coef_, coef)
    assert model.intercept_ == intercept


@pytest.mark.parametrize("X, y, weights", [
    (np.ones(3), np.ones(3), None), (np.ones((3, 1)), np.ones(2), None), (np.ones((3, 1)), np.ones(3), [1, 2])])
def test_mismatched_shapes_raise_value_error(X, y, weights):
    with pytest.raises(ValueError):
        PositiveCoefficientsRegressor().fit(X, y, sample_weight=weights)


def test_rescale_data_multiplies_rows_by_root_weights():
    X, y = PositiveCoefficientsRegressor()._rescale_data(np.ones((2, 2)), np.array([1.0, 1.0]), [1.0, 4.0])
    np.testing.assert_allclose(X, [[1, 1], [2, 2]])
    np.testing.assert_allclose(y, [1, 2])
