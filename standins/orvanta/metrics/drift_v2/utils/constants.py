"""Stands in for the drift constants module of the orvanta package, which is not part of this system.

String enumerations whose members compare equal to their values; a lookup of an unknown value raises ValueError.
"""
from enum import Enum


class _StrEnum(str, Enum):
    def __str__(self):
        return self.value


class SignificantIntervalMode(_StrEnum):
    BOTH = "both"
    B_GT_P = "baseline_greater"
    P_GT_B = "production_greater"


class DataSetType(_StrEnum):
    BASELINE = "baseline"
    PRODUCTION = "production"


class DiscreteMetricName(_StrEnum):
    JENSEN_SHANNON = "jensen_shannon"
    TOTAL_VARIATION = "total_variation"


class ContinuousMetricName(_StrEnum):
    OVERLAP_COEFFICIENT = "overlap_coefficient"
    TOTAL_VARIATION = "total_variation"
    JENSEN_SHANNON = "jensen_shannon"


class ColumnRole(_StrEnum):
    FEATURE = "feature"
    PREDICTION = "prediction"
    PROBABILITY = "probability"
    LABEL = "label"


class OperationKind(_StrEnum):
    DISCRETE_STATISTICS = "discrete_statistics"
    CONTINUOUS_STATISTICS = "continuous_statistics"
    DISCRETE_DRIFT = "discrete_drift"
    CONTINUOUS_DRIFT = "continuous_drift"


class DataQualityIssueKind(_StrEnum):
    MISSING_VALUES = "missing_values"
