"""Stands in for the fairness toolkit's multi-dimensional subset scanner (MDSS).

A subset is a product of value sets, one per dimension (every column except the outcome and expectation columns;
an unconstrained dimension keeps all its values). Its score is the supremum over the odds multiplier q of the
scoring function's log-likelihood ratio (see ScoringFunction for where that is unbounded), minus `penalty` per
value of every constrained dimension. Spark compresses the rows to cells (one per distinct combination of
dimension values); the search runs in C++: coordinate ascent over the dimensions, each step exact thanks to the
additive property of the likelihood ratio for a fixed q, from the whole population and then from
`num_iters - 1` random subsets drawn from a seeded generator.

The cells reach the driver as Arrow batches. Each dimension is coded column-wise (Arrow's hash encoding, then a
NumPy lookup); only its distinct values become Python objects, made by Spark's own type conversions so they are
the objects `collect()` would give. Nested columns are converted cell by cell; a frame with a column Arrow does not
carry the same way (binary, intervals, maps, user-defined types) is collected as rows.
"""
import logging
import math

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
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


def _atomic(dtype):
    from pyspark.sql import types as T

    return isinstance(dtype, (T.BooleanType, T.ByteType, T.ShortType, T.IntegerType, T.LongType, T.FloatType,
                              T.DoubleType, T.StringType, T.DateType, T.TimestampType, T.TimestampNTZType,
                              T.DecimalType))


def _arrow_codable(dtype):
    """Whether Arrow's values of this type map back to exactly the objects a collected row holds."""
    from pyspark.sql import types as T

    if _atomic(dtype):
        return True
    if isinstance(dtype, T.ArrayType):
        return _arrow_codable(dtype.elementType)
    if isinstance(dtype, T.StructType):
        # Arrow hands a struct over as a dict: repeated field names would lose values.
        return len(set(dtype.names)) == len(dtype.names) and all(_arrow_codable(f.dataType) for f in dtype.fields)
    return False


def _internal(dtype, value):
    """Spark's internal form of a value Arrow gave, so that the type's own `fromInternal` makes the Python value."""
    from pyspark.sql import types as T

    if value is None:
        return None
    if isinstance(dtype, T.StructType):
        return tuple(_internal(f.dataType, value[f.name]) for f in dtype.fields)
    if isinstance(dtype, T.ArrayType):
        return [_internal(dtype.elementType, v) for v in value]
    if isinstance(dtype, (T.DateType, T.TimestampType, T.TimestampNTZType)):
        return dtype.toInternal(value)
    return value


def _distinct_values(dictionary, dtype):
    """The Python objects a collected row holds for each entry of an Arrow dictionary of an atomic type."""
    from pyspark.sql import types as T

    if isinstance(dtype, T.DateType):
        return [dtype.fromInternal(v) for v in dictionary.cast(pa.int32()).to_pylist()]
    if isinstance(dtype, (T.TimestampType, T.TimestampNTZType)):
        # The instant in microseconds, whatever time zone Arrow labels it with; Spark makes the local time from it.
        return [dtype.fromInternal(v) for v in dictionary.cast(pa.int64()).to_pylist()]
    return dictionary.to_pylist()


def _ordered(entries):
    """Codes of the entries (first-seen value of each equal group kept) and the distinct values in scan order."""
    keys = [_hashable(v) for v in entries]
    distinct = {}
    for key, value in zip(keys, entries):
        distinct.setdefault(key, value)
    ordered = sorted(distinct.items(), key=lambda item: _order(item[1]))
    index = {key: i for i, (key, _) in enumerate(ordered)}
    return np.array([index[k] for k in keys], dtype=np.int32), [_plain(v) for _, v in ordered]


def _dimension_codes(column, dtype):
    """Value code per cell (int32) and the dimension's values, of one collected Arrow column."""
    if not _atomic(dtype):
        return _ordered([dtype.fromInternal(_internal(dtype, v)) for v in column.to_pylist()])
    # Entries come in order of first appearance, as the row loop met them; NaN is one entry, -0.0 and 0.0 are two
    # that the equality of Python values joins again.
    encoded = pc.dictionary_encode(column, null_encoding="encode")
    rank, values = _ordered(_distinct_values(encoded.dictionary, dtype))
    return rank[encoded.indices.to_numpy()], values


def _code_arrow(table, schema, width, kind):
    """Cell arrays of the collected Arrow table: codes (cells x dimensions), values per dimension, count,
    outcome and expectation."""
    codes = np.empty((table.num_rows, width), dtype=np.int32)
    values = []
    for d in range(width):
        codes[:, d], dimension_values = _dimension_codes(table.column(d).combine_chunks(), schema[d].dataType)
        values.append(dimension_values)

    def floats(position):
        return table.column(position).to_numpy().astype(np.float64)  # nulls become NaN, as None did in NumPy

    n, o, e = _aggregate_positions(width, kind)
    expectation = np.zeros(table.num_rows) if e is None else floats(e)
    return codes, values, floats(n), floats(o), expectation


def _code_rows(cells, width, kind):
    """The same cell arrays from collected rows, for frames with a column Arrow does not carry the same way."""
    codes = np.empty((len(cells), width), dtype=np.int32)
    values = []
    for d in range(width):
        codes[:, d], dimension_values = _ordered([row[d] for row in cells])
        values.append(dimension_values)
    n, o, e = _aggregate_positions(width, kind)
    count = np.array([row[n] for row in cells], dtype=np.float64)
    observed = np.array([row[o] for row in cells], dtype=np.float64)
    expectation = np.zeros(len(cells)) if e is None else np.array([row[e] for row in cells], dtype=np.float64)
    return codes, values, count, observed, expectation


def _aggregate_positions(width, kind):
    """Positions of the count, outcome sum and expectation (None for BerkJones) among the cells' columns: read by
    position, since a dimension may carry any name, "__n" included."""
    if kind == "Bernoulli":
        return width + 1, width + 2, width
    return width, width + 1, (width + 2 if kind == "Poisson" else None)


def _cells(data, dims, outcomes_column, expectations_column, kind):
    """The frame of cells: one row per distinct combination of dimension values, with its count, outcome sum and
    expectation (a key for Bernoulli, a sum for Poisson)."""
    from pyspark.sql import functions as F

    outcome = column(outcomes_column).cast("double")
    keys = [column(c) for c in dims]
    aggregates = [F.count(F.lit(1)).alias("__n"), F.sum(outcome).alias("__o")]
    if kind == "Bernoulli":
        keys.append(column(expectations_column).cast("double").alias("__e"))
    elif kind == "Poisson":
        aggregates.append(F.sum(column(expectations_column).cast("double")).alias("__e"))
    frame = data.where(column(outcomes_column).isNotNull() & column(expectations_column).isNotNull())
    return frame.groupBy(*keys).agg(*aggregates)


def _collect_coded(cells, width, kind):
    """Collects the cells and codes them; None when there are none."""
    schema = cells.schema
    # Frames of other Spark front ends may not offer Arrow collection; they keep the row path.
    if hasattr(cells, "_collect_as_arrow") and all(_arrow_codable(schema[d].dataType) for d in range(width)):
        batches = cells._collect_as_arrow()
        if not batches or not sum(b.num_rows for b in batches):
            return None
        return _code_arrow(pa.Table.from_batches(batches), schema, width, kind)
    rows = cells.collect()
    return _code_rows(rows, width, kind) if rows else None


class MDSS:
    def __init__(self, scoring_function):
        if not isinstance(scoring_function, ScoringFunction):
            raise TypeError("scoring_function must be a Bernoulli, BerkJones or Poisson scoring function")
        self.scoring_function = scoring_function

    def scan(self, data, outcomes_column, expectations_column, penalty, num_iters, verbose=False, seed=0):
        """Returns (subset, score): subset maps each constrained column to its sorted list of values ({} = all)."""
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

        width = len(dims)
        coded = _collect_coded(_cells(data, dims, outcomes_column, expectations_column, kind), width, kind)
        if coded is None:
            raise ValueError("no rows to scan")
        codes, values, count, observed, expectation = coded
        if not np.all(np.isfinite(observed)):
            raise ValueError("outcomes must be finite numbers")
        if kind != "Poisson" and (np.any(observed < 0) or np.any(observed > count)):
            raise ValueError("outcomes must be 0 or 1 for the Bernoulli and BerkJones scoring functions")

        chosen, score = _kernels.subset_scan(
            codes, np.array([len(v) for v in values], dtype=np.int32), count, observed, expectation, kind,
            options["positive"], options["alpha"], float(penalty), num_iters, seed)
        subset = {dims[d]: [values[d][c] for c in chosen[d]] for d in range(width) if chosen[d]}
        if verbose:
            # At debug: a caller that asks for verbose output is not asking every host to print it.
            _logger.debug("subset scan over %d cells of %d dimensions: score %s", len(codes), width, score)
        return subset, float(score)
