"""Stands in for the drift data set record of the drift entity records, which are not part of this system.

A baseline data set holds, per column, the statistics that later production windows are compared with: category
counts for categorical columns, a histogram and its Gaussian density for numeric ones. Columns are computed
concurrently through the system's coroutine helpers.
"""
import io
import pickle
import uuid

import numpy as np
import pandas as pd
from orvanta.metrics.drift_v2.entity.column.data_column import DataColumn
from orvanta.metrics.drift_v2.entity.operation.operation import DataQualityIssue, Operation
from orvanta.metrics.drift_v2.entity.statistics.continuous_statistics import ContinuousStatistics
from orvanta.metrics.drift_v2.entity.statistics.discrete_statistics import DiscreteStatistics
from orvanta.metrics.drift_v2.utils.backgroundtasks import asyncify_fn, gather_with_concurrency
from orvanta.metrics.drift_v2.utils.constants import ColumnRole, DataQualityIssueKind, DataSetType, OperationKind
from orvanta.metrics.drift_v2.utils.limitpanel import effective_limitpanel

# What a stored accuracy model object may be made of: plain containers and NumPy arrays, nothing that runs code.
_ALLOWED_GLOBALS = {
    ("builtins", name) for name in ("dict", "list", "tuple", "set", "frozenset", "int", "float", "str", "bytes",
                                    "bool", "complex", "bytearray")
} | {("collections", "OrderedDict"), ("numpy.core.multiarray", "_reconstruct"), ("numpy", "ndarray"),
     ("numpy", "dtype"), ("numpy.core.multiarray", "scalar"), ("numpy._core.multiarray", "_reconstruct"),
     ("numpy._core.multiarray", "scalar")}


class _AllowListUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) not in _ALLOWED_GLOBALS:
            raise pickle.UnpicklingError(f"The archive's model object refers to {module}.{name}, which is not allowed")
        return super().find_class(module, name)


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
        return pd.DataFrame(data)
    raise TypeError(f"The drift data must be a pandas DataFrame or a dict, got {type(data).__name__}")


def _sample(frame, max_samples):
    if max_samples is not None and len(frame) > int(max_samples):
        return frame.sample(n=int(max_samples), random_state=np.random.RandomState(0))
    return frame


def _column_statistics(series, is_categorical, plot_samples, buffer_alpha):
    if is_categorical:
        return DiscreteStatistics.from_series(series, buffer_alpha=buffer_alpha)
    return ContinuousStatistics.from_series(series, bins=plot_samples)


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

    def _add_missing_values(self, frame):
        for name in self.columns:
            missing = int(frame[name].isna().sum())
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
        categorical = set(categorical_columns or [])
        roles = [(c, ColumnRole.FEATURE) for c in (feature_columns or [])]
        roles += [(c, role) for c, role in ((prediction_column, ColumnRole.PREDICTION),
                                            (probability_column, ColumnRole.PROBABILITY)) if c is not None]
        missing = [c for c, _ in roles if c not in frame.columns]
        if missing:
            raise ValueError(f"The data has no column {missing[0]!r}")
        controls = effective_limitpanel()
        plot_samples = controls.get_continuous_statistics_plot_samples()
        buffer_alpha = controls.get_discrete_buffer_alpha()
        flags = [c in categorical or not pd.api.types.is_numeric_dtype(frame[c]) for c, _ in roles]
        statistics = await gather_with_concurrency(
            *[asyncify_fn(_column_statistics, frame[c], flag, plot_samples, buffer_alpha)
              for (c, _), flag in zip(roles, flags)])
        for (name, role), flag, stats in zip(roles, flags, statistics):
            data_set._add_column(name, role, flag, stats)
        if controls.get_enable_data_quality():
            data_set._add_missing_values(frame)
        return data_set

    def to_dict(self):
        return {"id": self.id, "type": self.type.value,
                "problem_type": None if self.problem_type is None else str(self.problem_type),
                "row_count": self.row_count,
                "columns": [column.to_dict() for column in self.columns.values()]}

    @classmethod
    def from_dict(cls, dataset_dict):
        summary = dataset_dict["summary.json"]
        data_set = cls(DataSetType(summary["type"]), summary["id"])
        data_set.problem_type = summary.get("problem_type")
        data_set.row_count = summary.get("row_count", 0)
        for name, value in dataset_dict.items():
            if not name.startswith("operations/") or not isinstance(value, dict) or "statistics" not in value:
                continue
            record = (DiscreteStatistics if value["is_categorical"] else ContinuousStatistics).from_dict(
                value["statistics"])
            data_set._add_column(value["name"], ColumnRole(value["role"]), value["is_categorical"], record)
        data_set.drift_controls = dataset_dict.get("drift_controls.json")
        if "accuracy/meta_model.json" in dataset_dict:
            stream = dataset_dict.get("accuracy/meta_model_object.pkl")
            model_object = _AllowListUnpickler(io.BytesIO(stream.read())).load() if stream is not None else None
            data_set.meta_model = MetaModel(dataset_dict["accuracy/meta_model.json"], model_object,
                                            stream is not None)
            data_set.has_accuracy_drift = True
        return data_set
