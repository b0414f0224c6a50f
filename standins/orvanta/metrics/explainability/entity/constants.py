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

    @classmethod
    def values(cls):
        return [member.value for member in cls]


class ShapAlgorithm(_StrEnum):
    KERNEL = "kernel"
    TREE = "tree"


class ShapAggregationMethod(_StrEnum):
    MEAN_ABS = "mean_abs"
    MAX_ABS = "max_abs"
    MEAN_SQ = "mean_sq"

    @classmethod
    def values(cls):
        return [member.value for member in cls]


# Number of segments the image explainer aims at by default.
FEATURES_COUNT = 10


class ImageSegmentAlgo(_StrEnum):
    QUICKSHIFT = "quickshift"
    SLIC = "slic"


class ImageHeuristic(_StrEnum):
    DEFAULT = "default"
    TOP_5_POSITIVE_TOP_5_NEGATIVE = "top_5_positive_top_5_negative"
    TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD = "top_5_positive_top_5_negative_threshold"
