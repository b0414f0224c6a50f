"""Stands in for the fairness toolkit's metrics module: statistical parity difference and smoothed empirical
differential fairness of a Spark data frame.

Spark aggregates the rows to per-group totals, or the counts a counted frame carries give them (see `counted`); the
rates and the differential fairness are computed in C++.
"""
import numpy as np
from fairloom.fairness.metrics import _kernels, counted
from fairloom.fairness.metrics._spark import (
    check_columns,
    column,
    favourable_flag,
    tally,
    two_group_code,
    weight_column,
)


def statistical_parity_difference(df, protected_attributes, label_name, favorable_label, unprivileged_groups,
                                  privileged_groups, sample_weights_name=None):
    """P(favourable | unprivileged) - P(favourable | privileged), optionally weighted.

    Groups are lists of {column: value} dictionaries; a row matching both sides counts as unprivileged.
    Raises ValueError when a column is missing or either group has no rows (the difference is undefined).
    """
    columns = list(protected_attributes) + [label_name]
    columns += [c for g in list(unprivileged_groups or []) + list(privileged_groups or []) if isinstance(g, dict)
                for c in g]
    if sample_weights_name is not None:
        columns.append(sample_weights_name)
    check_columns(df, columns)
    rows = counted.tally(df, unprivileged_groups, privileged_groups, [(label_name, favorable_label)],
                         sample_weights_name)
    if rows is None:
        code = two_group_code(unprivileged_groups, privileged_groups)
        rows = tally(df, code, [favourable_flag(label_name, favorable_label)], weight_column(sample_weights_name))
    totals, favourable = np.zeros(2), np.zeros(2)
    for group, flag, weight in rows:
        totals[group] += weight or 0.0
        if flag:
            favourable[group] += weight or 0.0
    if totals[0] <= 0 or totals[1] <= 0:
        side = "unprivileged" if totals[0] <= 0 else "privileged"
        raise ValueError(f"the {side} group has no rows: statistical parity difference is undefined")
    return _kernels.parity_difference(totals[0], favourable[0], totals[1], favourable[1])


def smoothed_empirical_differential_fairness(df, sensitive_attributes, label_name, favorable_label,
                                             concentration=1.0):
    """Smoothed empirical differential fairness epsilon over the intersections of the sensitive attributes.

    Every combination of attribute values present in the frame is a group; outcome probabilities are smoothed with
    a symmetric Dirichlet prior of the given concentration. Smaller is fairer; 0 means equal rates.
    """
    from pyspark.sql import functions as F

    attributes = list(sensitive_attributes)
    if not attributes:
        raise ValueError("sensitive_attributes must name at least one column")
    check_columns(df, attributes + [label_name])
    concentration = float(concentration)
    if not np.isfinite(concentration) or concentration < 0:
        raise ValueError("concentration must be a finite number >= 0")
    groups = counted.group_totals(df, attributes, label_name, favorable_label)
    if groups is None:
        rows = (
            df.groupBy(*[column(a) for a in attributes])
            .agg(F.count(F.lit(1)).alias("__n"), F.sum(favourable_flag(label_name, favorable_label)).alias("__f"))
            .select("__n", "__f")
            .collect()
        )
        groups = (np.array([r[0] for r in rows], dtype=np.float64),
                  np.array([r[1] or 0 for r in rows], dtype=np.float64))
    totals, favourable = groups
    if len(totals) == 0:
        raise ValueError("the frame has no rows: smoothed empirical differential fairness is undefined")
    return _kernels.smoothed_edf(totals, favourable, concentration)
