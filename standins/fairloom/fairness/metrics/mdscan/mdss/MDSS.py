"""Stands in for the fairness toolkit's multi-dimensional subset scanner (MDSS).

A subset is a product of value sets, one per dimension (every column except the outcome and expectation columns;
an unconstrained dimension keeps all its values). Its score is the maximum over the odds multiplier q of the
scoring function's log-likelihood ratio, minus `penalty` per value of every constrained dimension. Spark compresses
the rows to cells (one per distinct combination of dimension values); the search runs in C++: coordinate ascent
over the dimensions, each step exact thanks to the additive property of the likelihood ratio for a fixed q, from
the whole population and then from `num_iters - 1` random subsets drawn from a seeded generator.
"""
import logging
import math

import numpy as np
from fairloom.fairness.metrics import _kernels
from fairloom.fairness.metrics._spark import column
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.ScoringFunction import ScoringFunction

_logger = logging.getLogger(__name__)


def _hashable(value):
    if isinstance(value, list):
        return ("__list__",) + tuple(_hashable(v) for v in value)
    if isinstance(value, dict):
        return ("__dict__",) + tuple(sorted((k, _hashable(v)) for k, v in value.items()))
    if isinstance(value, float) and math.isnan(value):
        return ("__nan__",)
    return value


def _order(value):
    # Nulls last, NaN just before them, then by type, then by value, so codes do not depend on Spark's row order
    # (NaN compares false with everything and would leave its place to that order).
    nan = isinstance(value, float) and math.isnan(value)
    return (value is None, nan, type(value).__name__,
            0.0 if nan else repr(value) if not isinstance(value, (int, float, str)) else value)


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    if hasattr(value, "asDict"):
        return value.asDict(recursive=True)
    return value


class MDSS:
    def __init__(self, scoring_function):
        if not isinstance(scoring_function, ScoringFunction):
            raise TypeError("scoring_function must be a Bernoulli, BerkJones or Poisson scoring function")
        self.scoring_function = scoring_function

    def scan(self, data, outcomes_column, expectations_column, penalty, num_iters, verbose=False, seed=0):
        """Returns (subset, score): subset maps each constrained column to its sorted list of values ({} = all)."""
        from pyspark.sql import functions as F

        if isinstance(penalty, bool) or not isinstance(penalty, (int, float)) or not math.isfinite(penalty) \
                or penalty < 0:
            raise ValueError("penalty must be a finite number >= 0")
        if isinstance(num_iters, bool) or not isinstance(num_iters, int) or num_iters < 1:
            raise ValueError("num_iters must be a positive integer")
        for name in (outcomes_column, expectations_column):
            if name not in data.columns:
                raise ValueError(f"column {name} not found in dataframe")
        dims = [c for c in data.columns if c not in (outcomes_column, expectations_column)]
        if not dims:
            raise ValueError("the frame has no column to scan besides the outcomes and expectations")
        options = self.scoring_function.options()
        kind = options["score_function"]

        outcome = column(outcomes_column).cast("double")
        keys = [column(c) for c in dims]
        aggregates = [F.count(F.lit(1)).alias("__n"), F.sum(outcome).alias("__o")]
        if kind == "Bernoulli":
            keys.append(column(expectations_column).cast("double").alias("__e"))
        elif kind == "Poisson":
            aggregates.append(F.sum(column(expectations_column).cast("double")).alias("__e"))
        frame = data.where(column(outcomes_column).isNotNull() & column(expectations_column).isNotNull())
        cells = frame.groupBy(*keys).agg(*aggregates).collect()
        if not cells:
            raise ValueError("no rows to scan")

        width = len(dims)
        codes = np.empty((len(cells), width), dtype=np.int32)
        values = []
        for d in range(width):
            distinct = {}
            for row in cells:
                distinct.setdefault(_hashable(row[d]), row[d])
            ordered = sorted(distinct.items(), key=lambda item: _order(item[1]))
            index = {key: i for i, (key, _) in enumerate(ordered)}
            values.append([_plain(v) for _, v in ordered])
            codes[:, d] = [index[_hashable(row[d])] for row in cells]
        count = np.array([row["__n"] for row in cells], dtype=np.float64)
        observed = np.array([row["__o"] for row in cells], dtype=np.float64)
        if kind == "BerkJones":
            expectation = np.zeros(len(cells))
        else:
            expectation = np.array([row["__e"] for row in cells], dtype=np.float64)
        if not np.all(np.isfinite(observed)):
            raise ValueError("outcomes must be finite numbers")
        if kind != "Poisson" and (np.any(observed < 0) or np.any(observed > count)):
            raise ValueError("outcomes must be 0 or 1 for the Bernoulli and BerkJones scoring functions")

        chosen, score = _kernels.subset_scan(
            codes, np.array([len(v) for v in values], dtype=np.int32), count, observed, expectation, kind,
            options["positive"], options["alpha"], float(penalty), num_iters, seed)
        subset = {dims[d]: [values[d][c] for c in chosen[d]] for d in range(width) if chosen[d]}
        if verbose:
            _logger.info("subset scan over %d cells of %d dimensions: score %s", len(cells), width, score)
        return subset, float(score)
