"""Stands in for the fairness toolkit's Spark helpers: group conditions and per-group tallies of a Spark frame.

Every tally is one aggregation that returns one row per group code, so the frame itself never reaches the driver.
"""
from functools import reduce


def column(name):
    """The column of exactly this name: quoted, so that dots or blanks in a name are not read as structure."""
    from pyspark.sql import functions as F

    text = str(name)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # Sent anyway, the name would make Spark's gateway retry up to the recursion limit, for minutes.
        raise ValueError(f"column {text!r}: Spark cannot be sent a column name holding a lone surrogate") from None
    return F.col("`" + text.replace("`", "``") + "`")


def check_groups(groups, argument_name):
    """Raises ValueError unless `groups` is a non-empty list of non-empty {column: value} dictionaries."""
    if not isinstance(groups, (list, tuple)) or not groups:
        raise ValueError(f"{argument_name} must be a non-empty list of group definitions")
    for group in groups:
        if not isinstance(group, dict) or not group:
            raise ValueError(f"{argument_name} must hold non-empty dictionaries of column to value")


def group_condition(groups, argument_name):
    """Spark condition for a list of group definitions: a row belongs when it matches every item of any one."""
    from pyspark.sql import functions as F

    check_groups(groups, argument_name)
    alternatives = []
    for group in groups:
        alternatives.append(reduce(lambda a, b: a & b, [column(k) == F.lit(v) for k, v in group.items()]))
    return reduce(lambda a, b: a | b, alternatives)


def check_columns(df, columns):
    missing = [c for c in columns if c not in df.columns]
    if missing:
        raise ValueError(f"columns {missing} not found in dataframe")


def weight_column(sample_weights_name):
    from pyspark.sql import functions as F

    if sample_weights_name is None:
        return F.lit(1.0)
    return column(sample_weights_name).cast("double")


def two_group_code(unprivileged_groups, privileged_groups):
    """0 for unprivileged rows, 1 for privileged ones (unprivileged wins a tie), null for the rest."""
    from pyspark.sql import functions as F

    unprivileged = group_condition(unprivileged_groups, "unprivileged_groups")
    privileged = group_condition(privileged_groups, "privileged_groups")
    return F.when(unprivileged, F.lit(0)).when(privileged, F.lit(1))


def tally(df, code, keys, weights):
    """Sum of weights per (group code, *keys) over the rows with a code: a handful of rows back to the driver."""
    from pyspark.sql import functions as F

    frame = df.select(code.alias("__code"), *[k.alias(f"__k{i}") for i, k in enumerate(keys)], weights.alias("__w"))
    rows = (
        frame.where(F.col("__code").isNotNull())
        .groupBy("__code", *[f"__k{i}" for i in range(len(keys))])
        .agg(F.sum("__w").alias("__w"))
        .collect()
    )
    return [tuple(r) for r in rows]


def favourable_flag(name, favorable_label):
    from pyspark.sql import functions as F

    return F.coalesce(column(name) == F.lit(favorable_label), F.lit(False)).cast("int")

