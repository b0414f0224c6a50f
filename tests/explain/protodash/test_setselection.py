"""The prototype selection against an independent NumPy/SciPy version of the same greedy method, its invariances
(thread count, column scale, constant columns, optimizer name) and its refusals."""
import numpy as np
import pytest
from orvanta.metrics.explainability.explainers.protodash.setselection import HeuristicSetSelection
from scipy.optimize import nnls


def reference(x, y, m):
    """Straightforward greedy selection: every kernel value from its definition, refit by NNLS on A = L L'."""
    varies = y.min(axis=0) != y.max(axis=0)
    p = max(int(varies.sum()), 1)
    sd = y[:, varies].std(axis=0)

    def kernel(a, b):
        return np.exp(-np.sum(((a[varies] - b[varies]) / sd) ** 2) / (2 * p))

    mu = np.array([np.mean([kernel(row, cand) for row in x]) for cand in y])
    picks, w = [], np.zeros(0)
    while len(picks) < min(m, len(y)):
        k = np.array([[kernel(cand, y[s]) for s in picks] for cand in y]).reshape(len(y), len(picks))
        gradient = mu - k @ w if picks else mu.copy()
        gradient[picks] = -np.inf
        j = int(np.argmax(gradient))
        if not gradient[j] > 1e-10 * mu.max():
            break
        picks.append(j)
        a = np.array([[kernel(y[r], y[c]) for c in picks] for r in picks])
        lower = np.linalg.cholesky(a)
        w, _ = nnls(lower.T, np.linalg.solve(lower, mu[picks]))
    return w, np.array(picks)


def blobs(n_candidates, n_rows, cols=4, seed=0):
    rng = np.random.RandomState(seed)
    centres = rng.normal(scale=3.0, size=(3, cols))
    y = centres[rng.randint(3, size=n_candidates)] + rng.normal(size=(n_candidates, cols))
    x = centres[rng.randint(3, size=n_rows)] + rng.normal(size=(n_rows, cols))
    return x, y


@pytest.mark.parametrize("n_candidates, n_rows, m, seed", [
    (1, 1, 5, 0),      # one candidate: it is the only prototype
    (6, 1, 10, 1),     # more prototypes asked for than candidates
    (30, 1, 4, 2),
    (40, 7, 6, 3),
    (60, 25, 12, 4),
])
def test_agrees_with_reference(n_candidates, n_rows, m, seed):
    x, y = blobs(n_candidates, n_rows, seed=seed)
    weights, picks, objective = HeuristicSetSelection(x, y, m=m, optimizer="osqp")
    expected_weights, expected_picks = reference(x, y, m)
    assert weights.dtype == np.float64 and picks.dtype == np.int64
    np.testing.assert_array_equal(picks, expected_picks)
    np.testing.assert_allclose(weights, expected_weights, rtol=0, atol=1e-10)
    assert len(picks) == len(set(picks.tolist())) <= min(m, n_candidates)
    assert len(objective) == len(picks)
    assert np.all(weights >= 0)
    # Each pick refits over a larger set, so the optimum can only go down.
    assert np.all(np.diff(objective) <= 1e-12)


def test_exact_match_is_the_only_prototype():
    # A candidate equal to the one row to explain reproduces its kernel mean exactly: no other pick helps.
    x, y = blobs(20, 1, seed=5)
    y[13] = x[0]
    weights, picks, _ = HeuristicSetSelection(x, y, m=5)
    assert picks.tolist() == [13]
    assert weights.tolist() == pytest.approx([1.0])


def test_ties_go_to_the_lowest_position():
    # Four candidates symmetric around the one row: equal kernel means, and after the first pick the two
    # perpendicular ones tie again.
    y = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]])
    for order in ([0, 1, 2, 3], [3, 2, 1, 0], [2, 0, 3, 1]):
        _, picks, _ = HeuristicSetSelection(np.zeros((1, 2)), y[order], m=4)
        first, opposite = picks[0], picks[1]
        assert first == 0
        # The candidate opposite the first is least like it, so it comes next; the last tie again takes the lower.
        assert (y[order][first] == -y[order][opposite]).all()
        assert list(picks[2:]) == sorted(set(range(4)) - {first, opposite})


def test_a_duplicate_of_a_pick_is_never_picked():
    x, y = blobs(12, 3, seed=6)
    y[9] = y[4]
    _, picks, _ = HeuristicSetSelection(x, y, m=12)
    assert 4 in picks and 9 not in picks


@pytest.mark.parametrize("n_candidates, n_rows, cols", [
    (2500, 40, 6),
    # Steps large enough that the threads take part whatever the machine: every kernel mean ...
    (20000, 400, 6),
    # ... and every pick's kernel column and gradient.
    (60000, 2, 20),
])
def test_same_result_for_any_thread_count_and_optimizer(n_candidates, n_rows, cols):
    # More than one block of candidates, so that several threads really share the work.
    x, y = blobs(n_candidates, n_rows, cols=cols, seed=7)
    first = HeuristicSetSelection(x, y, m=8, threads=1)
    for threads, optimizer in ((2, "osqp"), (3, "cvxpy"), (16, "anything")):
        other = HeuristicSetSelection(x, y, m=8, optimizer=optimizer, threads=threads)
        for a, b in zip(first, other):
            np.testing.assert_array_equal(a, b)


def test_column_scale_and_constant_columns_do_not_matter():
    x, y = blobs(50, 5, seed=8)
    base = HeuristicSetSelection(x, y, m=6)
    scaled = HeuristicSetSelection(x * [1000.0, 1.0, 0.001, 1.0], y * [1000.0, 1.0, 0.001, 1.0], m=6)
    # A label-like column, constant over the candidates (and different in the rows), is left out of the kernel.
    with_label = HeuristicSetSelection(np.column_stack([x, np.full(5, 9.0)]),
                                       np.column_stack([y, np.full(50, 1.0)]), m=6)
    for other in (scaled, with_label):
        np.testing.assert_array_equal(other[1], base[1])
        np.testing.assert_allclose(other[0], base[0], rtol=1e-9)


def test_inputs_are_not_changed_and_lists_are_accepted():
    x, y = blobs(15, 2, seed=9)
    x_before, y_before = x.copy(), y.copy()
    from_arrays = HeuristicSetSelection(x, y, m=3)
    from_lists = HeuristicSetSelection(x.tolist(), y.tolist(), m=np.int64(3))
    np.testing.assert_array_equal(x, x_before)
    np.testing.assert_array_equal(y, y_before)
    np.testing.assert_array_equal(from_arrays[1], from_lists[1])


GOOD_X, GOOD_Y = blobs(10, 2, seed=10)
WITH_NAN = GOOD_Y.copy()
WITH_NAN[3, 1] = np.nan
WITH_INF = GOOD_X.copy()
WITH_INF[1, 2] = np.inf


@pytest.mark.parametrize("x, y, m, message", [
    (GOOD_X, np.empty((0, 4)), 3, "no candidate rows"),
    (np.empty((0, 4)), GOOD_Y, 3, "no rows to explain"),
    (GOOD_X, GOOD_Y, 0, "m must be a positive whole number, got 0"),
    (GOOD_X, GOOD_Y, -2, "m must be a positive whole number"),
    (GOOD_X, GOOD_Y, 2.0, "m must be a positive whole number, got 2.0"),
    (GOOD_X, GOOD_Y, True, "m must be a positive whole number"),
    (GOOD_X, GOOD_Y, "3", "m must be a positive whole number"),
    (GOOD_X, GOOD_Y, None, "m must be a positive whole number"),
    (GOOD_X, WITH_NAN, 3, r"candidate rows hold a missing or non-finite value \(row 3, column 1\)"),
    (WITH_INF, GOOD_Y, 3, r"rows to explain hold a missing or non-finite value \(row 1, column 2\)"),
    (np.array([[1.0, None, 2.0, 3.0]]), GOOD_Y, 3, "missing or non-finite"),
    (np.array([["a", "b", "c", "d"]]), GOOD_Y, 3, "rows to explain must be numbers"),
    (GOOD_X[:, :3], GOOD_Y, 3, "have 3 columns but the candidate rows have 4"),
    (GOOD_X[0], GOOD_Y, 3, "two-dimensional"),
    (GOOD_X + 1e6, GOOD_Y, 3, "kernel means are all 0"),
])
def test_refusals(x, y, m, message):
    with pytest.raises(ValueError, match=message):
        HeuristicSetSelection(x, y, m=m, optimizer="osqp")


def test_threads_must_be_positive():
    with pytest.raises(ValueError, match="threads must be a positive whole number"):
        HeuristicSetSelection(GOOD_X, GOOD_Y, m=2, threads=0)
