"""Stands in for the numeric column statistics of the drift entity records, which are not part of this system.

A histogram of the column and a Gaussian kernel density built from it (bin centres weighted by their counts). A
column without values has a count of 0 and no minimum, maximum, mean or standard deviation (None), and an empty
histogram. The record keeps the kind of its values (numbers or booleans), so that a production column of another
kind is refused instead of compared (booleans against a baseline column of only 0 and 1 compare as those values).
"""
from types import SimpleNamespace

import numpy as np
import pandas as pd

_KIND_WORDS = {"number": "numbers", "boolean": "booleans", "time": "dates or times", "text": "text"}


def value_kind(series):
    """"number", "boolean" or "time" for the values of `series`; None when it has no value to tell by."""
    inferred = pd.api.types.infer_dtype(series, skipna=True)
    if inferred == "empty":
        return None
    if inferred == "boolean":
        return "boolean"
    if inferred.startswith(("datetime", "date", "time", "period")):
        return "time"
    return "number"


def refuse_other_kind(name, kind, expected):
    """The one refusal of a production column whose values are of another kind than its baseline column's."""
    raise ValueError(f"The data's column {name!r} holds {_KIND_WORDS[kind]}, but its baseline column holds "
                     f"{_KIND_WORDS[expected]}: drift compares a column only with one of its own kind")


def _mean_and_std(values):
    # Squares of values beyond about 1e154 overflow although the standard deviation itself is a double; so do sums
    # near the largest double. Scaled by a power of two (exact) the same figures are computed within range.
    with np.errstate(over="ignore", invalid="ignore"):
        mean, std = values.mean(), values.std()
        if np.isfinite(mean) and np.isfinite(std):
            return mean, std
        exponent = np.frexp(np.max(np.abs(values)))[1]
        scaled = np.ldexp(values, -exponent)
        return np.ldexp(scaled.mean(), exponent), np.ldexp(scaled.std(), exponent)


class ContinuousStatistics:
    def __init__(self, count, minimum, maximum, mean, std, is_integer, bin_edges, bin_counts, kind=None):
        self.count = int(count)
        # None: an archive written before the kind was stored, or no values.
        self.kind = kind
        # No values, no figures: a 0 here would read as a column of zeros. Archives that stored 0.0 read back so too.
        described = self.count > 0
        self.min = float(minimum) if described else None
        self.max = float(maximum) if described else None
        self.mean = float(mean) if described else None
        self.std = float(std) if described else None
        self.is_integer = bool(is_integer)
        self.bin_edges = np.asarray(bin_edges, dtype=np.float64)
        self.bin_counts = np.asarray(bin_counts, dtype=np.float64)
        self.bin_width = float(self.bin_edges[1] - self.bin_edges[0]) if len(self.bin_edges) > 1 else 0.0
        scott = 1.06 * self.std * self.count ** (-0.2) if described else 0.0
        self.kde = SimpleNamespace(bw=max(scott, self.bin_width / 2))

    @classmethod
    def from_series(cls, series, bins=100):
        try:
            values = series.dropna().to_numpy(dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(f"The data's column {series.name!r} must hold numbers, as its baseline column is "
                             f"numeric: {error}") from error
        if len(values) == 0:
            return cls(0, None, None, None, None, False, [], [])
        kind = value_kind(series)
        lowest, highest = values.min(), values.max()
        # NumPy's own refusal names no column, and the build may hold many.
        if not (np.isfinite(lowest) and np.isfinite(highest)):
            raise ValueError(f"The data's column {series.name!r} holds infinite values: a numeric column's "
                             "statistics take finite numbers only (a missing value may be NaN)")
        span = None
        if lowest == highest:
            # NumPy widens a one-value histogram by 0.5 each way, which leaves a value beyond 2**53 where it was.
            half = max(0.5, float(np.spacing(abs(lowest))) * int(bins))
            span = (lowest - half, highest + half)
        mean, std = _mean_and_std(values)
        with np.errstate(over="ignore"):
            figures = {"range": highest - lowest if span is None else span[1] - span[0], "mean": mean,
                       "standard deviation": std}
        overflowing = [name for name, value in figures.items() if not np.isfinite(value)]
        if overflowing:
            raise ValueError(f"The data's column {series.name!r} holds values too large for its statistics (from "
                             f"{lowest:g} to {highest:g}): its {overflowing[0]} overflows a double")
        counts, edges = np.histogram(values, bins=int(bins), range=span)
        return cls(len(values), lowest, highest, figures["mean"], figures["standard deviation"],
                   bool(np.all(np.mod(values, 1) == 0)), edges, counts, kind)

    def check_same_kind(self, series):
        """Refuses a production column whose values are of another kind than this baseline's: their numbers (a
        date's nanoseconds, a boolean's 0 and 1) would be compared as if they meant the same. A baseline column of
        only 0 and 1 (a flag or a binary prediction held as integers) takes booleans, which are those two values."""
        kind = value_kind(series)
        # Stored before the kind was: a numeric column.
        expected = self.kind if self.kind is not None or not self.count else "number"
        if kind is None or expected is None or kind == expected:
            return
        zero_one = self.count and self.is_integer and self.min >= 0 and self.max <= 1
        if kind == "boolean" and expected == "number" and zero_one:
            return
        refuse_other_kind(series.name, kind, expected)

    def get_combined_min(self, other):
        return _combined(min, self.min, other.min)

    def get_combined_max(self, other):
        return _combined(max, self.max, other.max)

    def compute_density_values(self, x):
        x = np.asarray(x, dtype=np.float64)
        total = self.bin_counts.sum()
        bw = self.kde.bw
        if total == 0 or bw <= 0:
            return np.zeros(len(x))
        centres = (self.bin_edges[:-1] + self.bin_edges[1:]) / 2
        weights = self.bin_counts / total
        density = np.zeros(len(x))
        for centre, weight in zip(centres[weights > 0], weights[weights > 0]):
            density += weight * np.exp(-0.5 * ((x - centre) / bw) ** 2)
        return density / (bw * np.sqrt(2 * np.pi))

    def __repr__(self):
        if self.count == 0:
            return "ContinuousStatistics(count=0, no values)"
        return (f"ContinuousStatistics(count={self.count}, min={self.min:.6g}, max={self.max:.6g}, "
                f"mean={self.mean:.6g}, std={self.std:.6g})")

    def to_dict(self):
        return {"count": self.count, "min": self.min, "max": self.max, "mean": self.mean, "std": self.std,
                "is_integer": self.is_integer, "bin_edges": self.bin_edges.tolist(),
                "bin_counts": self.bin_counts.tolist(), "kind": self.kind}

    @classmethod
    def from_dict(cls, value):
        return cls(value["count"], value["min"], value["max"], value["mean"], value["std"], value["is_integer"],
                   value["bin_edges"], value["bin_counts"], value.get("kind"))


def _combined(pick, mine, theirs):
    # A side without values has no range of its own: the other side's is the range.
    present = [value for value in (mine, theirs) if value is not None]
    if not present:
        raise ValueError("Neither column has values: there is no range to compare them on")
    return pick(present)
