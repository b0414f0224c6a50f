"""Stands in for the categorical column statistics of the drift entity records, which are not part of this system.

Counts and shares per category, with a normal-approximation buffer around each share. A share is a category's part
of every row with a value (`count`). A production record lists the baseline's categories first, then those the
baseline never saw; archives written before that listed only the baseline's, with a count that held the others.
The record keeps the kind of its values (text, numbers, booleans, dates or times), so that production values of
another kind, which would all be categories the baseline never saw, are refused instead of compared.
"""
import reprlib
from types import SimpleNamespace

import numpy as np
import pandas as pd
from orvanta.metrics.drift_v2.entity.statistics.continuous_statistics import refuse_other_kind

_NUMBER_KINDS = ("integer", "floating", "mixed-integer-float", "decimal", "complex")


def _normal_quantile(tail):
    # scipy.stats takes a third of a second to load, and every plug-in discovery loads this module.
    from scipy.stats import norm

    return norm.isf(tail)


def category_kind(series):
    """"text", "number", "boolean" or "time" for the values of `series`; None when it has no value, or values of
    several kinds, to tell by."""
    if isinstance(series.dtype, pd.CategoricalDtype):
        series = series.astype(object)
    inferred = pd.api.types.infer_dtype(series, skipna=True)
    if inferred in ("string", "bytes"):
        return "text"
    if inferred == "boolean":
        return "boolean"
    if inferred in _NUMBER_KINDS:
        return "number"
    if inferred.startswith(("datetime", "date", "time", "period")):
        return "time"
    return None


class DiscreteStatistics:
    def __init__(self, fields, values, buffer_alpha=0.05, count=None, kind=None):
        self.fields = list(fields)
        # None: an archive written before the kind was stored, or no values (or several kinds) to tell it by.
        self.kind = kind
        self.values = np.asarray(values, dtype=np.int64)
        total = int(self.values.sum()) if count is None else int(count)
        self.count = total
        self.normalized_values = self.values / total if total else np.zeros(len(self.values))
        z = _normal_quantile(float(buffer_alpha) / 2) if total else 0.0
        shares = self.normalized_values
        self.statistical_buffers = z * np.sqrt(shares * (1 - shares) / total) if total else np.zeros(len(shares))

    @classmethod
    def from_series(cls, series, fields=None, buffer_alpha=0.05, count=None):
        """Counts of a column; with `fields`, over those categories in that order (others have no entry). `count`:
        the rows with a value, when the caller has counted them."""
        present = series.dropna()
        counts = present.astype(str).value_counts()
        if fields is None:
            fields = sorted(counts.index)
        return cls(fields, [int(counts.get(f, 0)) for f in fields], buffer_alpha,
                   len(present) if count is None else count, category_kind(present))

    def check_same_kind(self, series, unseen):
        """Refuses a production column of another kind than this baseline's when it holds categories the baseline
        never saw (`unseen`): a number, a boolean or a date never equals a text category, so all of them would be
        new. Values whose text is a baseline category ("1" read as 1) compare as that category."""
        kind = category_kind(series)
        if not unseen or kind is None or self.kind is None or kind == self.kind:
            return
        refuse_other_kind(series.name, kind, self.kind)

    def widened(self, fields, buffer_alpha):
        """This record with `fields` (categories it does not hold) appended at a count of 0."""
        return DiscreteStatistics(self.fields + list(fields), np.concatenate([self.values, np.zeros(len(fields))]),
                                  buffer_alpha, self.count, self.kind)

    def get_element_by_index(self, i):
        return SimpleNamespace(value=int(self.values[i]), normalized_value=float(self.normalized_values[i]),
                               statistical_buffer=float(self.statistical_buffers[i]))

    def __repr__(self):
        return f"DiscreteStatistics(count={self.count}, categories={reprlib.repr(self.fields)})"

    def to_dict(self):
        stored = {"fields": list(self.fields), "values": [int(v) for v in self.values], "count": self.count}
        # Unknown, it is left out, as archives written before the kind was stored have it.
        return stored if self.kind is None else {**stored, "kind": self.kind}

    @classmethod
    def from_dict(cls, value):
        # Archives written before "count" was stored counted only the listed categories.
        return cls(value["fields"], value["values"], count=value.get("count"), kind=value.get("kind"))
