"""Stands in for the companion group-fairness module of the orvanta package: `performance_measures`.

Spark aggregates the frame to confusion counts per group (at most eight rows), or the counts a counted frame carries
give them (see `fairloom.fairness.metrics.counted`); the measures come from C++.
"""
import numpy as np
from fairloom.fairness.metrics import _kernels, counted
from fairloom.fairness.metrics._spark import check_columns, favourable_flag, tally, two_group_code, weight_column


def performance_measures(df, protected_attribute_names, label_name, pred_name, sample_weights_name=None,
                         favorable_label=1, unfavorable_label=0, privileged_group=None, unprivileged_group=None):
    """The twelve group performance measures of the unprivileged group against the privileged group.

    Positive means the favourable label, for the truth and for the prediction; every other value is negative.
    Differences are unprivileged minus privileged, ratios unprivileged over privileged. An undefined rate is NaN.
    Raises ValueError when a column is missing or either group has no rows.
    """
    groups = [g for g in list(privileged_group or []) + list(unprivileged_group or []) if isinstance(g, dict)]
    columns = list(protected_attribute_names or []) + [label_name, pred_name] + [c for g in groups for c in g]
    if sample_weights_name is not None:
        columns.append(sample_weights_name)
    check_columns(df, columns)
    rows = counted.tally(df, unprivileged_group, privileged_group,
                         [(label_name, favorable_label), (pred_name, favorable_label)], sample_weights_name)
    if rows is None:
        code = two_group_code(unprivileged_group, privileged_group)
        keys = [favourable_flag(label_name, favorable_label), favourable_flag(pred_name, favorable_label)]
        rows = tally(df, code, keys, weight_column(sample_weights_name))
    confusion = np.zeros((2, 4))  # tp, fp, tn, fn
    for group, truth, predicted, weight in rows:
        slot = (0 if predicted else 3) if truth else (1 if predicted else 2)
        confusion[group, slot] += weight or 0.0
    for group, side in ((0, "unprivileged"), (1, "privileged")):
        if confusion[group].sum() <= 0:
            raise ValueError(f"the {side} group has no rows: performance measures are undefined")
    return _kernels.performance_measures(confusion[0], confusion[1])
