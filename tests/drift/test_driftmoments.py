import re
import threading
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pytest
from orvanta.metrics.drift_v2.entity.statistics.interval import ContinuousStatisticsInterval
from orvanta.metrics.drift_v2.utils.constants import SignificantIntervalMode as Mode
from scipy.spatial.distance import jensenshannon
from scipy.stats import chi2
from statsmodels.stats.multitest import multipletests

from orvanta.metrics.drift_v2.utils import driftmoments as dm


def shares(values):
    return SimpleNamespace(normalized_values=np.asarray(values, dtype=float))


# ---- categorical -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "p, q",
    [
        ([0.5, 0.5], [0.5, 0.5]),
        ([0.2, 0.3, 0.5], [0.5, 0.3, 0.2]),
        ([1.0, 0.0], [0.0, 1.0]),
        ([0.1, 0.0, 0.9], [0.1, 0.0, 0.9]),
        ([0.25, 0.25, 0.25, 0.25], [0.7, 0.1, 0.1, 0.1]),
    ],
)
def test_jensen_shannon_matches_scipy_in_bits(p, q):
    contributions = dm.get_elementwise_contribution(shares(p), shares(q))
    assert contributions.dtype == np.float64 and len(contributions) == len(p)
    assert dm.get_jensen_shannon_distance(contributions) == pytest.approx(jensenshannon(p, q, base=2), abs=1e-12)


def test_contributions_of_disjoint_and_empty_categories():
    contributions = dm.get_elementwise_contribution(shares([0.6, 0.4, 0.0, 0.0]), shares([0.0, 0.0, 0.0, 1.0]))
    np.testing.assert_allclose(contributions, [0.3, 0.2, 0.0, 0.5], atol=1e-15)
    assert contributions[2] == 0.0
    assert dm.get_jensen_shannon_distance(contributions) == pytest.approx(1.0)
    empty = dm.get_elementwise_contribution(shares([]), shares([]))
    assert len(empty) == 0 and dm.get_jensen_shannon_distance(empty) == 0.0


def test_near_identical_shares_give_a_number_not_nan():
    p = np.full(1000, 1e-3)
    q = p.copy()
    q[0] += 1e-17
    assert dm.get_jensen_shannon_distance(np.array([1e-20, -2e-17])) == 0.0
    assert not np.isnan(dm.get_jensen_shannon_distance(dm.get_elementwise_contribution(shares(p), shares(q))))


@pytest.mark.parametrize(
    "p, q, message",
    [
        ([0.5, np.nan], [0.5, 0.5], "baseline shares"),
        ([0.5, 0.5], [1.5, -0.5], "production shares"),
        ([0.5, np.inf], [0.5, 0.5], "finite"),
        ([0.5, 0.5], [1.0], "length"),
        ([[0.5, 0.5]], [[0.5, 0.5]], "one-dimensional"),
    ],
)
def test_unusable_shares_are_refused(p, q, message):
    with pytest.raises(ValueError, match=message):
        dm.get_elementwise_contribution(shares(p), shares(q))


class Categories:
    def __init__(self, fields, counts):
        self.fields = fields
        total = sum(counts)
        self.normalized_values = np.array(counts) / total
        self.entries = [SimpleNamespace(value=c, normalized_value=c / total, statistical_buffer=object())
                        for c in counts]

    def get_element_by_index(self, i):
        return self.entries[i]


def test_category_table_carries_both_sides_and_the_baseline_buffer_sorted_descending():
    baseline = Categories(["a", "b", "c"], [50, 30, 20])
    production = Categories(["a", "b", "c"], [20, 30, 50])
    contributions = dm.get_elementwise_contribution(baseline, production)
    table = dm.get_significant_categories(baseline, production, contributions)
    assert [r.category for r in table][-1] == "b"  # unchanged share, no contribution
    record = {r.category: r for r in table}["a"]
    assert (record.baseline_count, record.baseline_percentage) == (50, 0.5)
    assert (record.production_count, record.production_percentage) == (20, 0.2)
    assert record.statistical_buffer is baseline.entries[0].statistical_buffer
    assert record.contribution_to_distance == contributions[0]


def test_records_that_compare_equal_keep_category_order():
    same = Categories(["x", "y", "z"], [1, 1, 1])
    table = dm.get_significant_categories(same, same, np.zeros(3))
    assert [r.category for r in table] == ["x", "y", "z"]


# ---- paired densities, overlap, total variation -------------------------------------------------------------------

class Column:
    """A continuous column record with a fixed density shape, bandwidth, count and bin width."""

    def __init__(self, low, high, density=lambda x: np.ones_like(x), bw=1.0, count=1000, bin_width=0.0,
                 is_integer=False):
        self.low, self.high, self.density = low, high, density
        self.kde = SimpleNamespace(bw=bw)
        self.count, self.bin_width, self.is_integer = count, bin_width, is_integer

    def get_combined_min(self, other):
        return min(self.low, other.low)

    def get_combined_max(self, other):
        return max(self.high, other.high)

    def compute_density_values(self, x):
        return self.density(np.asarray(x))


def test_paired_density_grid_follows_the_controls(controls):
    controls(continuous_density_samples=5)
    paired = dm.compute_paired_density(Column(0, 2), Column(1, 4, lambda x: 2 * x))
    assert list(paired) == ["x", "f1", "f2"]
    np.testing.assert_array_equal(paired["x"], [0.0, 1.0, 2.0, 3.0, 4.0])
    np.testing.assert_array_equal(paired["f2"], [0.0, 2.0, 4.0, 6.0, 8.0])


def test_paired_density_uses_default_controls_on_a_bare_thread():
    result = {}
    thread = threading.Thread(target=lambda: result.update(dm.compute_paired_density(Column(0, 1), Column(0, 1))))
    thread.start()
    thread.join()
    assert len(result["x"]) == 10000


@pytest.mark.parametrize("samples", [1, 0, -5, 2.5, "1", "a hundred", None])
def test_a_grid_without_a_step_is_refused(controls, samples):
    controls(continuous_density_samples=samples)
    with pytest.raises(ValueError, match="continuous_density_samples"):
        dm.compute_paired_density(Column(0, 1), Column(0, 1))


@pytest.mark.parametrize(
    "x, f1, f2, overlap, variation",
    [
        ([0, 1, 2, 3], [0.1, 0.4, 0.4, 0.1], [0.1, 0.4, 0.4, 0.1], 0.0, 0.0),  # equal
        ([0, 1, 2, 3], [0.5, 0.5, 0, 0], [0, 0, 0.5, 0.5], 1.0, 1.0),  # no shared mass
        ([0, 1, 2, 3], [0, 0, 0, 0], [0, 0, 0, 0], 0.0, 0.0),  # both empty: equal, no drift
        ([0, 0.5, 1.0], [1.0, 0.0, 0.0], [0.0, 1.0, 1.0], 1.0, 1.0),
        ([0, 1, 2], [0.2, 0.6, 0.2], [0.4, 0.4, 0.2], 1 - 0.8, 0.4 / 2.0),
        ([5, 5, 5], [0.3, 0.3, 0.3], [0.6, 0.6, 0.6], 0.0, 0.0),  # one value on both sides: no drift
    ],
)
def test_overlap_and_total_variation(x, f1, f2, overlap, variation):
    paired = {"x": np.array(x, float), "f1": np.array(f1, float), "f2": np.array(f2, float)}
    assert dm.get_overlap_coefficient(paired) == pytest.approx(overlap, abs=1e-12)
    assert dm.get_total_variation(paired) == pytest.approx(variation, abs=1e-12)


def test_reducers_agree_with_numpy_on_random_densities():
    rng = np.random.RandomState(3)
    x = np.linspace(-1, 1, 1001)
    f1, f2 = rng.rand(1001), rng.rand(1001)
    paired = {"x": x, "f1": f1, "f2": f2}
    assert dm.get_overlap_coefficient(paired) == pytest.approx(1 - np.sum(np.minimum(f1, f2) * (x[1] - x[0])), rel=1e-12)
    assert dm.get_total_variation(paired) == pytest.approx(np.sum(np.abs(f1 - f2)) / (f1.sum() + f2.sum()), rel=1e-12)


def test_a_nan_density_gives_nan():
    paired = {"x": np.arange(3.0), "f1": np.array([0.2, np.nan, 0.2]), "f2": np.array([0.2, np.nan, 0.2])}
    assert np.isnan(dm.get_overlap_coefficient(paired)) and np.isnan(dm.get_total_variation(paired))


@pytest.mark.parametrize(
    "paired, error",
    [
        (OrderedDict(x=[0, 1], f1=[1, 0], f2=[0, 1]), TypeError),
        (None, TypeError),
        ({"x": [0, 1], "f1": [1, 0]}, KeyError),
        ({"x": [0], "f1": [1.0], "f2": [0.5]}, IndexError),
        ({"x": [0, 1, 2], "f1": [1, 0, 0], "f2": [0, 1]}, ValueError),
    ],
)
def test_overlap_argument_errors(paired, error):
    with pytest.raises(error):
        dm.get_overlap_coefficient(paired)


def test_reducers_read_no_grid_when_densities_are_equal():
    assert dm.get_overlap_coefficient({"f1": [1.0, 2.0], "f2": [1.0, 2.0]}) == 0.0


# ---- significant intervals ----------------------------------------------------------------------------------------

def spikes(n, points, high=1.0, base=0.5):
    """Equal densities except at `points`, where the baseline is `high` and production 0: with many observations
    those points, and only those, are significant."""
    f1 = np.full(n, base)
    f2 = np.full(n, base)
    f1[list(points)] = high
    f2[list(points)] = 0.0
    return f1, f2


def intervals_of(f1, f2, x=None, baseline=None, production=None, mode=Mode.BOTH):
    x = np.arange(len(f1), dtype=float) if x is None else np.asarray(x, float)
    baseline = baseline or Column(0, 1, count=10**6)
    production = production or Column(0, 1, count=10**6)
    return dm.get_significant_intervals(baseline, production, {"x": x, "f1": f1, "f2": f2}, mode)


def bounds(records):
    return sorted((r.lower, r.upper) for r in records)


@pytest.mark.parametrize(
    "bin_width, expected",
    [
        (0.5, [(1.5, 3.5), (4.5, 5.5), (8.5, 9.5)]),
        (1.0, [(1.5, 3.5), (4.5, 5.5), (8.5, 9.5)]),  # equal to the step: threshold stays 1
        (2.5, [(1.5, 5.5), (8.5, 9.5)]),  # gaps of 1 and 2 join, 3 separates
    ],
)
def test_runs_of_significant_points_and_their_bounds(bin_width, expected):
    f1, f2 = spikes(12, [2, 3, 5, 9])
    assert bounds(intervals_of(f1, f2, production=Column(0, 1, count=10**6, bin_width=bin_width))) == expected


def test_a_joined_run_counts_the_area_of_its_inner_points():
    f1, f2 = spikes(12, [2, 3, 5, 9])
    records = intervals_of(f1, f2, production=Column(0, 1, count=10**6, bin_width=2.5))
    wide = next(r for r in records if r.lower == 1.5)
    assert wide.baseline_percentage == pytest.approx((1 + 1 + 0.5 + 1) / f1.sum())
    assert wide.production_percentage == pytest.approx(0.5 / f2.sum())


def test_runs_at_the_grid_ends_reach_half_a_step_beyond():
    f1, f2 = spikes(6, [0, 5])
    assert bounds(intervals_of(f1, f2, x=np.linspace(0, 1, 6))) == [(-0.1, 0.1), (0.9, 1.1)]


@pytest.mark.parametrize(
    "x, points, integer_valued, expected",
    [
        (np.linspace(2.4, 4.0, 17), range(0, 17), True, [(2.5, 4.5)]),  # 2.35 to 4.05
        (np.linspace(2.4, 4.0, 17), [0, 1, 2, 3, 4, 5, 16], True, [(3.5, 4.5)]),  # 2.35 to 2.95 is dropped
        (np.linspace(-0.3, 0.3, 7), [2, 3, 4], True, [(-0.5, 0.5)]),  # drift at 0 stays
        (np.linspace(-4.0, -3.0, 11), range(0, 11), True, [(-4.5, -2.5)]),  # negatives are not shifted
        (np.linspace(-0.3, 0.3, 7), [2, 3, 4], False, [(-0.15, 0.15)]),
    ],
)
def test_integer_columns_get_half_integer_bounds(x, points, integer_valued, expected):
    f1, f2 = spikes(len(x), points)
    records = intervals_of(f1, f2, x=x, baseline=Column(0, 1, count=10**6, is_integer=True),
                           production=Column(0, 1, count=10**6, is_integer=integer_valued))
    np.testing.assert_allclose(bounds(records), expected, atol=1e-12)


def test_a_run_over_the_whole_grid_holds_every_observation():
    f1 = np.array([0.0, 1.0, 2.0, 3.0])
    f2 = np.array([3.0, 2.0, 1.0, 0.5])
    records = intervals_of(f1, f2, baseline=Column(0, 1, count=4, bw=1e9), production=Column(0, 1, count=7, bw=1e9),
                           mode=Mode.P_GT_B)
    assert len(records) == 1
    assert (records[0].baseline_percentage, records[0].baseline_count) == (pytest.approx(1 / 6), 1)
    records = intervals_of(np.full(4, 1.0), np.full(4, 2.0), baseline=Column(0, 1, count=5),
                           production=Column(0, 1, count=7))
    assert [(r.baseline_percentage, r.baseline_count, r.production_count) for r in records] == [(1.0, 5, 7)]


def test_observations_round_half_to_even():
    # baseline shares 0.625 and 0.375 of a count of 4: 2.5 and 1.5 both round to 2
    f1 = np.array([0.625, 0.0, 0.375])
    f2 = np.zeros(3)
    records = intervals_of(f1, f2, baseline=Column(0, 1, count=4, bw=1e9), production=Column(0, 1, count=4, bw=1e9))
    assert sorted((r.baseline_percentage, r.baseline_count) for r in records) == [(0.375, 2), (0.625, 2)]


def test_a_density_without_area_gives_no_share_and_no_observations():
    f1, f2 = np.zeros(5), np.array([0.0, 0.0, 5.0, 0.0, 0.0])
    [record] = intervals_of(f1, f2)
    assert (record.baseline_percentage, record.baseline_count) == (0.0, 0)
    assert (record.production_percentage, record.production_count) == (1.0, 10**6)


def test_significance_follows_the_observations_not_the_grid_size():
    x = np.linspace(0, 1, 50)
    f1 = 1 + 0.1 * np.sin(6 * x)
    f2 = 1 - 0.1 * np.sin(6 * x)
    few = intervals_of(f1, f2, x=x, baseline=Column(0, 1, count=20), production=Column(0, 1, count=20))
    many = intervals_of(f1, f2, x=x, baseline=Column(0, 1, count=10**5), production=Column(0, 1, count=10**5))
    assert few == [] and len(many) == 2


def reference_rejections(f1, f2, n1, h1, n2, h2, alpha):
    variance = (f1 / (n1 * h1) + f2 / (n2 * h2)) * (4 * np.pi) ** -0.5
    usable = variance > 0
    p = chi2.sf((f1 - f2)[usable] ** 2 / variance[usable], df=1)
    rejected = np.zeros(len(f1), dtype=bool)
    rejected[np.flatnonzero(usable)] = multipletests(p, alpha=alpha, method="simes-hochberg")[0]
    return rejected


@pytest.mark.parametrize("seed, alpha", [(0, 0.05), (1, 0.2), (2, 0.01), (3, 0.0)])
def test_pointwise_test_matches_scipy_and_statsmodels(controls, seed, alpha):
    controls(continuous_interval_alpha=alpha)
    rng = np.random.RandomState(seed)
    n = 400
    f1 = rng.gamma(2.0, size=n)
    f2 = f1 * np.exp(rng.normal(0, 0.3, size=n))
    f1[::37] = 0.0
    f2[::37] = 0.0  # unusable points
    f1[5] = 50.0  # a p-value that underflows to 0 still counts as a hypothesis
    baseline, production = Column(0, 1, count=300, bw=0.05), Column(0, 1, count=500, bw=0.08)
    rejected = reference_rejections(f1, f2, 300, 0.05, 500, 0.08, alpha)
    for mode, direction in [(Mode.B_GT_P, f1 > f2), (Mode.P_GT_B, f1 < f2)]:
        flags = np.zeros(n, dtype=bool)
        for record in intervals_of(f1, f2, baseline=baseline, production=production, mode=mode):
            flags[int(np.ceil(record.lower)):int(np.floor(record.upper)) + 1] = True
        np.testing.assert_array_equal(flags, rejected & direction)


@pytest.mark.parametrize("alpha", [float("nan"), "nan", "five percent", "1.5", -0.1, 1.5, None, True])
def test_an_interval_alpha_that_is_no_level_is_refused(controls, alpha):
    controls(continuous_interval_alpha=alpha)
    f1 = np.linspace(0.1, 2.0, 50)
    with pytest.raises(ValueError, match=rf"^The drift control 'continuous_interval_alpha' must be a number from 0 to "
                                         rf"1, got {re.escape(repr(alpha))}$"):
        intervals_of(f1, f1[::-1], baseline=Column(0, 1), production=Column(0, 1))


def test_both_directions_and_their_order():
    f1 = np.array([0.5, 1.0, 0.5, 0.0, 0.5])
    f2 = np.array([0.5, 0.0, 0.5, 1.0, 0.5])
    both = intervals_of(f1, f2)
    assert bounds(both) == [(0.5, 1.5), (2.5, 3.5)]
    assert bounds(intervals_of(f1, f2, mode=Mode.B_GT_P)) == [(0.5, 1.5)]
    assert bounds(intervals_of(f1, f2, mode=Mode.P_GT_B)) == [(2.5, 3.5)]
    assert [r.lower for r in both] == [0.5, 2.5]  # equal weight: baseline-greater first


def test_equal_densities_read_nothing_else():
    same = np.array([0.1, np.inf])
    assert dm.get_significant_intervals(None, None, {"f1": same, "f2": same}, "not a mode") == []
    result = []
    thread = threading.Thread(target=lambda: result.append(intervals_of(*spikes(5, [2]))))
    thread.start()
    thread.join()
    assert bounds(result[0]) == [(1.5, 2.5)]  # a thread without controls tests at the default level


def test_invalid_mode_and_argument_errors():
    f1, f2 = spikes(5, [2])
    with pytest.raises(ValueError, match="^Invalid mode given to find significant intervals: sideways$"):
        intervals_of(f1, f2, mode="sideways")
    with pytest.raises(TypeError):
        dm.get_significant_intervals(Column(0, 1), Column(0, 1), OrderedDict(x=[0, 1], f1=f1, f2=f2))
    with pytest.raises(KeyError):
        dm.get_significant_intervals(Column(0, 1), Column(0, 1), {"f1": f1, "f2": f2})
    with pytest.raises(ValueError, match="length"):
        dm.get_significant_intervals(Column(0, 1), Column(0, 1), {"x": [0, 1], "f1": f1, "f2": f2})


def test_convert_to_interval_object_reads_a_table_row():
    row = SimpleNamespace(lower=1.5, upper=2.5, baseline_observations=3, baseline_percentage=0.3,
                          production_observations=7, production_percentage=0.7)
    record = dm.convert_to_interval_object(row)
    assert isinstance(record, ContinuousStatisticsInterval)
    assert (record.lower, record.upper, record.baseline_count, record.production_percentage) == (1.5, 2.5, 3, 0.7)
