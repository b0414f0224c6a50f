"""Stands in for the production drift data set record of the drift entity records, which are not part of this
system.

A production window is compared with the baseline column by column through the drift statistics: the
Jensen-Shannon distance and the per-category table for categorical columns, the overlap coefficient, the total
variation and the significant intervals for numeric ones.
"""
import numpy as np
import pandas as pd
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.drift_v2.entity.dataset.data_set import (
    DriftDataSet,
    _as_frame,
    _sample,
    column_controls,
)
from orvanta.metrics.drift_v2.entity.operation.operation import Operation
from orvanta.metrics.drift_v2.entity.statistics.continuous_statistics import ContinuousStatistics
from orvanta.metrics.drift_v2.entity.statistics.discrete_statistics import DiscreteStatistics
from orvanta.metrics.drift_v2.utils.backgroundtasks import asyncify_fn, gather_with_concurrency
from orvanta.metrics.drift_v2.utils.constants import DataSetType, OperationKind
from orvanta.metrics.drift_v2.utils.limitpanel import effective_limitpanel, whole_number

from orvanta.metrics.drift_v2.utils import driftmoments

logger = MetricLogger(__name__)


def _discrete_drift(baseline, series, present, buffer_alpha):
    """`present`: how many values of `series` are not missing."""
    # A category the baseline never saw is a category of its own, with a baseline share of 0: the distance is then
    # the one over both sides' categories, and a larger unseen share moves it further.
    seen = set(baseline.fields)
    unseen = sorted(set(series.dropna().astype(str)) - seen)
    baseline.check_same_kind(series, unseen)
    fields = list(baseline.fields) + unseen
    production = DiscreteStatistics.from_series(series, fields=fields, buffer_alpha=buffer_alpha, count=present)
    if present == 0 or baseline.count == 0:
        return production, {"jensen_shannon": None, "categories": []}
    widened = baseline.widened(unseen, buffer_alpha) if unseen else baseline
    contributions = driftmoments.get_elementwise_contribution(widened, production)
    table = driftmoments.get_significant_categories(widened, production, contributions)
    return production, {"jensen_shannon": driftmoments.get_jensen_shannon_distance(contributions),
                        "categories": [record.to_dict() for record in table]}


def _continuous_drift(baseline, series, plot_samples):
    baseline.check_same_kind(series)
    production = ContinuousStatistics.from_series(series, bins=plot_samples)
    if production.count == 0 or baseline.count == 0:
        return production, {"overlap_coefficient": None, "total_variation": None, "intervals": []}
    low, high = baseline.get_combined_min(production), baseline.get_combined_max(production)
    with np.errstate(over="ignore"):
        span = np.float64(high) - np.float64(low)
    if not np.isfinite(span):
        raise ValueError(f"The column {series.name!r} spans {low:g} to {high:g} across the baseline and production: "
                         "a range wider than a double holds, so no density grid can cover it")
    paired = driftmoments.compute_paired_density(baseline, production)
    intervals = driftmoments.get_significant_intervals(baseline, production, paired)
    drift = {"overlap_coefficient": driftmoments.get_overlap_coefficient(paired),
             "total_variation": driftmoments.get_total_variation(paired),
             "intervals": [record.to_dict() for record in intervals]}
    unusable = [name for name in ("overlap_coefficient", "total_variation") if not np.isfinite(drift[name])]
    if unusable:
        raise ValueError(f"The drift of the column {series.name!r} came out as {drift[unusable[0]]} "
                         f"({unusable[0]}): its densities on the grid are not usable numbers")
    return production, drift


_DRIFT_KINDS = (OperationKind.DISCRETE_DRIFT.value, OperationKind.CONTINUOUS_DRIFT.value)
_DRIFT_MEMBER_FIELDS = ("name", "kind", "source_column", "column")


def _window(frame, column, start, end):
    if column is None or column not in frame.columns or (start is None and end is None):
        return frame
    aware = any(t is not None and t.tzinfo is not None for t in (start, end))
    try:
        stamps = pd.to_datetime(frame[column], utc=aware)
    except (ValueError, TypeError) as error:
        raise ValueError(f"The record_timestamp_column {column!r} must hold timestamps for the configured time "
                         f"window: {error}") from error
    keep = np.ones(len(frame), dtype=bool)
    if start is not None:
        keep &= (stamps >= start).to_numpy()
    if end is not None:
        keep &= (stamps <= end).to_numpy()
    return frame[keep]


class PayloadDataSet(DriftDataSet):
    def __init__(self):
        super().__init__(DataSetType.PRODUCTION)
        self.baseline_id = None
        self.monitoring_run_id = None
        self.drift = {}

    async def initialize(self, data, baseline_data_set, monitoring_run_id, record_id_column, record_timestamp_column,
                         start_timestamp, end_timestamp, min_samples, max_samples):
        frame = _window(_as_frame(data), record_timestamp_column, start_timestamp, end_timestamp)
        if min_samples is not None and len(frame) < whole_number(min_samples, "The setting 'min_samples'", 0):
            raise ValueError(f"The production window holds {len(frame)} records, fewer than min_samples={min_samples}")
        frame = _sample(frame, max_samples)
        self.baseline_id = baseline_data_set.id
        self.monitoring_run_id = monitoring_run_id
        self.problem_type = baseline_data_set.problem_type
        self.row_count = int(len(frame))
        controls = effective_limitpanel()
        plot_samples, buffer_alpha = column_controls(controls)
        names = [n for n in baseline_data_set.columns if n in frame.columns]
        # Counted once for both the data-quality records and the categorical columns' present values.
        missing = {name: int(frame[name].isna().sum()) for name in names}
        jobs = []
        for name in names:
            column = baseline_data_set.columns[name]
            baseline = baseline_data_set.statistics[name]
            if column.is_categorical:
                jobs.append(asyncify_fn(_discrete_drift, baseline, frame[name], len(frame) - missing[name],
                                        buffer_alpha))
            else:
                jobs.append(asyncify_fn(_continuous_drift, baseline, frame[name], plot_samples))
        results = await gather_with_concurrency(*jobs)
        for name, (statistics, drift) in zip(names, results):
            base = baseline_data_set.columns[name]
            self._add_column(name, base.role, base.is_categorical, statistics)
            self._add_drift(name, drift)
        self._add_missing_values(frame, missing)
        self._warn_what_is_left_out(baseline_data_set, frame, start_timestamp, end_timestamp)
        return self

    def _warn_what_is_left_out(self, baseline_data_set, frame, start_timestamp, end_timestamp):
        # A data set without rows, or without a column, shows it only by what it lacks: the build's one record of
        # each, once the data set is complete.
        if self.row_count == 0:
            where = "" if start_timestamp is None and end_timestamp is None else " in the configured time window"
            logger.log_warning(f"The production data has no rows{where}: the production drift data set has no drift "
                               "figure for any column.")
        for name in baseline_data_set.columns:
            if name not in frame.columns:
                logger.log_warning(f"The baseline column {name!r} matches no column of the production data: the "
                                   "production drift data set has no drift for it. Check the column names.")

    def _add_drift(self, name, drift):
        column = self.columns[name]
        self.drift[name] = drift
        kind = OperationKind.DISCRETE_DRIFT if column.is_categorical else OperationKind.CONTINUOUS_DRIFT
        index = len(self.operations)
        self.operations[f"drift:{name}"] = Operation(kind, f"{kind.value}:{name}", self, f"{index:04d}.json",
                                                     {"column": name, **drift}, source_column=column)

    def _restore(self, summary, dataset_dict):
        super()._restore(summary, dataset_dict)
        self.baseline_id = summary.get("baseline_id")
        self.monitoring_run_id = summary.get("monitoring_run_id")
        # The archive's controls are those the build was configured with; the data set itself carries none.
        self.drift_controls = None

    def _restore_operation(self, value):
        if value.get("kind") not in _DRIFT_KINDS:
            super()._restore_operation(value)
            return
        if value.get("column") not in self.columns:
            raise ValueError(f"The archive holds drift for the column {value.get('column')!r} before, or without, "
                             "that column's statistics")
        # A drift member is the operation's own fields followed by the column's drift.
        drift = {key: item for key, item in value.items() if key not in _DRIFT_MEMBER_FIELDS}
        self._add_drift(value["column"], drift)

    def _repr_extra(self):
        return f", baseline_id={self.baseline_id!r}, monitoring_run_id={self.monitoring_run_id!r}"

    def to_dict(self):
        return {**super().to_dict(), "baseline_id": self.baseline_id, "monitoring_run_id": self.monitoring_run_id}
