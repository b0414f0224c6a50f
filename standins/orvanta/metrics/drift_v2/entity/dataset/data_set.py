"""Stands in for the drift data set record of the drift entity records, which are not part of this system.

A baseline data set holds, per column, the statistics that later production windows are compared with: category
counts for categorical columns, a histogram and its Gaussian density for numeric ones. Columns are computed
concurrently through the system's coroutine helpers.
"""
import collections
import collections.abc
import io
import math
import pickle
import reprlib
import uuid

import numpy as np
import pandas as pd
from orvanta.metrics.drift_v2.entity.column.data_column import DataColumn
from orvanta.metrics.drift_v2.entity.operation.operation import DataQualityIssue, Operation
from orvanta.metrics.drift_v2.entity.statistics.continuous_statistics import ContinuousStatistics
from orvanta.metrics.drift_v2.entity.statistics.discrete_statistics import DiscreteStatistics
from orvanta.metrics.drift_v2.utils.backgroundtasks import asyncify_fn, gather_with_concurrency
from orvanta.metrics.drift_v2.utils.constants import ColumnRole, DataQualityIssueKind, DataSetType, OperationKind
from orvanta.metrics.drift_v2.utils.limitpanel import effective_limitpanel, level_control, whole_number

# What a stored accuracy model object may be made of: plain values (the pickle opcodes build lists, dicts, tuples,
# strings, numbers and bytes themselves), sets, complex numbers, ordered dicts, and NumPy arrays and scalars of
# booleans, numbers and text. No global that turns a number from the pickle into memory is callable: bytes(n),
# bytearray(n), list(b"...") and their kind are not admitted, NumPy's reconstruction helpers go through the checks
# below, and the states that BUILD hands to a dtype or an array are checked before NumPy sees them (a forged dtype
# state can make NumPy crash the interpreter).
_PLAIN_DTYPE_KINDS = "biufcUS"


def _plain_dtype(obj, align=False, copy=False):
    try:
        dtype = np.dtype(obj) if type(obj) is str else None
    except (TypeError, ValueError):
        dtype = None
    if dtype is None or dtype.kind not in _PLAIN_DTYPE_KINDS or dtype.fields is not None or dtype.subdtype is not None:
        raise pickle.UnpicklingError(f"The archive's model object holds NumPy values of type {obj!r}, "
                                     "which is not allowed")
    return np.dtype(obj, copy=True)  # its own descriptor: BUILD may set its byte order


class _ArrayType:
    """numpy.ndarray as the pickle names it: only the type argument of _reconstruct, never called."""

    def __call__(self, *args, **kwargs):
        raise pickle.UnpicklingError("The archive's model object calls numpy.ndarray, which is not allowed")


_ARRAY_TYPE = _ArrayType()


def _reconstruct(subtype, shape, dtype):
    # NumPy pickles every array as an empty one of bytes, then fills it through BUILD.
    empty = type(shape) is tuple and len(shape) == 1 and type(shape[0]) is int and shape[0] == 0
    if subtype is not _ARRAY_TYPE or not empty or type(dtype) is not bytes or dtype != b"b":
        raise pickle.UnpicklingError("The archive's model object builds an array in a way NumPy never pickles")
    return np.core.multiarray._reconstruct(np.ndarray, (0,), b"b")


def _scalar(dtype, data=None):
    if not isinstance(dtype, np.dtype) or type(data) is not bytes or len(data) != dtype.itemsize:
        raise pickle.UnpicklingError("The archive's model object builds a NumPy scalar without its bytes")
    return np.core.multiarray.scalar(dtype, data)


def _frombuffer(buffer, dtype, shape, order):
    # Protocol 5 pickles an array as its bytes with their type and shape.
    plain = type(buffer) in (bytes, bytearray) and isinstance(dtype, np.dtype) and type(shape) is tuple \
        and all(type(n) is int and n >= 0 for n in shape) and type(order) is str and order in ("C", "F")
    if not plain or len(buffer) != math.prod(shape) * dtype.itemsize:
        raise pickle.UnpicklingError("The archive's model object builds an array from bytes that do not fit it")
    return np.frombuffer(buffer, dtype=dtype).reshape(shape, order=order)


_ALLOWED_GLOBALS = {
    ("builtins", "set"): set, ("builtins", "frozenset"): frozenset, ("builtins", "complex"): complex,
    ("collections", "OrderedDict"): collections.OrderedDict,
    ("numpy", "dtype"): _plain_dtype, ("numpy", "ndarray"): _ARRAY_TYPE,
} | {(module, "_reconstruct"): _reconstruct for module in ("numpy.core.multiarray", "numpy._core.multiarray")} \
  | {(module, "scalar"): _scalar for module in ("numpy.core.multiarray", "numpy._core.multiarray")} \
  | {(module, "_frombuffer"): _frombuffer for module in ("numpy.core.numeric", "numpy._core.numeric")}


def _check_dtype_state(dtype, state):
    # Only the byte order may differ from the clean descriptor's own state.
    clean = dtype.__reduce__()[2]
    orders = ("|",) if clean[1] == "|" else ("<", ">", "=")
    plain = type(state) is tuple and all(value is None or type(value) in (int, str) for value in state)
    if not plain or len(state) != len(clean) or state[0] != clean[0] or state[2:] != clean[2:] \
            or state[1] not in orders:
        raise pickle.UnpicklingError(f"The archive's model object gives the dtype {dtype} a state it cannot have")


def _check_array_state(state):
    if type(state) is not tuple or len(state) != 5:
        raise pickle.UnpicklingError("The archive's model object gives an array a state it cannot have")
    version, shape, dtype, fortran, data = state
    if version != 1 or type(shape) is not tuple or not all(type(n) is int and n >= 0 for n in shape) \
            or not isinstance(dtype, np.dtype) or dtype.kind not in _PLAIN_DTYPE_KINDS or type(fortran) is not bool \
            or type(data) is not bytes or len(data) != math.prod(shape) * dtype.itemsize:
        raise pickle.UnpicklingError("The archive's model object gives an array a state it cannot have")


class _AllowListUnpickler(pickle._Unpickler):
    # The pure-Python unpickler, as only it lets BUILD be checked; model objects are small enough for it.
    dispatch = dict(pickle._Unpickler.dispatch)

    def find_class(self, module, name):
        found = _ALLOWED_GLOBALS.get((module, name))
        if found is None:
            raise pickle.UnpicklingError(f"The archive's model object refers to {module}.{name}, which is not allowed")
        return found

    def _checked_build(self):
        inst, state = self.stack[-2], self.stack[-1]
        if isinstance(inst, np.dtype):
            _check_dtype_state(inst, state)
        elif type(inst) is np.ndarray:
            _check_array_state(state)
        else:
            raise pickle.UnpicklingError(f"The archive's model object sets the state of a {type(inst).__name__}, "
                                         "which is not allowed")
        self.load_build()

    dispatch[pickle.BUILD[0]] = _checked_build


class MetaModel:
    """The accuracy meta model of a data set: its description and the trained object."""

    def __init__(self, description, model_object=None, is_trained_without_errors=True):
        self.description = description
        self.model_object = model_object
        self.is_trained_without_errors = is_trained_without_errors

    def to_dict(self):
        return dict(self.description)


def _as_frame(data):
    if isinstance(data, pd.DataFrame):
        return data
    if isinstance(data, dict):
        try:
            return pd.DataFrame(data)
        except ValueError as error:
            raise ValueError(f"The drift data, a dict of columns, does not make a table: {error}") from error
    raise TypeError(f"The drift data must be a pandas DataFrame or a dict, got {type(data).__name__}")


def _column_names(value, key):
    # A text is iterable too, and would be read letter by letter as column names.
    if value is None:
        return []
    if isinstance(value, (str, bytes, dict)) or not isinstance(value, collections.abc.Iterable):
        raise TypeError(f"The configuration's {key!r} must be a list of column names, got {type(value).__name__} "
                        f"{value!r}")
    names = list(value)
    for name in names:
        _column_name(name, key)
    return names


def _column_name(value, key):
    if not isinstance(value, collections.abc.Hashable):
        raise TypeError(f"The configuration's {key!r} must name columns, got {type(value).__name__} {value!r}")
    return value


def _sample(frame, max_samples):
    if max_samples is None:
        return frame
    count = whole_number(max_samples, "The setting 'max_samples'", 0)
    if len(frame) > count:
        return frame.sample(n=count, random_state=np.random.RandomState(0))
    return frame


def _column_statistics(series, is_categorical, plot_samples, buffer_alpha):
    if is_categorical:
        return DiscreteStatistics.from_series(series, buffer_alpha=buffer_alpha)
    return ContinuousStatistics.from_series(series, bins=plot_samples)


def column_controls(controls):
    """The two drift controls that describe a column: histogram bins of a numeric one, the buffer level of a
    categorical one."""
    bins = whole_number(controls.get_continuous_statistics_plot_samples(),
                        "The drift control 'continuous_statistics_plot_samples'", 1, array_length=True)
    # A level of 0 gives infinite buffers.
    alpha = level_control(controls.get_discrete_buffer_alpha(), "discrete_buffer_alpha", above_zero=True)
    return bins, alpha


class DriftDataSet:
    def __init__(self, data_set_type=DataSetType.BASELINE, id=None):
        self.id = id if id is not None else uuid.uuid4().hex
        self.type = DataSetType(data_set_type)
        self.problem_type = None
        self.row_count = 0
        self.columns = {}
        self.statistics = {}
        self.operations = {}
        self.data_quality_issues = {}
        self.meta_model = None
        self.has_accuracy_drift = False
        self.drift_controls = None
        self.feature_importance = None

    def _add_column(self, name, role, is_categorical, statistics):
        column = DataColumn(name, self, role, is_categorical)
        self.columns[name] = column
        self.statistics[name] = statistics
        index = len(self.operations)
        kind = OperationKind.DISCRETE_STATISTICS if is_categorical else OperationKind.CONTINUOUS_STATISTICS
        self.operations[name] = Operation(kind, f"{kind.value}:{name}", self, f"{index:04d}.json",
                                          {**column.to_dict(), "statistics": statistics.to_dict()},
                                          source_column=column)

    def _add_missing_values(self, frame, counted=None):
        """`counted`: the missing values per column where the caller has counted them already."""
        for name in self.columns:
            missing = counted[name] if counted is not None else int(frame[name].isna().sum())
            if missing:
                index = len(self.data_quality_issues)
                self.data_quality_issues[name] = DataQualityIssue(
                    DataQualityIssueKind.MISSING_VALUES, name, f"{index:04d}.json",
                    {"missing": missing, "rows": int(len(frame))})

    @classmethod
    async def factory(cls, data, data_set_type, feature_columns, feature_importance, problem_type,
                      categorical_columns, label_column, prediction_column, probability_column, max_samples,
                      scoring_fn, drift_controls):
        frame = _sample(_as_frame(data), max_samples)
        data_set = cls(data_set_type)
        data_set.problem_type = problem_type
        data_set.row_count = int(len(frame))
        data_set.drift_controls = drift_controls
        data_set.feature_importance = feature_importance
        categorical = set(_column_names(categorical_columns, "categorical_columns"))
        roles = [(c, ColumnRole.FEATURE) for c in _column_names(feature_columns, "feature_columns")]
        roles += [(_column_name(c, key), role) for c, key, role in (
            (prediction_column, "prediction_column", ColumnRole.PREDICTION),
            (probability_column, "probability_column", ColumnRole.PROBABILITY)) if c is not None]
        missing = [c for c, _ in roles if c not in frame.columns]
        if missing:
            raise ValueError(f"The data has no column {missing[0]!r}")
        controls = effective_limitpanel()
        plot_samples, buffer_alpha = column_controls(controls)
        flags = [c in categorical or not pd.api.types.is_numeric_dtype(frame[c]) for c, _ in roles]
        statistics = await gather_with_concurrency(
            *[asyncify_fn(_column_statistics, frame[c], flag, plot_samples, buffer_alpha)
              for (c, _), flag in zip(roles, flags)])
        for (name, role), flag, stats in zip(roles, flags, statistics):
            data_set._add_column(name, role, flag, stats)
        if controls.get_enable_data_quality():
            data_set._add_missing_values(frame)
        return data_set

    def __repr__(self):
        return (f"{type(self).__name__}(type={self.type.value!r}, id={self.id!r}, rows={self.row_count}, "
                f"columns={reprlib.repr(list(self.columns))}{self._repr_extra()})")

    def _repr_extra(self):
        return ""

    def to_dict(self):
        return {"id": self.id, "type": self.type.value,
                "problem_type": None if self.problem_type is None else str(self.problem_type),
                "row_count": self.row_count,
                "columns": [column.to_dict() for column in self.columns.values()]}

    @classmethod
    def from_dict(cls, dataset_dict):
        summary = dataset_dict.get("summary.json")
        if not isinstance(summary, dict) or "id" not in summary or "type" not in summary:
            raise ValueError("A drift archive's summary.json must be an object with an id and a type")
        data_set_type = DataSetType(summary["type"])
        if data_set_type == DataSetType.PRODUCTION:
            # Late import: the production record builds on this module.
            from orvanta.metrics.drift_v2.entity.dataset.payload_data_set import PayloadDataSet

            data_set = PayloadDataSet()
            data_set.id = summary["id"]
        else:
            data_set = DriftDataSet(data_set_type, summary["id"])
        data_set._restore(summary, dataset_dict)
        return data_set

    def _restore(self, summary, dataset_dict):
        """Fills the data set from an archive's members, operations in archive order."""
        self.problem_type = summary.get("problem_type")
        self.row_count = summary.get("row_count", 0)
        for name, value in dataset_dict.items():
            if name.startswith("operations/") and isinstance(value, dict):
                self._restore_operation(value)
        self.drift_controls = dataset_dict.get("drift_controls.json")
        if "accuracy/meta_model.json" in dataset_dict:
            stream = dataset_dict.get("accuracy/meta_model_object.pkl")
            model_object = _AllowListUnpickler(io.BytesIO(stream.read())).load() if stream is not None else None
            self.meta_model = MetaModel(dataset_dict["accuracy/meta_model.json"], model_object, stream is not None)
            self.has_accuracy_drift = True

    def _restore_operation(self, value):
        if "statistics" not in value:
            return
        statistics = DiscreteStatistics if value["is_categorical"] else ContinuousStatistics
        record = statistics.from_dict(value["statistics"])
        self._add_column(value["name"], ColumnRole(value["role"]), value["is_categorical"], record)
