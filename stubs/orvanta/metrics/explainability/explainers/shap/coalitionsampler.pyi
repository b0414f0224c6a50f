from __future__ import annotations
import logging as logging
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import MissingColumnError
from orvanta.metrics.explainability.entity.constants import ShapAggregationMethod
from orvanta.metrics.explainability.entity.constants import ShapAlgorithm
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
from orvanta.metrics.explainability.explainers.shap.creditledger import ShapExplanation
import pandas
import pandas as pd
__all__: list[str] = ['BaseExplainer', 'ExplainabilityMetricType', 'ExplanationType', 'InputDataType', 'MissingColumnError', 'ProblemType', 'ShapAggregationMethod', 'ShapAlgorithm', 'ShapExplanation', 'ShapKernelExplainer', 'logging', 'np', 'pd']
class ShapKernelExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Kernel SHAP attributions of structured rows, reaching the model only through a scoring function.
    
    ShapKernelExplainer(explain_config): an ExplainConfig with input_data_type InputDataType.STRUCTURED, metric_types holding ExplainabilityMetricType.SHAP, the problem_type, the features (the columns to explain, in order) and parameters={"shap": {...}} holding:
      "algorithm": "kernel";
      "scoring_fn": the model, a function of a pandas DataFrame of rows (the feature columns) returning (predictions, probabilities), one entry per row; regression attributes the predictions, classification the probabilities;
      "background_data": a pandas DataFrame of training rows (at most 100 are used);
      optional "perturbations_count", "link" ("identity" or "logit"), "l1_reg", "silent", "class_labels", "aggregation_methods", "explanation_types".
    
    explain(data) with a pandas DataFrame of the rows to explain returns the SHAP response: {"local_explanations": one record per row with its "shap_values" per class, "global_explanation": the importances per aggregation method, "record_ids": when configured}. ShapExplanation.get_creditledger(response) turns it into shap.Explanation objects for shap's plots.
    """
    def _ShapKernelExplainer__convert_data(self, data):
        ...
    def _ShapKernelExplainer__generate_shap_values(self, data, explainer):
        ...
    def _ShapKernelExplainer__get_meta_df(self, data):
        ...
    def _ShapKernelExplainer__scoring_fn(self, data):
        ...
    def _ShapKernelExplainer__update_class_labels(self, predictions, probabilities):
        ...
    def explain_data(self, data: pandas.DataFrame) -> dict:
        """
        Explains every row of `data` (a pandas DataFrame holding the configured feature columns) and returns the SHAP response. Takes no other argument: the scoring function is a SHAP parameter.
        """
    def get_data_to_accumulate(self, response):
        """
        The part of a response that the Spark accumulator collects.
        """
    def initialize(self) -> None:
        """
        Reads the settings from the SHAP parameters.
        """
    def is_supported(self) -> bool:
        """
        Whether the configuration asks for kernel SHAP on structured rows.
        """
    @property
    def aggregation_methods(self):
        """
        Global aggregations to compute: a list of ShapAggregationMethod members (empty: MEAN_ABS).
        """
    @aggregation_methods.setter
    def aggregation_methods(self, value):
        ...
    @property
    def background_data(self):
        """
        Background rows: the configured feature columns of a data frame, at most 100 rows (required).
        """
    @background_data.setter
    def background_data(self, value):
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
    def l1_reg(self):
        """
        Feature selection of kernel SHAP's regression, passed to shap unchanged (empty: "auto").
        """
    @l1_reg.setter
    def l1_reg(self, value):
        ...
    @property
    def link(self):
        """
        Link function of the explanation: "identity" or "logit" (anything else: "identity").
        """
    @link.setter
    def link(self, value):
        ...
    @property
    def nsamples(self):
        """
        Model evaluations per explained row: a positive integer, or "auto" (empty or not an integer).
        """
    @nsamples.setter
    def nsamples(self, value):
        ...
    @property
    def scoring_fn(self):
        """
        The caller's scoring callback, which kernel SHAP calls on perturbed rows (required).
        """
    @scoring_fn.setter
    def scoring_fn(self, value):
        ...
