from __future__ import annotations
from _io import BytesIO
import base64 as base64
from json import loads as json_loads
from math import ceil
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import MissingColumnError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.constants import ImageHeuristic
from orvanta.metrics.explainability.entity.constants import ImageSegmentAlgo
from orvanta.metrics.explainability.entity.constants import LimeFeatureSelection
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.entity.explain_response import Error
from orvanta.metrics.explainability.entity.explain_response import ErrorTarget
from orvanta.metrics.explainability.entity.explain_response import LimeImageExplanation
from orvanta.metrics.explainability.entity.explain_response import LimeImageExplanationSchema
from orvanta.metrics.explainability.entity.explain_response import Prediction
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
import pandas
import pandas as pd
import typing
__all__: list[str] = ['BaseExplainer', 'BytesIO', 'Error', 'ErrorTarget', 'ExplainConfig', 'ExplainabilityMetricType', 'FEATURES_COUNT', 'ImageHeuristic', 'ImageSegmentAlgo', 'InputDataType', 'LimeFeatureSelection', 'LimeImageExplainer', 'LimeImageExplanation', 'LimeImageExplanationSchema', 'MetricLogger', 'MissingColumnError', 'Prediction', 'ProblemType', 'base64', 'ceil', 'json_loads', 'logger', 'np', 'pd']
class LimeImageExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    LIME explanations of images: which segments of an image support the decision and which oppose it.
    
    LimeImageExplainer(explain_config) takes an ExplainConfig with input_data_type InputDataType.IMAGE,
    ExplainabilityMetricType.LIME among metric_types, problem_type, features (exactly one: the image column),
    prediction_column, probability_column and optionally meta_fields. parameters["lime"] holds the settings:
    features_count, perturbations_count, feature_selection, image_segment_algo, return_raw_explanation,
    scoring_batch_size; a key it does not know is ignored with a warning. Then call explain(data, scoring_fn).
    """
    def _LimeImageExplainer__decode_image_array(self, encoded_image):
        ...
    def _LimeImageExplainer__explain_row(self, data_row):
        ...
    def _LimeImageExplainer__get_input_image(self, test_instance):
        ...
    def _LimeImageExplainer__get_label(self, data_row, explanation):
        ...
    def _LimeImageExplainer__get_labels(self, data_row):
        ...
    def _LimeImageExplainer__get_meta_values(self, data_row):
        ...
    def _LimeImageExplainer__get_others_label(self, prediction):
        ...
    def _LimeImageExplainer__get_raw_explanation(self, data_row, explanation):
        ...
    def _LimeImageExplainer__get_segmentation_fn(self, image):
        ...
    def _LimeImageExplainer__prepare_data(self, data):
        ...
    def _LimeImageExplainer__scoring_fn(self, data):
        ...
    def _LimeImageExplainer__set_label_map(self, predictions, probabilities):
        ...
    def __init__(self, explain_config):
        ...
    def _convert_to_base64(self, image_array):
        """
        Base64 PNG of an image array.
        """
    def _get_outcome_image(self, features = list()):
        """
        Base64 PNG of the image with only the given segments.
        """
    def _split_features(self, heuristic = ..., min_weight = 0.0):
        """
        The supporting and the opposing segments.
        """
    def convert_raw_explanation(self, raw_explanation):
        """
        The input features and the two predictions of a raw explanation.
        """
    def explain(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None, **kwargs) -> dict:
        """
        Explains the image of every row of `data`: {"local_explanations": [...]}.
        
        data: a pandas DataFrame with the image column (a NumPy array, height x width x 1 or x 3, or the bytes of
        an HDF5 file whose dataset "data" holds it), the recorded prediction, the recorded class probabilities
        (a list per row, or its JSON text) and the meta fields when configured.
        scoring_fn: the model, called as scoring_fn(images) (or scoring_fn(images, meta) with a one-row frame of
        the row's meta values) with a NumPy array of perturbed images, batch axis first; it returns the pair
        (predictions, probabilities), one element per image (predictions may be None).
        
        Returns one entry per row, in order: the input features and the two predictions with base64 PNG images of
        the supporting and the opposing segments (the raw explanation with "return_raw_explanation"), or
        {"error": {...}} for a row that failed.
        """
    def explain_data(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None) -> dict:
        """
        Explains every image of the frame.
        """
    def initialize(self) -> None:
        """
        Reads the LIME settings.
        """
    def is_supported(self) -> bool:
        """
        Whether the configuration asks for LIME on images.
        """
    def is_valid_scoring_input(self, test_data_point):
        """
        Whether an array is height x width x 1 or 3; records whether it has three channels.
        """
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
        Number of segments the segmentation aims at (empty: 10).
        """
    @features_count.setter
    def features_count(self, value):
        ...
    @property
    def image_segment_algo(self):
        """
        Segmentation algorithm: an ImageSegmentAlgo member, or None for the default one.
        """
    @image_segment_algo.setter
    def image_segment_algo(self, value):
        ...
    @property
    def perturbations_count(self):
        """
        Perturbed samples that lime draws per image (empty: 1000).
        """
    @perturbations_count.setter
    def perturbations_count(self, value):
        ...
    @property
    def scoring_batch_size(self):
        """
        Images per scoring call that lime makes (empty: 100).
        """
    @scoring_batch_size.setter
    def scoring_batch_size(self, value):
        ...
def __getattr__(name):
    ...
FEATURES_COUNT: int = 10
_orvanta_deferred: dict
logger: orvanta.common.utils.tracewriter.MetricLogger
