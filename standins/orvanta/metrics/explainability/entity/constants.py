"""Stands in for the explainability constants module of the orvanta package, which is not part of this system.

String enumerations whose members compare equal to their value texts.
"""
# One enumeration of explanation types, and one string-enumeration base, for the whole package.
from orvanta.common.utils.constants import ExplanationType, _StrEnum  # noqa: F401


class LimeFeatureSelection(_StrEnum):
    FORWARD_SELECTION = "forward_selection"
    HIGHEST_WEIGHTS = "highest_weights"
    LASSO_PATH = "lasso_path"
    NONE = "none"
    AUTO = "auto"


class GlobalAggregationMethod(_StrEnum):
    MEAN_ABS = "mean_abs"
