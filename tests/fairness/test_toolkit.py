"""The fairness toolkit functions that the plug-ins call, on tables small enough to check by hand."""
import datetime as D
import itertools
import math
from decimal import Decimal as DEC

import numpy as np
import pytest
from fairloom.fairness.metrics import _kernels
from fairloom.fairness.metrics.mdscan.mdss.MDSS import MDSS
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.BerkJones import BerkJones
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli import Bernoulli
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Poisson import Poisson
from fairloom.fairness.metrics.metrics import smoothed_empirical_differential_fairness, statistical_parity_difference
from orvanta.metrics.fairness.metrics.group_fairness_metrics import performance_measures
from pyspark.sql import Row
from scipy.optimize import minimize_scalar

# group 0: 4 rows, 1 favourable; group 1: 4 rows, 3 favourable; weights double the last row of each group.
PARITY_ROWS = [(0, 1, 1.0), (0, 0, 1.0), (0, 0, 1.0), (0, 0, 2.0), (1, 1, 1.0), (1, 1, 1.0), (1, 1, 1.0), (1, 0, 2.0)]


@pytest.fixture(scope="module")
def parity_frame(spark):
    return spark.createDataFrame(PARITY_ROWS, "grp int, label int, w double")


@pytest.mark.parametrize(
    "weights, expected",
    [(None, 0.25 - 0.75), ("w", 1 / 5 - 3 / 5)],
)
def test_statistical_parity_difference(parity_frame, weights, expected):
    # Group values are strings while the column holds integers, as the plug-in passes them.
    value = statistical_parity_difference(parity_frame, ["grp"], "label", 1, [{"grp": "0"}], [{"grp": "1"}],
                                          sample_weights_name=weights)
    assert value == pytest.approx(expected, abs=1e-12)
    assert type(value) is float


def test_statistical_parity_difference_of_equal_rates_is_zero(spark):
    frame = spark.createDataFrame([(0, 1), (0, 0), (1, 1), (1, 0)], "grp int, label int")
    assert statistical_parity_difference(frame, ["grp"], "label", 1, [{"grp": 0}], [{"grp": 1}]) == 0.0


@pytest.mark.parametrize(
    "unprivileged, privileged, message",
    [
        ([{"grp": 5}], [{"grp": 1}], "unprivileged group has no rows"),
        ([{"grp": 0}], [], "privileged_groups must be a non-empty list"),
        ([{"nope": 0}], [{"grp": 1}], "not found in dataframe"),
    ],
)
def test_statistical_parity_difference_refuses_undefined_input(parity_frame, unprivileged, privileged, message):
    with pytest.raises(ValueError, match=message):
        statistical_parity_difference(parity_frame, ["grp"], "label", 1, unprivileged, privileged)


def test_smoothed_empirical_differential_fairness_two_groups(parity_frame):
    # Smoothed rates (1+1)/(4+2) = 1/3 and (3+1)/(4+2) = 2/3, for both outcomes: epsilon = log 2.
    assert smoothed_empirical_differential_fairness(parity_frame, ["grp"], "label", 1) == pytest.approx(math.log(2))


def test_smoothed_empirical_differential_fairness_intersections(spark):
    rows = [("a", "x", 1), ("a", "x", 1), ("a", "y", 0), ("b", "x", 0), ("b", "y", 1), ("b", "y", 0)]
    frame = spark.createDataFrame(rows, "s string, r string, label int")
    # Intersections: (a,x) 2/2, (a,y) 0/1, (b,x) 0/1, (b,y) 1/2. Concentration 0.5:
    # favourable (2.5/3, 0.5/2, 0.5/2, 1.5/3); unfavourable (0.5/3, 1.5/2, 1.5/2, 1.5/3).
    fav = np.log([2.5 / 3, 0.25, 0.25, 0.5])
    unf = np.log([0.5 / 3, 0.75, 0.75, 0.5])
    expected = max(fav.max() - fav.min(), unf.max() - unf.min())
    value = smoothed_empirical_differential_fairness(frame, ["s", "r"], "label", 1, concentration=0.5)
    assert value == pytest.approx(expected)
    # A single attribute merges the intersections: a 2/3, b 1/3 with concentration 1 gives log(3/5 / (2/5)).
    assert smoothed_empirical_differential_fairness(frame, ["s"], "label", 1) == pytest.approx(math.log(1.5))


def test_smoothed_empirical_differential_fairness_single_group_is_zero(spark):
    frame = spark.createDataFrame([("a", 1), ("a", 0)], "s string, label int")
    assert smoothed_empirical_differential_fairness(frame, ["s"], "label", 1) == 0.0


# Unprivileged (code 1): tp 2, fp 1, tn 3, fn 1.  Privileged (code -1): tp 1, fp 1, tn 1, fn 1.  Code 0 is ignored.
CONFUSION = {1: (2, 1, 3, 1), -1: (1, 1, 1, 1)}


def confusion_rows():
    rows = []
    for code, (tp, fp, tn, fn) in CONFUSION.items():
        rows += [(code, 1, 1)] * tp + [(code, 0, 1)] * fp + [(code, 0, 0)] * tn + [(code, 1, 0)] * fn
    return rows + [(0, 1, 0), (0, 0, 1)]


def test_performance_measures(spark):
    frame = spark.createDataFrame(confusion_rows(), "sex int, label int, pred int")
    result = performance_measures(frame, protected_attribute_names=["sex"], label_name="label", pred_name="pred",
                                  sample_weights_name=None, favorable_label=1, unfavorable_label=0,
                                  privileged_group=[{"sex": -1}], unprivileged_group=[{"sex": 1}])
    u_tpr, u_fpr, u_fnr, u_fdr, u_for, u_err = 2 / 3, 1 / 4, 1 / 3, 1 / 3, 1 / 4, 2 / 7
    p_tpr, p_fpr, p_fnr, p_fdr, p_for, p_err = 1 / 2, 1 / 2, 1 / 2, 1 / 2, 1 / 2, 1 / 2
    expected = {
        "average_odds_difference": 0.5 * ((u_fpr - p_fpr) + (u_tpr - p_tpr)),
        "average_abs_odds_difference": 0.5 * (abs(u_fpr - p_fpr) + abs(u_tpr - p_tpr)),
        "false_negative_rate_difference": u_fnr - p_fnr, "false_negative_rate_ratio": u_fnr / p_fnr,
        "false_positive_rate_difference": u_fpr - p_fpr, "false_positive_rate_ratio": u_fpr / p_fpr,
        "false_discovery_rate_difference": u_fdr - p_fdr, "false_discovery_rate_ratio": u_fdr / p_fdr,
        "false_omission_rate_difference": u_for - p_for, "false_omission_rate_ratio": u_for / p_for,
        "error_rate_difference": u_err - p_err, "error_rate_ratio": u_err / p_err,
    }
    assert list(result) == list(expected)
    for name, value in expected.items():
        assert result[name] == pytest.approx(value, abs=1e-12), name
        assert type(result[name]) is float


def test_performance_measures_undefined_rate_is_nan():
    # The privileged group has no false positives: its false-positive rate is 0, the ratio over it infinite;
    # the unprivileged group has no actual negatives: its false-positive rate is undefined.
    result = _kernels.performance_measures([2, 0, 0, 1], [1, 0, 2, 1])
    assert math.isnan(result["false_positive_rate_difference"])
    assert result["false_negative_rate_ratio"] == pytest.approx((1 / 3) / (1 / 2))
    result = _kernels.performance_measures([1, 1, 1, 1], [1, 0, 2, 1])
    assert result["false_positive_rate_ratio"] == math.inf


@pytest.mark.parametrize(
    "call",
    [
        lambda: _kernels.smoothed_edf(np.zeros(3), np.zeros(2)),
        lambda: _kernels.smoothed_edf(np.zeros((2, 2)), np.zeros((2, 2))),
        lambda: _kernels.smoothed_edf(np.array([1.0]), np.array([2.0])),
        lambda: _kernels.smoothed_edf(np.array([1.0]), np.array([1.0]), -1.0),
        lambda: _kernels.performance_measures([1, 2, 3], [1, 2, 3, 4]),
    ],
)
def test_kernels_refuse_bad_arrays(call):
    with pytest.raises(ValueError):
        call()


# ---------------------------------------------------------------------------------------------------------------
# Subset scan

def reference_llr(kind, observed, count, expectation, positive, alpha=0.2):
    """Independent maximisation over the multiplier of the log-likelihood ratio of one set of records."""
    def llr(t):
        q = math.exp(t)
        if kind == "Poisson":
            return observed * t - (q - 1) * expectation.sum()
        p = np.full(len(count), alpha) if kind == "BerkJones" else expectation
        return observed * t - np.sum(count * np.log(1 - p + q * p))

    bounds = (0.0, 20.0) if positive else (-20.0, 0.0)
    best = minimize_scalar(lambda t: -llr(t), bounds=bounds, method="bounded", options={"xatol": 1e-12})
    return max(-best.fun, llr(bounds[0]), llr(bounds[1]))


def brute_force(kind, codes, cardinality, count, outcome, expectation, positive, penalty, alpha=0.2):
    choices = []
    for card in cardinality:
        options = [()]  # unconstrained
        for size in range(1, card):
            options += list(itertools.combinations(range(card), size))
        choices.append(options)
    best = -math.inf
    for subset in itertools.product(*choices):
        mask = np.ones(len(codes), dtype=bool)
        for d, values in enumerate(subset):
            if values:
                mask &= np.isin(codes[:, d], values)
        score = reference_llr(kind, outcome[mask].sum(), count[mask], expectation[mask], positive, alpha)
        score -= penalty * sum(len(v) for v in subset)
        best = max(best, score)
    return best


def scan_case(kind, shared_expectations=False):
    rng = np.random.default_rng(11)
    cardinality = np.array([3, 4, 2], dtype=np.int32)
    codes = np.array(list(itertools.product(*[range(c) for c in cardinality])), dtype=np.int32)
    count = rng.integers(5, 40, len(codes)).astype(float)
    # Shared: a model that scores only a few distinct probabilities, so many cells carry the same expectation.
    expectation = (rng.choice([0.25, 0.4, 0.55], len(codes)) if shared_expectations
                   else rng.uniform(0.2, 0.6, len(codes)))
    outcome = rng.binomial(count.astype(int), expectation).astype(float)
    raised = (codes[:, 0] == 1) & (codes[:, 1] >= 2)
    outcome[raised] = count[raised]
    # Poisson cells carry the sum of their rows' expectations.
    return codes, cardinality, count, outcome, expectation * count if kind == "Poisson" else expectation


@pytest.mark.parametrize("kind", ["Bernoulli", "Poisson", "BerkJones"])
@pytest.mark.parametrize("positive", [True, False])
@pytest.mark.parametrize("penalty", [0.0, 0.5, 3.0])
@pytest.mark.parametrize("shared_expectations", [False, True])
def test_subset_scan_steps_are_exact_and_restarts_reach_the_optimum(kind, positive, penalty, shared_expectations):
    codes, cardinality, count, outcome, expectation = scan_case(kind, shared_expectations)
    common = (codes, cardinality, count, outcome, expectation, kind, positive, 0.2, penalty)
    # Coordinate ascent ends where no single dimension's value set can do better (checked exhaustively).
    subset, score = _kernels.subset_scan(*common, 2, 3)
    assert _kernels.subset_score(*common, subset) == pytest.approx(score, rel=1e-9)
    for d, card in enumerate(cardinality):
        for size in range(0, card):
            for values in itertools.combinations(range(card), size):
                other = [list(values) if i == d else subset[i] for i in range(len(cardinality))]
                assert _kernels.subset_score(*common, other) <= score + 1e-9
    # Enough random restarts find the best subset of all, scored independently.
    _, score = _kernels.subset_scan(*common, 100, 3)
    expected = brute_force(kind, codes, cardinality, count, outcome, expectation, positive, penalty)
    assert score == pytest.approx(expected, rel=1e-7, abs=1e-7)


def test_subset_scan_repeats_with_its_seed():
    rng = np.random.default_rng(5)
    codes = rng.integers(0, 6, (300, 4)).astype(np.int32)
    count = np.ones(300)
    outcome = rng.integers(0, 2, 300).astype(float)
    expectation = np.full(300, 0.5)
    args = (codes, np.full(4, 6, dtype=np.int32), count, outcome, expectation, "Bernoulli", True, 0.2, 0.1, 8)
    assert _kernels.subset_scan(*args, 42) == _kernels.subset_scan(*args, 42)


@pytest.mark.parametrize(
    "expectation, kind, message",
    [(1.5, "Bernoulli", "probabilities"), (math.nan, "Bernoulli", "finite"), (0.5, "Gauss", "unknown scoring")],
)
def test_subset_scan_refuses_bad_input(expectation, kind, message):
    codes = np.zeros((1, 1), dtype=np.int32)
    with pytest.raises(ValueError, match=message):
        _kernels.subset_scan(codes, np.array([1], dtype=np.int32), np.ones(1), np.ones(1), np.array([expectation]),
                             kind, True, 0.2, 1.0, 1, 0)


def supremum(kind, count, observed, p, positive):
    """Closed-form supremum over the direction's multipliers of one group's LLR (every record at expectation p;
    Poisson: p per record); math.inf where it is unbounded."""
    if kind == "Poisson":
        expected = p * count
        if (observed <= expected) if positive else (observed >= expected):
            return 0.0
        if expected == 0.0:
            return math.inf
        return observed * math.log(observed / expected) - observed + expected if observed else expected
    share = observed / count
    if (share <= p) if positive else (share >= p):
        return 0.0
    if (positive and p == 0.0) or (not positive and p == 1.0):
        return math.inf

    def term(a, b):
        return 0.0 if a == 0.0 else a * math.log(a / b)

    return count * (term(share, p) + term(1.0 - share, 1.0 - p))


def llr_at(kind, count, observed, p, t):
    if kind == "Poisson":
        return observed * t - p * count * math.expm1(t)
    return observed * t - count * math.log(1.0 - p + p * math.exp(t))


SUPREMUM_CASES = [(kind, p, share, positive)
                  for kind in ("Bernoulli", "Poisson") for p in (0.0, 0.5, 1.0) for share in (0.0, 0.5, 1.0)
                  for positive in (True, False)]
SUPREMUM_CASES += [("BerkJones", alpha, share, positive)
                   for alpha in (0.2, 0.5) for share in (0.0, 0.5, 1.0) for positive in (True, False)]
# Finite maxima that lie beyond the bounded multiplier.
SUPREMUM_CASES += [("Bernoulli", 1e-12, 0.5, True), ("Bernoulli", 1.0 - 1e-12, 0.5, False),
                   ("Poisson", 1e-12, 0.5, True), ("Poisson", 100.0, 0.25, False)]


@pytest.mark.parametrize("kind, p, share, positive", SUPREMUM_CASES)
def test_subset_score_is_the_supremum_over_the_multiplier(kind, p, share, positive):
    count, observed = 4.0, 4.0 * share
    expectation = p * count if kind == "Poisson" else p
    args = (np.zeros((1, 1), dtype=np.int32), np.array([1], dtype=np.int32), np.array([count]),
            np.array([observed]), np.array([expectation]), kind, positive, p, 0.0)
    score = _kernels.subset_score(*args, [[]])
    exact = supremum(kind, count, observed, p, positive)
    if math.isinf(exact):
        # Unbounded: the documented bound on the multiplier applies.
        bound = _kernels.MAX_LOG_MULTIPLIER
        assert bound == Bernoulli.MAX_LOG_MULTIPLIER == 20.0
        assert score == pytest.approx(llr_at(kind, count, observed, p, bound if positive else -bound), rel=1e-12)
    else:
        assert score <= exact + 1e-12
        assert score == pytest.approx(exact, rel=1e-9, abs=1e-9)
    _, scanned = _kernels.subset_scan(*args, 1, 0)
    assert scanned == pytest.approx(score, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("rows", [31, 10_000, 1_000_000])
def test_certain_outcomes_score_zero_at_any_size(rows):
    # Every record favourable at expectation 1: every ratio is exactly 0, however many records a cell holds.
    args = (np.zeros((1, 1), dtype=np.int32), np.array([1], dtype=np.int32), np.array([float(rows)]),
            np.array([float(rows)]), np.array([1.0]), "Bernoulli", False, 0.2, 0.0)
    assert abs(_kernels.subset_scan(*args, 1, 0)[1]) <= 1e-9


def test_mixed_expectations_never_score_above_the_supremum():
    # (outcome 1, expectation 1) and (outcome 0, expectation 0.5): the negative LLR rises to ln 2 as q -> 0.
    args = (np.array([[0], [1]], dtype=np.int32), np.array([2], dtype=np.int32), np.ones(2), np.array([1.0, 0.0]),
            np.array([1.0, 0.5]), "Bernoulli", False, 0.2, 0.0)
    score = _kernels.subset_score(*args, [[]])
    assert score == pytest.approx(math.log(2.0), abs=1e-12)
    assert score <= math.log(2.0) + 1e-15
    assert _kernels.subset_scan(*args, 3, 0)[1] <= math.log(2.0) + 1e-12


@pytest.fixture(scope="module")
def credit_cells(spark):
    # 'young' applicants in region 'n' are refused far more often than everybody else.
    rows = []
    for age in ("young", "middle", "old"):
        for region in ("n", "s"):
            for i in range(40):
                refused = i < (32 if (age, region) == ("young", "n") else 8)
                rows.append((age, region, 0 if refused else 1, i % 3))
    return spark.createDataFrame(rows, "age string, region string, approved int, other int")


def test_mdss_scan_of_a_spark_frame_finds_the_disadvantaged_group(credit_cells):
    from pyspark.sql import functions as F

    refused = credit_cells.withColumn("refused", 1 - F.col("approved")).drop("approved", "other")
    mean = refused.groupBy().avg("refused").first()[0]
    frame = refused.withColumn("expected", F.lit(mean))
    subset, score = MDSS(Bernoulli(direction="positive")).scan(
        data=frame, outcomes_column="refused", expectations_column="expected", penalty=1.0, num_iters=3)
    assert subset == {"age": ["young"], "region": ["n"]}
    # 40 rows, 32 refused, expected rate 72/240 = 0.3: maximised Bernoulli LLR minus two constrained values.
    expected = reference_llr("Bernoulli", 32, np.array([40.0]), np.array([0.3]), True) - 2.0
    assert score == pytest.approx(expected, rel=1e-9)
    assert type(score) is float


def test_mdss_negative_direction_and_other_scores(credit_cells):
    from pyspark.sql import functions as F

    frame = credit_cells.drop("other").withColumn("expected", F.lit(0.7))
    subset, score = MDSS(Bernoulli(direction="negative")).scan(
        data=frame, outcomes_column="approved", expectations_column="expected", penalty=1.0, num_iters=2)
    assert subset == {"age": ["young"], "region": ["n"]}
    subset, _ = MDSS(BerkJones(direction="negative", alpha=0.7)).scan(
        data=frame.drop("expected").withColumn("expected", F.lit(None).cast("double")).fillna(0.0),
        outcomes_column="approved", expectations_column="expected", penalty=1.0, num_iters=2)
    assert subset == {"age": ["young"], "region": ["n"]}
    subset, _ = MDSS(Poisson(direction="negative")).scan(
        data=frame, outcomes_column="approved", expectations_column="expected", penalty=1.0, num_iters=2)
    assert subset == {"age": ["young"], "region": ["n"]}


@pytest.mark.parametrize(
    "scorer, kwargs, error",
    [
        (lambda: Bernoulli(direction="up"), {}, ValueError),
        (lambda: BerkJones(direction="positive", alpha=1.5), {}, ValueError),
        (lambda: Bernoulli(), {"penalty": math.inf}, ValueError),
        (lambda: Bernoulli(), {"num_iters": 0}, ValueError),
        (lambda: Bernoulli(), {"outcomes_column": "missing"}, ValueError),
    ],
)
def test_mdss_refuses_bad_arguments(credit_cells, scorer, kwargs, error):
    from pyspark.sql import functions as F

    frame = credit_cells.withColumn("expected", F.lit(0.5))
    arguments = dict(data=frame, outcomes_column="approved", expectations_column="expected", penalty=1.0,
                     num_iters=1)
    arguments.update(kwargs)
    with pytest.raises(error):
        MDSS(scorer()).scan(**arguments)


def test_column_names_with_dots_and_blanks(spark):
    from pyspark.sql import functions as F

    frame = spark.createDataFrame(PARITY_ROWS, "`g.rp` int, `the label` int, `w x` double")
    value = statistical_parity_difference(frame, ["g.rp"], "the label", 1, [{"g.rp": 0}], [{"g.rp": 1}],
                                          sample_weights_name="w x")
    assert value == pytest.approx(1 / 5 - 3 / 5)
    assert smoothed_empirical_differential_fairness(frame, ["g.rp"], "the label", 1) == pytest.approx(math.log(2))
    result = performance_measures(frame, ["g.rp"], "the label", "the label", None, 1, 0, [{"g.rp": 1}],
                                  [{"g.rp": 0}])
    assert result["error_rate_difference"] == 0.0
    scanned = frame.drop("w x").withColumn("exp.ected", F.lit(0.5))
    subset, _ = MDSS(Bernoulli()).scan(data=scanned, outcomes_column="the label", expectations_column="exp.ected",
                                       penalty=0.1, num_iters=1)
    assert subset == {"g.rp": [1]}


def test_smoothed_empirical_differential_fairness_without_smoothing(spark):
    # No favourable row in any group: equal (zero) favourable rates are no difference at all.
    frame = spark.createDataFrame([("a", 0), ("a", 0), ("b", 0)], "s string, label int")
    assert smoothed_empirical_differential_fairness(frame, ["s"], "label", 1, concentration=0.0) == 0.0
    # A zero rate beside a non-zero one is an unbounded ratio.
    frame = spark.createDataFrame([("a", 0), ("a", 1), ("b", 0)], "s string, label int")
    assert smoothed_empirical_differential_fairness(frame, ["s"], "label", 1, concentration=0.0) == math.inf


def test_mdss_value_order_does_not_depend_on_how_spark_lays_out_the_cells(spark):
    from pyspark.sql import functions as F

    # x = 1.0 and x = NaN are refused far more often than the other values.
    rows = []
    for x in (1.0, math.nan, 2.0, 3.0, 4.0, 5.0):
        for i in range(30):
            rows.append((x, 0 if i < (24 if x == 1.0 or math.isnan(x) else 6) else 1))
    frame = spark.createDataFrame(rows, "x double, approved int").withColumn("expected", F.lit(0.5))
    subsets = []
    before = spark.conf.get("spark.sql.shuffle.partitions")
    try:
        # Other partition counts bring the cells back in another order.
        for partitions in ("1", "3"):
            spark.conf.set("spark.sql.shuffle.partitions", partitions)
            subset, _ = MDSS(Bernoulli(direction="negative")).scan(
                data=frame, outcomes_column="approved", expectations_column="expected", penalty=0.5, num_iters=1)
            subsets.append(repr(subset))
    finally:
        spark.conf.set("spark.sql.shuffle.partitions", before)
    # NaN is a value of its own, listed after the numbers however the cells came back.
    assert subsets == ["{'x': [1.0, nan]}"] * 2


def same_values(got, expected):
    """Equal lists of equal types, NaN matching NaN."""
    assert len(got) == len(expected), (got, expected)
    for g, e in zip(got, expected):
        assert type(g) is type(e), (got, expected)
        if isinstance(e, float) and math.isnan(e):
            assert math.isnan(g), (got, expected)
        else:
            assert g == e, (got, expected)
            if isinstance(e, float):
                assert math.copysign(1.0, g) == math.copysign(1.0, e), (got, expected)



# Each column holds five values; the rows of every value but `plain` have a raised outcome rate, so the scan keeps
# exactly those and lists them in the scan's value order: nulls last, NaN just before them, the rest by value (or by
# the text of the value where it is no number or text). -0.0 rows share the cell of 0.0.
SCAN_VALUE_CASES = [
    ("string", ["b", None, "a", "c", "z"], "c", ["a", "b", "z", None]),
    ("double", [2.5, float("nan"), None, -1.0, 0.0, -0.0], 2.5, [-1.0, 0.0, float("nan"), None]),
    ("float", [0.5, float("nan"), -3.0, None, 8.0], 8.0, [-3.0, 0.5, float("nan"), None]),
    ("int", [3, None, -7, 10, 0], 0, [-7, 3, 10, None]),
    ("bigint", [2**40, -(2**40), None, 5, 6], 5, [-(2**40), 6, 2**40, None]),
    ("boolean", [True, None, False], False, [True, None]),
    ("date", [D.date(2021, 9, 1), None, D.date(2021, 10, 1), D.date(1969, 12, 31), D.date(2000, 1, 1)],
     D.date(2000, 1, 1), [D.date(1969, 12, 31), D.date(2021, 10, 1), D.date(2021, 9, 1), None]),
    ("timestamp", [D.datetime(2021, 3, 28, 1, 30), None, D.datetime(1960, 1, 1, 0, 0, 0, 5),
                   D.datetime(2021, 3, 28, 1, 30, 0, 1), D.datetime(2000, 1, 1)],
     D.datetime(2000, 1, 1), [D.datetime(1960, 1, 1, 0, 0, 0, 5), D.datetime(2021, 3, 28, 1, 30),
                              D.datetime(2021, 3, 28, 1, 30, 0, 1), None]),
    ("timestamp_ntz", [D.datetime(2021, 3, 28, 2, 30), None, D.datetime(1999, 12, 31, 23, 59, 59, 999999),
                       D.datetime(2000, 1, 1)],
     D.datetime(2000, 1, 1), [D.datetime(1999, 12, 31, 23, 59, 59, 999999), D.datetime(2021, 3, 28, 2, 30), None]),
    ("decimal(12,4)", [DEC("1.5"), None, DEC("-2"), DEC("0.0001"), DEC("10")], DEC("10"),
     [DEC("-2.0000"), DEC("0.0001"), DEC("1.5000"), None]),
    ("array<int>", [[1, 2], None, [], [3], [0]], [0], [[1, 2], [3], [], None]),
    ("struct<a:int,b:string>", [(1, "x"), None, (None, "y"), (2, None), (0, "z")], (0, "z"),
     [{"a": 1, "b": "x"}, {"a": 2, "b": None}, {"a": None, "b": "y"}, None]),
    ("array<struct<t:date,v:double>>", [[(D.date(2020, 1, 1), 1.0)], [(None, float("inf"))], None, []], [],
     # Structs inside arrays stay rows.
     [[Row(t=None, v=float("inf"))], [Row(t=D.date(2020, 1, 1), v=1.0)], None]),
    ("interval day to second", [D.timedelta(days=1), None, D.timedelta(seconds=-5), D.timedelta(0)],
     D.timedelta(0), [D.timedelta(seconds=-5), D.timedelta(days=1), None]),
]


def planted_frame(spark, spark_type, values, plain):
    rows = []
    for value in values:
        for i in range(20):
            raised = i < (2 if value is plain or value == plain else 18)
            rows.append((value, i % 2, int(raised), 0.5))
    return spark.createDataFrame(rows, f"x {spark_type}, g int, y int, e double")


@pytest.mark.parametrize("spark_type, values, plain, expected", SCAN_VALUE_CASES, ids=[c[0] for c in SCAN_VALUE_CASES])
def test_mdss_scan_keeps_the_values_and_their_order(spark, monkeypatch, spark_type, values, plain, expected):
    from pyspark.sql import DataFrame

    frame = planted_frame(spark, spark_type, values, plain)
    if spark_type != "interval day to second":
        # Cells of these types reach the scan as columns: never as collected rows.
        def no_rows(self):
            raise AssertionError("cells collected as rows")

        monkeypatch.setattr(DataFrame, "collect", no_rows)
    subset, score = MDSS(Bernoulli(direction="positive")).scan(data=frame, outcomes_column="y",
                                                               expectations_column="e", penalty=0.5, num_iters=2)
    assert list(subset) == ["x"]
    same_values(subset["x"], expected)
    k = len(expected)
    raised = 20 * k if spark_type != "double" else 20 * (k + 1)  # -0.0 rows join those of 0.0
    reference = reference_llr("Bernoulli", 0.9 * raised, np.array([float(raised)]), np.array([0.5]), True)
    assert score == pytest.approx(reference - 0.5 * k, rel=1e-9)


def test_mdss_scan_plants_on_null_and_nan_in_two_columns(spark):
    # The disadvantaged rows are those without a region and with an unknown (NaN) income.
    rows = []
    for region in ("n", None, "s"):
        for income in (1.0, float("nan"), None):
            for i in range(30):
                target = region is None and income != income
                rows.append((region, income, int(i < (27 if target else 9)), 0.3))
    frame = spark.createDataFrame(rows, "region string, income double, y int, e double")
    subset, _ = MDSS(Bernoulli(direction="positive")).scan(data=frame, outcomes_column="y", expectations_column="e",
                                                           penalty=1.0, num_iters=3)
    assert list(subset) == ["region", "income"] and subset["region"] == [None]
    same_values(subset["income"], [float("nan")])


@pytest.mark.parametrize("time_zone", ["America/New_York", "Asia/Kolkata"])
def test_mdss_scan_timestamps_do_not_follow_the_session_time_zone(spark, time_zone):
    # Rows give timestamps as local times of this process whatever the session's zone is; so does the scan.
    spark_type, values, plain, expected = next(c for c in SCAN_VALUE_CASES if c[0] == "timestamp")
    frame = planted_frame(spark, spark_type, values, plain)
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", time_zone)
    try:
        subset, _ = MDSS(Bernoulli(direction="positive")).scan(data=frame, outcomes_column="y", expectations_column="e",
                                                               penalty=0.5, num_iters=2)
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)
    same_values(subset["x"], expected)


@pytest.mark.parametrize(
    "scorer",
    [lambda: Bernoulli(direction="positive"), lambda: Poisson(direction="positive"),
     lambda: BerkJones(direction="positive", alpha=0.25)],
    ids=["Bernoulli", "Poisson", "BerkJones"],
)
def test_mdss_dimensions_may_carry_the_names_of_the_cell_totals(spark, scorer):
    # Dimensions named like the scan's own count, outcome and expectation columns are scanned as dimensions.
    rows = [(age, str(i % 2), "x", int(i < (16 if age == "young" else 4)), 0.25)
            for age in ("young", "old") for i in range(20)]
    frame = spark.createDataFrame(rows, "__n string, __o string, __e string, y int, e double")
    subset, score = MDSS(scorer()).scan(data=frame, outcomes_column="y", expectations_column="e", penalty=1.0,
                                        num_iters=2)
    assert subset == {"__n": ["young"]}
    assert score > 0
