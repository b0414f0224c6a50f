"""Stands in for the companion constants module of the orvanta package, which is not part of this system.

String enumerations whose members compare equal to their string values; configurations and results hold the
values.
"""
from enum import Enum


class _StrEnum(str, Enum):
    def __str__(self):
        return self.value


class MetricGroupType(_StrEnum):
    FAIRNESS = "fairness"
    EXPLAINABILITY = "explainability"
    DRIFT = "drift_v2"


class FairnessMetricType(_StrEnum):
    SPD = "statistical_parity_difference"
    SED = "smoothed_empirical_differential"
    MEASURES = "performance_measures"
    MDSS = "subset_scan"
    MID = "mean_individual_disparity"
    # The two text transformer types are the lower-cased class names that TransformerFactory.create resolves.
    TPSD = "veqtextpreparestructureddata"
    TP = "veqtextperturbations"


class ProblemType(_StrEnum):
    BINARY = "binary"
    MULTICLASS = "multiclass"
    REGRESSION = "regression"


class InputDataType(_StrEnum):
    STRUCTURED = "structured"
    TEXT = "unstructured_text"
    IMAGE = "unstructured_image"


class ExplainabilityMetricType(_StrEnum):
    LIME = "lime"
    SHAP = "shap"
    CONTRASTIVE = "contrastive"
    CONTRASTIVE_TEXT = "contrastive_text"
    CONTRASTIVE_ANAMOLY = "contrastive_anamoly"
    PROTODASH = "protodash"
    INPUT_REDUCTION = "input_reduction"


class ExplanationType(_StrEnum):
    LOCAL = "local_explanation"
    GLOBAL = "global_explanation"
