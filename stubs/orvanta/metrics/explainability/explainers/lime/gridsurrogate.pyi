from __future__ import annotations
from copy import copy
from copy import deepcopy
from json import loads as json_loads
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import MissingColumnError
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
__all__: list[str] = ['BaseExplainer', 'Error', 'ErrorTarget', 'ExplainabilityMetricType', 'ExplanationType', 'FeatureObjectParser', 'GlobalAggregationMethod', 'InputDataType', 'LimeExplanation', 'LimeExplanationSchema', 'LimeFeatureSelection', 'LimeTabularExplainer', 'LimeTabularResponse', 'MetricLogger', 'MissingColumnError', 'PositiveCoefficientsRegressor', 'Prediction', 'ProblemType', 'copy', 'deepcopy', 'json_loads', 'logger', 'np', 'pd']
class LimeTabularExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    LIME explanations of structured (tabular) rows: one local explanation per row, and their global summary.
    
    LimeTabularExplainer(explain_config) takes an ExplainConfig with input_data_type InputDataType.STRUCTURED,
    ExplainabilityMetricType.LIME among metric_types, problem_type, features (with categorical_features,
    numeric_features and features_schema), training_stats (the training statistics that stand in for the
    training rows; TrainingStatsReader types a JSON document), prediction_column, probability_column (for
    classification) and optionally meta_fields. parameters["lime"] holds the settings: features_count,
    perturbations_count, discretize_continuous, sample_around_instance, kernel_width, feature_selection,
    scored_perturbations, force_perturb, explanation_types, aggregation_methods; a key it does not know is
    ignored with a warning. Then call explain(data, scoring_fn=...).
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
    def explain(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None = None, **kwargs) -> dict:
        """
        Explains every row of `data`: {"local_explanations": [...], "global_explanation": {...}}.
        
        data: a pandas DataFrame of scored rows: the configured feature columns, the recorded prediction and, for
        classification, the recorded class probabilities (a list per row, or its JSON text such as "[0.3, 0.7]"),
        plus the meta fields when configured.
        scoring_fn: the model, called as scoring_fn(frame) (or scoring_fn(frame, meta) with a one-row frame of the
        row's meta values) with a frame of perturbed rows in the feature columns; it returns the pair
        (predictions, probabilities), one element per row of the frame (probabilities None for regression;
        predictions may be None). It may be None when parameters["lime"]["scored_perturbations"] holds the
        scores.
        
        Returns one local explanation per row, in order: {"predictions": [...]} with the explanation features
        (feature_name, weight, raw_weight, feature_value or feature_range), or {"error": {...}} for a row that
        failed, whose message names the row and the cause; and the global summary (mean absolute weights per
        class), an empty dictionary unless "global_explanation" is among the explanation types. Settings,
        training statistics or a frame that cannot be used raise TypeError or ValueError before a row is
        explained.
        """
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
