"""Stands in for the fairness toolkit's counted frames: a Spark frame handed over together with its rows counted.

A caller that has already counted a frame's rows per combination of some of its columns marks the frame with those
counts (`with_counts`); the toolkit's measures then read them instead of aggregating the frame again, and aggregate
the frame as usual whenever the counts cannot answer a call exactly as Spark would (a column they do not cover, a
comparison of values whose Spark semantics this module does not reproduce, sample weights).
"""
import datetime
import decimal
import math
import weakref

import numpy as np
from fairloom.fairness.metrics._spark import check_groups

# Frame -> (column name -> values per counted group, rows per group). Keyed by the frame object: a frame derived
# from a marked one is a new object, unmarked, as its rows may differ.
_COUNTS = weakref.WeakKeyDictionary()


def with_counts(df, columns, rows):
    """Marks `df` as counted and returns it.

    `columns` maps some of the frame's column names to one value per group (a sequence each, all as long as `rows`);
    `rows` holds how many of the frame's rows each group stands for. Groups need not be distinct: a measure adds up
    the groups it cannot tell apart.
    """
    rows = np.asarray(rows, dtype=np.float64)
    if rows.ndim != 1 or not np.all(np.isfinite(rows)) or np.any(rows < 0):
        raise ValueError("rows must be a one-dimensional sequence of counts >= 0")
    table = {}
    for name, values in dict(columns).items():
        values = np.asarray(values) if isinstance(values, np.ndarray) else np.asarray(list(values), dtype=object)
        if values.shape != rows.shape:
            raise ValueError(f"column {name!r} must hold one value per counted group")
        table[name] = values
    _COUNTS[df] = (table, rows)
    return df


def _table(df, names):
    """The counted columns `names` of the frame and its rows per group, or None when the frame is not counted over
    every one of them."""
    try:
        counted = _COUNTS.get(df)
    except TypeError:  # an unhashable stand-in for a frame is never counted
        return None
    if counted is None:
        return None
    table, rows = counted
    if any(name not in table for name in names):
        return None
    return [table[name] for name in names], rows


def _canonical_int(text):
    """The integer that Spark reads from a text compared with an integral column, where that is beyond doubt."""
    try:
        number = int(text)
    except ValueError:
        return None
    return number if str(number) == text else None


def _matches(values, literal):
    """Rows of `values` equal to `literal` as Spark's `column == lit(literal)` decides (null is no match), or None
    when the kinds of the two sides call for a coercion this module does not reproduce."""
    if values.dtype.kind in "iu":
        if isinstance(literal, str):
            literal = _canonical_int(literal)
        if type(literal) is not int:
            return None
        return values == literal
    if values.dtype.kind == "b":
        return values == literal if type(literal) is bool else None
    if values.dtype != object:
        return None
    out = np.zeros(len(values), dtype=bool)
    for i, value in enumerate(values):
        if value is None:
            continue
        if type(value) is type(literal) and type(value) in (str, int, bool):
            out[i] = value == literal
        elif type(value) is int and isinstance(literal, str) and _canonical_int(literal) is not None:
            out[i] = value == _canonical_int(literal)
        else:
            return None
    return out


def _group_matches(table, groups):
    """Rows in any one of the group definitions ({column: value} each, all items to match), or None."""
    names = [name for group in groups for name in group]
    columns = _table(table, names)
    if columns is None:
        return None
    values = dict(zip(names, columns[0]))
    rows = columns[1]
    alternatives = np.zeros(len(rows), dtype=bool)
    for group in groups:
        every = np.ones(len(rows), dtype=bool)
        for name, literal in group.items():
            matched = _matches(values[name], literal)
            if matched is None:
                return None
            every &= matched
        alternatives |= every
    return alternatives


def tally(df, unprivileged_groups, privileged_groups, flags, sample_weights_name):
    """What `_spark.tally` returns for the two-group code and the favourable flags of `flags` ((column, favourable
    value) pairs), from the frame's counts: (code, *flags, rows) per combination. None when they cannot answer.
    The groups are checked first, as `_spark.two_group_code` checks them."""
    check_groups(unprivileged_groups, "unprivileged_groups")
    check_groups(privileged_groups, "privileged_groups")
    if sample_weights_name is not None:
        return None
    unprivileged = _group_matches(df, unprivileged_groups)
    privileged = _group_matches(df, privileged_groups)
    flag_columns = _table(df, [name for name, _ in flags])
    if unprivileged is None or privileged is None or flag_columns is None:
        return None
    values, rows = flag_columns
    flag_values = []
    for column, (_, favourable) in zip(values, flags):
        matched = _matches(column, favourable)
        if matched is None:
            return None
        flag_values.append(matched.astype(np.int64))
    # Unprivileged wins a row in both groups; a row in neither has no code.
    code = np.where(unprivileged, 0, np.where(privileged, 1, -1))
    sums = {}
    for i in np.flatnonzero(code >= 0):
        key = (int(code[i]), *(int(f[i]) for f in flag_values))
        sums[key] = sums.get(key, 0.0) + rows[i]
    return [(*key, weight) for key, weight in sums.items()]


def _groupable(value):
    """True for the values that group in Python exactly as Spark groups them."""
    kind = type(value)
    if kind in (str, int, bool, datetime.date) or value is None:
        return True
    if kind is float:
        return not math.isnan(value)
    if kind is decimal.Decimal:
        return value.is_finite()
    return False


def group_totals(df, names, label_name, favorable_label):
    """Rows and favourable rows per combination of the values of `names`, from the frame's counts, as two float
    arrays; None when they cannot answer."""
    counted = _table(df, list(names) + [label_name])
    if counted is None:
        return None
    columns, rows = counted
    favourable = _matches(columns[-1], favorable_label)
    if favourable is None:
        return None
    keys = [column.tolist() for column in columns[:-1]]
    if not all(_groupable(value) for column in keys for value in column):
        return None
    index = {}
    totals, hits = [], []
    for i, key in enumerate(zip(*keys)):
        slot = index.setdefault(key, len(totals))
        if slot == len(totals):
            totals.append(0.0)
            hits.append(0.0)
        totals[slot] += rows[i]
        if favourable[i]:
            hits[slot] += rows[i]
    # A combination whose rows all went elsewhere is no group, as a Spark aggregation would not list it.
    kept = [i for i, total in enumerate(totals) if total > 0]
    return np.array([totals[i] for i in kept]), np.array([hits[i] for i in kept])
