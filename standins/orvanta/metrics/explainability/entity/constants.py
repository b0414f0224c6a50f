"""Stands in for the explainability constants module of the orvanta package, which is not part of this system.

String enumerations whose members compare equal to their value texts.
"""
from enum import Enum

# One enumeration of explanation types for the whole package.
from orvanta.common.utils.constants import ExplanationType  # noqa: F401


class _StrEnum(str, Enum):
    def __str__(self):
        return self.value


class LimeFeatureSelection(_StrEnum):
    FORWARD_SELECTION = "forward_selection"
    HIGHEST_WEIGHTS = "highest_weights"
    LASSO_PATH = "lasso_path"
    NONE = "none"
    AUTO = "auto"


class GlobalAggregationMethod(_StrEnum):
    MEAN_ABS = "mean_abs"
