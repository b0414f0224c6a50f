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
__all__: list[str] = ['BaseExplainer', 'ExplainabilityMetricType', 'ExplanationType', 'InputDataType', 'MissingColumnError', 'ProblemType', 'ShapAggregationMethod', 'ShapAlgorithm', 'ShapExplanation', 'ShapTreeExplainer', 'logging', 'np', 'pd']
class ShapTreeExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Tree SHAP attributions of structured rows, read from the caller's tree model itself.
    
    ShapTreeExplainer(explain_config): an ExplainConfig with input_data_type InputDataType.STRUCTURED, metric_types holding ExplainabilityMetricType.SHAP, the problem_type, the features (the model's input columns, in order) and parameters={"shap": {...}} holding:
      "algorithm": "tree";
      "model": a fitted tree model that shap's TreeExplainer reads (a scikit-learn forest or boosted trees, for example);
      optional "background_data" (a pandas DataFrame; at most 100 rows are used), "model_output", "feature_perturbation", "tree_limit", "approximate", "check_additivity", "class_labels", "aggregation_methods", "explanation_types".
    
    explain(data) with a pandas DataFrame of the rows to explain returns the SHAP response: {"local_explanations": one record per row with its "shap_values" per class, "global_explanation": the importances per aggregation method, "record_ids": when configured}. ShapExplanation.get_creditledger(response) turns it into shap.Explanation objects for shap's plots.
    """
    def _ShapTreeExplainer__prepare_data(self, data):
        ...
    def explain_data(self, data: pandas.DataFrame) -> dict:
        """
        Explains the rows of `data` (a pandas DataFrame holding the configured feature columns) in one pass and returns the SHAP response. Takes no other argument: the model is a SHAP parameter.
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
        Whether the configuration asks for tree SHAP on structured rows.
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
    def approximate(self):
        """
        Whether shap's fast approximation of the tree SHAP values is used (None: false).
        """
    @approximate.setter
    def approximate(self, value):
        ...
    @property
    def background_data(self):
        """
        Background rows for shap: a data frame keeps the feature columns and at most 100 rows (sampled).
        """
    @background_data.setter
    def background_data(self, value):
        ...
    @property
    def check_additivity(self):
        """
        Whether shap checks that the values add up to the model output (None: true).
        """
    @check_additivity.setter
    def check_additivity(self, value):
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
    def feature_perturbation(self):
        """
        How features are perturbed, passed to shap (empty: "interventional").
        """
    @feature_perturbation.setter
    def feature_perturbation(self, value):
        ...
    @property
    def model(self):
        """
        The tree model to explain (required).
        """
    @model.setter
    def model(self, value):
        ...
    @property
    def model_output(self):
        """
        What the tree model's output explains, passed to shap (empty: "raw").
        """
    @model_output.setter
    def model_output(self, value):
        ...
