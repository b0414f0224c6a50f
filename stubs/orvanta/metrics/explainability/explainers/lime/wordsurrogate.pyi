from __future__ import annotations
from collections import Counter
from copy import deepcopy
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import MissingColumnError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.constants import LimeFeatureSelection
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.entity.explain_response import Error
from orvanta.metrics.explainability.entity.explain_response import ErrorTarget
from orvanta.metrics.explainability.entity.explain_response import ExplanationFeature
from orvanta.metrics.explainability.entity.explain_response import LimeExplanation
from orvanta.metrics.explainability.entity.explain_response import LimeExplanationSchema
from orvanta.metrics.explainability.entity.explain_response import Prediction
from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
import pandas
import pandas as pd
from pathlib import Path
import posixpath as os_path
from re import escape
from re import finditer
import typing
__all__: list[str] = ['BaseExplainer', 'Counter', 'Error', 'ErrorTarget', 'ExplainConfig', 'ExplainabilityMetricType', 'ExplanationFeature', 'FeatureObjectParser', 'InputDataType', 'LimeExplanation', 'LimeExplanationSchema', 'LimeFeatureSelection', 'LimeTextExplainer', 'LimeTextResponse', 'MetricLogger', 'MissingColumnError', 'Path', 'Prediction', 'ProblemType', 'deepcopy', 'escape', 'finditer', 'logger', 'np', 'os_path', 'pd']
class LimeTextExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Class for invoking LimeTextExplainer and processing the response
    
    LimeTextExplainer(explain_config) takes an ExplainConfig with input_data_type InputDataType.TEXT,
    ExplainabilityMetricType.LIME among metric_types, problem_type, features (exactly one: the text column),
    prediction_column, probability_column and optionally meta_fields. parameters["lime"] holds the settings
    (see __init__); a key it does not know is ignored with a warning. Then call explain(data, scoring_fn=...).
    """
    def _LimeTextExplainer__explain_row(self, data_row):
        ...
    def _LimeTextExplainer__get_labels(self, data_row):
        ...
    def _LimeTextExplainer__get_meta_values(self, data_row):
        ...
    def _LimeTextExplainer__prepare_data(self, data):
        ...
    def _LimeTextExplainer__scoring_fn(self, data):
        ...
    def _LimeTextExplainer__set_label_map(self, predictions, probabilities):
        ...
    def _LimeTextExplainer__tokenize(self, text):
        ...
    def __init__(self, explain_config):
        """
        Settings (from the "lime" parameters): features_count, the number of words an explanation returns; perturbations_count, the perturbed texts per row; bag_of_words, a word is one feature wherever it occurs; exclude_stopwords and stop_words, the words removed first; ngrams, [1]; feature_selection, lime's feature selection; kernel_width, the width of lime's kernel; split_expression, a separator expression or a tokenizer callable.
        """
    def explain(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None = None, **kwargs) -> dict:
        """
        Explains the text of every row of `data`: {"local_explanations": [...]}.
        
        data: a pandas DataFrame with the text column, the recorded prediction, the recorded class probabilities
        (a list per row) and the meta fields when configured.
        scoring_fn: the model, called as scoring_fn(frame) (or scoring_fn(frame, meta) with a one-row frame of the
        row's meta values) with a frame of the distinct perturbed texts in the text column; it returns the pair
        (predictions, probabilities), one element per text (predictions may be None).
        
        Returns one entry per row, in order: {"predictions": [...]} with the weighted words and their character
        positions, or {"error": {...}} for a row that failed, whose message names the row and the cause.
        Settings or a frame that cannot be used raise TypeError or ValueError before a row is explained.
        """
    def explain_data(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None) -> dict:
        """
        Explains every text of the frame.
        """
    def initialize(self) -> None:
        """
        Resets the run and reads the LIME settings.
        """
    def is_supported(self) -> bool:
        """
        Whether the configuration asks for LIME on texts.
        """
    @property
    def bag_of_words(self):
        """
        Whether lime treats a text as a bag of words, ignoring word positions (None: true).
        """
    @bag_of_words.setter
    def bag_of_words(self, value):
        ...
    @property
    def exclude_stopwords(self):
        """
        Whether stop words are removed from the texts before they are explained (None: false).
        """
    @exclude_stopwords.setter
    def exclude_stopwords(self, value):
        ...
    @property
    def feature_selection(self):
        """
        Feature-selection mode of lime: a LimeFeatureSelection member (None: "auto").
        """
    @feature_selection.setter
    def feature_selection(self, value):
        ...
    @property
    def features_count(self):
        """
        Words per explanation (empty: 10).
        """
    @features_count.setter
    def features_count(self, value):
        ...
    @property
    def kernel_width(self):
        """
        Width of lime's exponential kernel (empty: 25).
        """
    @kernel_width.setter
    def kernel_width(self, value):
        ...
    @property
    def ngrams(self):
        """
        Word-sequence lengths; the first is lime's n-gram length (empty: [1]).
        """
    @ngrams.setter
    def ngrams(self, value):
        ...
    @property
    def perturbations_count(self):
        """
        Perturbed texts per row (empty: 5000).
        """
    @perturbations_count.setter
    def perturbations_count(self, value):
        ...
    @property
    def split_expression(self):
        """
        Regular expression that splits a text into words, or a tokenising callable (empty: non-word characters).
        """
    @split_expression.setter
    def split_expression(self, value):
        ...
class LimeTextResponse:
    """
    The two predictions of one text's LIME explanation.
    """
    def _LimeTextResponse__get_explanation_from_weighted_features(self, weighted_feature_list, tokens):
        ...
    def _LimeTextResponse__get_label(self):
        ...
    def _LimeTextResponse__get_others_label(self):
        ...
    def _LimeTextResponse__get_predictions(self):
        ...
    def _LimeTextResponse__get_tokens(self, label):
        ...
    def _LimeTextResponse__get_tokens_from_input(self, label):
        ...
    def _LimeTextResponse__get_tokens_from_lime(self, label):
        ...
    def _LimeTextResponse__validate_feature_weights(self, weighted_feature_list):
        ...
    def __init__(self, input_text, tokenize_fn, problem_type, lime_explanation, possible_predictions, label_map, prediction, probability, labels, bow, split_expression = None):
        ...
def __getattr__(name):
    ...
_orvanta_deferred: dict
logger: orvanta.common.utils.tracewriter.MetricLogger
