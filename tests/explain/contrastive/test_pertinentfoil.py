import math

import numpy as np
import pytest
from contrastive_cases import LinearSoftmax
from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import Pertinentfoil

from orvanta.metrics.explainability.explainers.contrastive import pertinentfoil as pf

COLOURS = {"red": 5, "green": 3, "blue": 1}


def engine(model=None, base=(0.0, 0.0, 0.0), counts=None, sd=None, lb=None, ub=None, **kwargs):
    d = len(base)
    return Pertinentfoil(
        model=model, base_value=list(base), categorical_counts={} if counts is None else counts,
        sd=np.ones(d) if sd is None else sd, lb=np.full((1, d), -2.0) if lb is None else lb,
        ub=np.full((1, d), 2.0) if ub is None else ub, data_size=d, **kwargs)


# ---------------------------------------------------------------- coding

def test_coding_table_and_spread_of_the_codes():
    table = pf.categorical_to_real([0], {0: COLOURS})
    assert table == {0: {"red": 0.0, "green": 0.5, "blue": 1.0}}
    sd = np.array([7.0, 2.0])
    assert pf.compute_sd_counts(sd, [0], {0: COLOURS}, table) is sd
    assert sd[0] == pytest.approx(5 / 9, abs=1e-12) and sd[1] == 2.0


@pytest.mark.parametrize("code, category", [
    (0.3, "green"), (0.25, "red"), (0.75, "green"), (1.4, "blue"), (-0.2, "red"), (float("nan"), "red")])
def test_decoding_takes_the_nearest_code_first_among_equals(code, category):
    e = engine(base=("red", 1.0), counts={0: dict(COLOURS)}, sd=np.ones(2))
    assert e.convert_from_numeric(np.array([[code, 4.5]])) == [category, 4.5]


@pytest.mark.parametrize("counts, error", [
    ({0: {"a": 1, "b": 1}}, ZeroDivisionError),   # every category seen once: no code scale
    ({0: {}}, ValueError),                        # no category at all
    ({1: {"a": 2}}, KeyError),                    # base value of feature 1 is not a known category
])
def test_unusable_counts_fail_the_construction(counts, error):
    with pytest.raises(error):
        engine(base=("a", 0.0), counts=counts, sd=np.ones(2))


def test_get_arg_max_takes_the_lowest_index_among_equals():
    assert pf.get_arg_max(np.array([[0.2, 0.5, 0.3], [0.4, 0.4, 0.2]])) == [1, 0]


# ---------------------------------------------------------------- construction

def test_defaults_and_settings_as_numbers():
    e = engine(base=(1, 2, 3, 4), kappa=1, unknown="ignored")
    assert (e.max_iter, e.init_const, e.q, e.beta, e.lr, e.debug) == (50, 100, 50, 0.1, 0.01, True)
    assert e.mu == 0.25 and isinstance(e.kappa, float) and e.kappa == 1.0
    assert e.numeric_columns == [0, 1, 2, 3] and e.categorical_columns == []
    assert e.base_value.tolist() == [[1.0, 2.0, 3.0, 4.0]]


@pytest.mark.parametrize("kwargs, error", [
    ({"kappa": "1"}, TypeError), ({"beta": None}, TypeError), ({"lr": [0.1]}, TypeError)])
def test_settings_that_are_not_real_numbers_are_refused(kwargs, error):
    with pytest.raises(error):
        engine(**kwargs)


def test_zero_features_fail_with_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        Pertinentfoil(None, [], {}, np.ones(0), np.ones((1, 0)), np.ones((1, 0)), 0)


def test_the_callers_spreads_and_base_values_stay_as_given():
    sd = np.array([3, 2])  # integers: coding the spreads in place would truncate them
    base = ["green", 1]
    e = engine(base=base, counts={0: dict(COLOURS)}, sd=sd)
    assert sd.tolist() == [3, 2] and base == ["green", 1]
    assert e.sd[0] == pytest.approx(5 / 9) and e.sd[1] == 2.0


# ---------------------------------------------------------------- scoring, gradient, shrinkage, norm

def test_loss_of_both_searches():
    e = engine(base=(0.0, 0.0))
    probs = np.array([[0.7, 0.2, 0.1]])
    x = np.array([[1.0, 0.5]])
    pp = e.model_evaluation(x, probs, "pp", 0, 100, None)
    pn = e.model_evaluation(x, probs, "pn", 0, 100, np.zeros((1, 2)))
    assert pp[0] == pytest.approx(-100.0 + 1.25)
    assert pn[0] == pytest.approx(100 * math.log(0.7 / 0.2) + 1.25, rel=1e-6)
    assert probs.tolist() == [[0.7, 0.2, 0.1]]
    # A single class with probability 1 still gives a finite loss.
    assert np.isfinite(e.model_evaluation(x, np.array([[1.0]]), "pn", 0, 100, x)).all()


class FixedDraws:
    def __init__(self, *directions):
        self.directions = [np.array(d, dtype=float) for d in directions]

    def normal(self, m, sigma, size):
        assert (m, sigma) == (0, 10)
        return np.array(self.directions).reshape(size)


class FixedLosses(Pertinentfoil):
    """Replaces scoring by fixed losses: first the perturbed points, then the point itself."""

    def predict_points(self, data):
        return np.zeros((len(data), 2))

    def model_evaluation(self, x, x_probs, mode, target_label, const, orig_data):
        return np.array(self.losses.pop(0))


@pytest.mark.parametrize("directions, mu, losses, expected", [
    ([(3, 4)], 0.5, [[2.0], [1.0]], [2.4, 3.2]),
    ([(1, 0), (0, 1)], 0.25, [[3.0, 0.5], [1.0]], [8.0, -2.0]),
    ([(1, 2), (2, 1)], 0.5, [[1.0, 1.0], [1.0]], [0.0, 0.0]),
])
def test_gradient_estimate_from_loss_differences(directions, mu, losses, expected):
    e = FixedLosses(None, [0.0, 0.0], {}, np.ones(2), None, None, 2, q=len(directions))
    e.random_state = FixedDraws(*directions)
    e.losses = losses
    grad = e.gradient_estimation(mu=mu, x=np.zeros((1, 2)), d=2, mode="pp", target_label=0, const=100,
                                 orig_data=np.zeros((1, 2)))
    assert grad == pytest.approx(expected)


def test_gradient_estimate_agrees_with_numpy_and_makes_one_model_call():
    model = LinearSoftmax([[1.0, -1.0], [0.5, 0.2], [-0.3, 0.4]])
    e = engine(model, base=(0.1, -0.2, 0.3), q=7)
    x = np.array([[0.4, 0.1, -0.5]])
    row = np.array([[0.5, 0.0, -0.2]])
    grad = e.gradient_estimation(mu=e.mu, x=x, d=3, mode="pn", target_label=0, const=100, orig_data=row)
    assert len(model.calls) == 1 and model.calls[0].shape == (8, 3)

    rs = np.random.RandomState(5)
    u = np.array([v / np.linalg.norm(v) for v in (rs.normal(0, 10, 3) for _ in range(7))])
    points = np.vstack([x, x + e.mu * u])
    p = model.probabilities(points)
    other = np.where(np.arange(2) == 0, 0, p).max(axis=1)
    loss = 100 * np.maximum(np.log(p[:, 0] + 1e-10) - np.log(other + 1e-10), -1.0) + ((points - row) ** 2).sum(axis=1)
    expected = ((u * (loss[1:] - loss[0])[:, None]) / e.mu).sum(axis=0) * 3 / 7
    np.testing.assert_allclose(grad, expected, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("values, expected", [
    ([0.5, -0.5, 0.1, -0.02], [0.4, -0.4, 0.0, 0.0]),
    ([-0.1, 0.10000001, 0.0, 2.0], [0.0, 0.00000001, 0.0, 1.9]),
])
def test_shrinkage_is_a_soft_threshold(values, expected):
    e = engine(base=(1.0, 2.0, 3.0, 4.0))
    given = np.array([values])
    assert e.ISTA(given) == pytest.approx(np.array([expected]))
    assert given.tolist() == [values]


def test_shrinkage_keeps_nan():
    assert np.isnan(engine(base=(1.0,)).ISTA(np.array([[np.nan]]))[0, 0])


@pytest.mark.parametrize("x, expected", [
    (np.array([[3.0, -4.0]]), 5.4), (np.array([3.0, -4.0]), 5.7), (np.zeros((1, 2)), 0.0)])
def test_elasticnet_norm(x, expected):
    assert engine(base=(0.0, 0.0)).elasticnet_norm(x) == pytest.approx(expected)


def test_elasticnet_norm_refuses_three_dimensions():
    with pytest.raises(ValueError):
        engine(base=(0.0, 0.0)).elasticnet_norm(np.zeros((1, 1, 2)))


# ---------------------------------------------------------------- projection and importance

@pytest.mark.parametrize("mode, base, x, delta, expected", [
    ("pp", (0, 5, 2), (3, 1, 2), (4, 0, 7), (3, 1, 2)),
    ("pp", (0, 5, 2), (3, 1, 2), (-1, 3, 2), (0, 3, 2)),
    ("pn", (0, 5), (3, 1), (-2, 0.5), (0, 0)),
    ("pn", (0, 5), (3, 1), (9, -3), (7, -1)),
    ("pn", (5, 5), (-1, 1), (-3, 0), (1, 0)),   # a row value below its lower bound moves up to it
    ("other", (0, 5), (3, 1), (9, -3), (9, -3)),
])
def test_projection_changes_the_given_array(mode, base, x, delta, expected):
    e = engine(base=base, lb=np.zeros((1, len(base))), ub=np.full((1, len(base)), 10.0))
    given = np.array([delta], dtype=float)
    row = np.array([x], dtype=float)
    assert e.projection_operator(row, given, mode) is given
    assert given.tolist() == [list(map(float, expected))]
    assert row.tolist() == [list(map(float, x))]


@pytest.mark.parametrize("x, ref, sd, importances, ranks", [
    ((3, 1, 5), (1, 1, 1), (2, 1, 0), [1.0, 0.0, 0.0], [1, 2, 2]),
    ((2, 4), (0, 0), (1, 1), [2.0, 4.0], [2, 1]),
    ((1, 2), (1, 2), (1, 1), [0.0, 0.0], None),
    ((1, 9), (1, 2), (1, 0), [0.0, 0.0], None),
])
def test_feature_importance(x, ref, sd, importances, ranks):
    e = engine(base=(0.0,) * len(x), sd=np.array(sd, dtype=float))
    got, got_ranks = e.feature_importance(np.array([x], float), np.array([ref], float))
    assert got.tolist() == importances
    assert (got_ranks is None) if ranks is None else got_ranks.tolist() == ranks


# ---------------------------------------------------------------- searches

PP_KEYS = ["pp", "pp-feature-importance", "closest-point-to-pp-with-different-class", "different-class",
           "feature-imp-closest-point", "different-class-probability"]
PN_KEYS = ["pn", "pn-class", "pn-probability", "pn-feature-importance"]


@pytest.mark.parametrize("mode, keys", [("pp", PP_KEYS), ("pn", PN_KEYS), ("both", PP_KEYS + PN_KEYS)])
def test_modes_give_their_keys_and_101_model_calls_each(linear_model, mode, keys):
    row = np.array([1.0, 0.5, -0.5], dtype=object)
    result = engine(linear_model, debug=False).explain(test_data=row, mode=mode)
    assert list(result) == keys
    assert len(linear_model.calls) == (101 if mode != "both" else 201)
    assert row.tolist() == [1.0, 0.5, -0.5]


@pytest.mark.parametrize("mode", ["PP", "all", None])
def test_an_unknown_mode_fails_before_the_model_is_asked(linear_model, mode):
    with pytest.raises(ValueError, match="mode"):
        engine(linear_model).explain(np.array([1.0, 0.5, -0.5]), mode)
    assert linear_model.calls == []


def test_pertinent_positive_keeps_the_deciding_feature_and_drops_the_others(linear_model):
    base = (-0.5, 0.5, 0.5)  # the base value alone falls into the other class
    result = engine(linear_model, base=base, debug=False).explain(np.array([2.0, 0.7, 0.3]), "pp")
    pp = result["pp"]
    # Irrelevant features go back to their base values exactly; the deciding one keeps part of the row, which
    # still gives class 0 with a margin of at least kappa.
    assert pp[1] == 0.5 and pp[2] == 0.5
    assert -0.5 < pp[0] < 2.0
    p = linear_model.probabilities([pp])[0]
    assert math.log(p[0]) - math.log(p[1]) >= 1.0
    assert result["pp-feature-importance"] == pytest.approx([2.0 - pp[0], 0.2, 0.2])


def test_pertinent_negative_changes_the_class_and_reports_it(linear_model):
    result = engine(linear_model, base=(0.5, 0.0, 0.0), debug=False).explain(np.array([0.2, 0.5, -0.5]), "pn")
    pn = result["pn"]
    assert pn[0] < 0.2 and pn[1:] == [0.5, -0.5]
    p = linear_model.probabilities([pn])[0]
    assert result["pn-class"] == 1 and result["pn-probability"] == pytest.approx(p.max())
    assert result["pn-feature-importance"] == pytest.approx([0.2 - pn[0], 0.0, 0.0])


def test_a_row_of_zeros_can_get_a_pertinent_negative(linear_model):
    result = engine(linear_model, debug=False).explain(np.zeros(3), "pn")
    assert result["pn"] is not None and result["pn"][0] < 0 and result["pn-class"] == 1


def test_no_iterations_find_nothing_and_keep_the_row(linear_model):
    result = engine(linear_model, max_iter=0).explain(np.array([1.0, 0.5, -0.5]), "both")
    assert result["pp"] == [1.0, 0.5, -0.5] and result["pp-feature-importance"].tolist() == [0, 0, 0]
    assert all(result[k] is None for k in PP_KEYS[2:] + PN_KEYS)
    assert len(linear_model.calls) == 1


def test_fresh_engines_repeat_their_results_and_a_second_search_draws_on(linear_model):
    row = np.array([0.3, 0.5, -0.5], dtype=object)
    first = engine(linear_model, debug=False).explain(row, "both")
    second = engine(linear_model, debug=False).explain(row, "both")
    assert first["pp"] == second["pp"] and first["pn"] == second["pn"]
    again = engine(linear_model, debug=False)
    again.explain(row, "pp")
    state = again.random_state.get_state()[2]
    assert state != np.random.RandomState(5).get_state()[2]


class OtherClassRecorder(LinearSoftmax):
    """Class 1 whenever feature 0 is below 0.8 (so the positive's search meets it often)."""

    def probabilities(self, rows):
        x = np.asarray(rows, dtype=float)
        p1 = np.where(x[:, 0] < 0.8, 0.9, 0.05)
        return np.column_stack([1 - p1, p1])


def test_the_reported_other_class_point_is_the_one_nearest_the_positive():
    model = OtherClassRecorder(np.zeros((3, 2)))
    result = engine(model, base=(0.0, 0.0, 0.0), debug=False).explain(np.array([1.5, 1.0, 1.0]), "pp")
    pp = np.array(result["pp"], dtype=float)
    seen = [np.asarray(c[0], dtype=float) for c in model.calls[1:] if len(c) == 1]
    others = [c for c in seen if c[0] < 0.8]
    assert others, "the search should meet the other class"
    nearest = min(others, key=lambda c: ((c - pp) ** 2).sum())
    assert result["closest-point-to-pp-with-different-class"] == pytest.approx(nearest.tolist())
    assert result["different-class"] == 1 and result["different-class-probability"] == pytest.approx(0.9)


class CategoryModel:
    """Class 0 for category 'b' of feature 0, else class 1; feature 1 numeric and ignored."""

    def __init__(self):
        self.seen = set()

    def predict(self, rows):
        rows = np.asarray(rows, dtype=object)
        self.seen.update(rows[:, 0].tolist())
        p0 = np.array([0.95 if v == "b" else 0.05 for v in rows[:, 0]])
        p = np.column_stack([p0, 1 - p0])
        return p, p.argmax(axis=1)


def test_equal_counts_decode_to_the_rows_own_category():
    model = CategoryModel()
    counts = {0: {"a": 4, "b": 4, "c": 1}}
    result = engine(model, base=("a", 0.0), counts=counts, sd=np.ones(2), debug=False).explain(
        np.array(["b", 1.0], dtype=object), "both")
    assert "a" not in model.seen  # a and b share code 0.0; the row holds b
    assert result["pp"][0] == "b"


def test_a_missing_category_finds_its_registered_key():
    model = CategoryModel()
    counts = {0: {float("nan"): 3, "b": 2}}
    result = engine(model, base=("b", 0.0), counts=counts, sd=np.ones(2), debug=False, max_iter=2).explain(
        np.array([float("nan"), 1.0], dtype=object), "pp")
    assert math.isnan(result["pp"][0])


def test_progress_only_while_debugging(linear_model, capsys):
    row = np.array([1.0, 0.5, -0.5])
    quiet = engine(linear_model, debug=False, max_iter=3).explain(row, "pp")
    assert capsys.readouterr().err == ""
    loud = engine(linear_model, max_iter=3).explain(row, "pp")
    assert "3/3" in capsys.readouterr().err
    assert quiet["pp"] == loud["pp"]
