from __future__ import annotations
from collections import Counter
from copy import deepcopy
from decimal import Decimal
from decimal import InvalidOperation
import numpy as np
from operator import attrgetter
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import MissingColumnError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.entity.explain_response import ContrastiveExplanation
from orvanta.metrics.explainability.entity.explain_response import ContrastiveExplanationSchema
from orvanta.metrics.explainability.entity.explain_response import Error
from orvanta.metrics.explainability.entity.explain_response import ErrorTarget
from orvanta.metrics.explainability.entity.explain_response import ExplanationFeature
from orvanta.metrics.explainability.entity.explain_response import PertinentNegative
from orvanta.metrics.explainability.entity.explain_response import PertinentPositive
import orvanta.metrics.explainability.explainers.contrastive.base_model
from orvanta.metrics.explainability.explainers.contrastive.base_model import BaseModel
from orvanta.metrics.explainability.explainers.contrastive.onefieldflip import SingleFeatureCf
from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import Pertinentfoil
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
import pandas
import pandas as pd
import typing
__all__: list[str] = ['BaseExplainer', 'BaseModel', 'ContrastiveExplanation', 'ContrastiveExplanationSchema', 'ContrastiveTabularExplainer', 'Counter', 'Decimal', 'Error', 'ErrorTarget', 'ExplainConfig', 'ExplainabilityMetricType', 'ExplanationFeature', 'InputDataType', 'InvalidOperation', 'MetricLogger', 'MissingColumnError', 'PertinentNegative', 'PertinentPositive', 'Pertinentfoil', 'PertinentfoilModel', 'ProblemType', 'ROUND_CEILING', 'ROUND_FLOOR', 'SingleFeatureCf', 'Transaction', 'attrgetter', 'deepcopy', 'logger', 'np', 'pd']
class ContrastiveTabularExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Class to compute contrastive explanation for structured data.
    
    Explains each decision of a classifier on tabular rows by contrast: the pertinent positive is the least of the row,
    measured from the training base values, that still gets the row's class; the pertinent negative is a changed row
    that the model puts in another class (found by a one-feature-at-a-time search and by the contrastive search).
    
    ContrastiveTabularExplainer(explain_config) keeps the ExplainConfig and reads nothing yet. It needs
    input_data_type InputDataType.STRUCTURED, a problem type other than regression, metric_types holding
    ExplainabilityMetricType.CONTRASTIVE, training_stats with "base_values", "stds", "mins", "maxs" and
    "categorical_counts" (TrainingStatsReader(document, features_schema).training_stats), features,
    numeric_features, categorical_features, features_schema, and optionally prediction_column, probability_column
    and meta_fields. Settings, optional, under parameters["contrastive"]:
      "enable_single_feature_pn"   True (default): try the one-feature search; False: the contrastive search alone.
      "single_feature_pn_default"  True (default): the one-feature search first; False: the contrastive search first.
    A key it does not know gets a UserWarning.
    
    explain(data, scoring_fn=score) takes a pandas DataFrame of the rows (the features; a "controllable_features"
    column may list per row the features that may change) and score(frame[, meta]) -> (predictions or None,
    probabilities), and returns a list, one dictionary per row:
      {"pertinent_positive": {"features": [{"feature_name", "feature_value", "importance"}, ...]},
       "pertinent_negative": {"features": [...], "prediction": <class the model gives the reported row>,
                              "probability": <its probability>, "is_pn_closest_point_to_pp": bool}}
    Numeric values are rounded to the row's own decimal places, with more places where that rounding would move the
    point back across the model's boundary; each reported point is scored as reported. A row that fails gives
    {"error": {"code": "QVXES1001E", "message": ..., ...}}; the others are explained.
    
    Raises ValueError for missing or invalid training statistics and TypeError for a wrong type of data, scoring_fn,
    settings or statistics.
    """
    def _ContrastiveTabularExplainer__compute_pertinentfoil_pn(self, pertinentfoil, pertinentfoil_resp):
        ...
    def _ContrastiveTabularExplainer__compute_pn(self, pertinentfoil, pertinentfoil_resp):
        ...
    def _ContrastiveTabularExplainer__compute_pp(self, pertinentfoil, pertinentfoil_resp):
        ...
    def _ContrastiveTabularExplainer__compute_single_feature_pn(self, pertinentfoil, pertinentfoil_resp):
        ...
    def _ContrastiveTabularExplainer__get_meta_values(self, data_row):
        ...
    def _ContrastiveTabularExplainer__get_pertinentfoil_exp(self, pertinentfoil_resp, data_row):
        ...
    def _ContrastiveTabularExplainer__get_pp_pn(self, pp_pn, features_importance, features_precision):
        ...
    def _ContrastiveTabularExplainer__get_precision(self, value):
        ...
    def _ContrastiveTabularExplainer__prepare_data(self, data):
        ...
    def _ContrastiveTabularExplainer__validate_and_get_stats(self):
        ...
    def __init__(self, explain_config):
        ...
    def explain_data(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None) -> list:
        """
        Explains every row of the frame: one entry per row, in row order.
        
        data: a pandas DataFrame holding the configured features (and the prediction, probability and meta columns when
        configured). scoring_fn: called with a frame of whole rows (and the one-row meta frame when meta fields are
        configured); returns (predictions or None, probabilities). Returns a list of plain dictionaries: the row's
        pertinent positive and pertinent negative, or its error entry. Called by explain(data=..., scoring_fn=...) after
        initialize().
        """
    def explain_row(self, data_row):
        """
        The dumped explanation of one row record, or its error entry.
        """
    def initialize(self) -> None:
        """
        Reads the contrastive settings and validates the training statistics.
        """
    def is_supported(self) -> bool:
        """
        Whether the configuration asks for contrastive explanations of structured classification rows.
        """
    @property
    def enable_single_feature_pn(self):
        """
        Whether the single-feature pertinent negative is tried at all (None: true).
        """
    @enable_single_feature_pn.setter
    def enable_single_feature_pn(self, value):
        ...
    @property
    def single_feature_pn_default(self):
        """
        Whether the single-feature pertinent negative is tried before the contrastive search (None: true).
        """
    @single_feature_pn_default.setter
    def single_feature_pn_default(self, value):
        ...
class Transaction:
    """
    A row's view of the training statistics, cut to its controllable features.
    """
    def __init__(self, config, pertinentfoil_stats, data_row):
        ...
class PertinentfoilModel(orvanta.metrics.explainability.explainers.contrastive.base_model.BaseModel):
    """
    The model adapter of one row over the caller's scoring callback.
    """
    def _PertinentfoilModel__update_label_map(self, predictions, probabilities):
        ...
    def __init__(self, transaction, scoring_fn, meta_values = None):
        ...
    def predict(self, data):
        """
        (class probabilities, predictions) of candidate rows over the controllable features, scored in one callback call as full rows.
        """
ROUND_CEILING: str = 'ROUND_CEILING'
ROUND_FLOOR: str = 'ROUND_FLOOR'
logger: orvanta.common.utils.tracewriter.MetricLogger
