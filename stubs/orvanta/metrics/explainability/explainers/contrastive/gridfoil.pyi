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
__all__: list[str] = ['BaseExplainer', 'BaseModel', 'ContrastiveExplanation', 'ContrastiveExplanationSchema', 'ContrastiveTabularExplainer', 'Counter', 'Decimal', 'Error', 'ErrorTarget', 'ExplainConfig', 'ExplainabilityMetricType', 'ExplanationFeature', 'InputDataType', 'InvalidOperation', 'MetricLogger', 'PertinentNegative', 'PertinentPositive', 'Pertinentfoil', 'PertinentfoilModel', 'ProblemType', 'SingleFeatureCf', 'Transaction', 'attrgetter', 'deepcopy', 'logger', 'np', 'pd']
class ContrastiveTabularExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Class to compute contrastive explanation for structured data.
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
        Explains every row of the frame: one entry per row.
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
logger: orvanta.common.utils.tracewriter.MetricLogger
