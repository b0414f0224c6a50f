from __future__ import annotations
from copy import copy
from copy import deepcopy
from json import loads as json_loads
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.constants import GlobalAggregationMethod
from orvanta.metrics.explainability.entity.constants import LimeFeatureSelection
from orvanta.metrics.explainability.entity.explain_response import Error
from orvanta.metrics.explainability.entity.explain_response import ErrorTarget
from orvanta.metrics.explainability.entity.explain_response import LimeExplanation
from orvanta.metrics.explainability.entity.explain_response import LimeExplanationSchema
from orvanta.metrics.explainability.entity.explain_response import Prediction
from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
import pandas
import pandas as pd
import typing
__all__: list[str] = ['BaseExplainer', 'Error', 'ErrorTarget', 'ExplainabilityMetricType', 'ExplanationType', 'FeatureObjectParser', 'GlobalAggregationMethod', 'InputDataType', 'LimeExplanation', 'LimeExplanationSchema', 'LimeFeatureSelection', 'LimeTabularExplainer', 'LimeTabularResponse', 'MetricLogger', 'PositiveCoefficientsRegressor', 'Prediction', 'ProblemType', 'copy', 'deepcopy', 'json_loads', 'logger', 'np', 'pd']
class LimeTabularExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    LIME explanations of structured rows.
    """
    def _LimeTabularExplainer__convert_data(self, data):
        ...
    def _LimeTabularExplainer__explain_row(self, data_row):
        ...
    def _LimeTabularExplainer__get_classification_explanation(self, data_row):
        ...
    def _LimeTabularExplainer__get_explanation_features(self, lime_predictions):
        ...
    def _LimeTabularExplainer__get_global_explanation(self, explanations):
        ...
    def _LimeTabularExplainer__get_labels(self, data_row):
        ...
    def _LimeTabularExplainer__get_lime_explainer(self, mode):
        ...
    def _LimeTabularExplainer__get_meta_values(self, data_row):
        ...
    def _LimeTabularExplainer__get_positive_features(self, lime_response, data_row):
        ...
    def _LimeTabularExplainer__get_regression_explanation(self, data_row):
        ...
    def _LimeTabularExplainer__prepare_data(self, data):
        ...
    def _LimeTabularExplainer__scoring_fn(self, data):
        ...
    def _LimeTabularExplainer__set_label_map(self, predictions, probabilities):
        ...
    def _LimeTabularExplainer__set_possible_predictions(self, predictions):
        ...
    def _LimeTabularExplainer__validate_stats(self):
        ...
    def explain_data(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None = None) -> dict:
        """
        Explains every row of the frame and summarises the explanations.
        """
    def initialize(self) -> None:
        """
        Reads the LIME settings and the training statistics.
        """
    def is_supported(self) -> bool:
        """
        Whether the configuration asks for LIME on structured rows.
        """
    @property
    def aggregation_methods(self):
        """
        Global aggregations to compute: a list of GlobalAggregationMethod members (empty: MEAN_ABS).
        """
    @aggregation_methods.setter
    def aggregation_methods(self, value):
        ...
    @property
    def discretize_continuous(self):
        """
        Whether lime discretises the non-categorical features (None: true).
        """
    @discretize_continuous.setter
    def discretize_continuous(self, value):
        ...
    @property
    def explanation_types(self):
        """
        Explanation types to produce: a list of ExplanationType members (empty: LOCAL and GLOBAL).
        """
    @explanation_types.setter
    def explanation_types(self, value):
        ...
    @property
    def feature_selection(self):
        """
        Feature-selection mode of lime: a LimeFeatureSelection member (None: "lasso_path").
        """
    @feature_selection.setter
    def feature_selection(self, value):
        ...
    @property
    def features_count(self):
        """
        Features per local explanation: at most the number of features (empty: that number, at most 10).
        """
    @features_count.setter
    def features_count(self, value):
        ...
    @property
    def perturbations_count(self):
        """
        Perturbed samples per row, lime's num_samples (empty: 5000).
        """
    @perturbations_count.setter
    def perturbations_count(self, value):
        ...
    @property
    def sample_around_instance(self):
        """
        Whether continuous features are sampled around the explained row (None: false).
        """
    @sample_around_instance.setter
    def sample_around_instance(self, value):
        ...
class LimeTabularResponse:
    """
    The prediction entries of one row's LIME explanation.
    """
    def _LimeTabularResponse__get_explanation_from_weighted_features(self):
        ...
    def _LimeTabularResponse__get_label(self):
        ...
    def _LimeTabularResponse__get_others_label(self):
        ...
    def _LimeTabularResponse__get_prediction(self, prediction):
        ...
    def _LimeTabularResponse__get_predictions(self):
        ...
    def _LimeTabularResponse__get_raw_features(self):
        ...
    def _LimeTabularResponse__get_weighted_features(self):
        ...
    def _LimeTabularResponse__validate_feature_weights(self, weighted_features):
        ...
    def __init__(self, lime_explanation, problem_type, features, categorical_features, numeric_features, prediction, possible_predictions, label_map, discretize_continuous, probability = None, labels = None):
        ...
    def negative_weights_dominate(self):
        """
        Whether the negative weights outweigh the others.
        """
def __getattr__(name):
    ...
_MISSING: object
_orvanta_deferred: dict
logger: orvanta.common.utils.tracewriter.MetricLogger
