from __future__ import annotations
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import ProblemType
from orvanta.metrics.explainability.entity.constants import ShapAggregationMethod
__all__: list[str] = ['ExplainabilityMetricType', 'ExplanationType', 'ProblemType', 'ShapAggregationMethod', 'ShapExplanation', 'np']
class ShapExplanation:
    """
    The SHAP response of one run: local records, record ids, global importances.
    
    The SHAP explainers build it; a user needs its class method get_creditledger(response), which turns a SHAP response into shap.Explanation objects for shap's plots.
    """
    @classmethod
    def get_creditledger(cls, metrics_result):
        """
        shap.Explanation objects of a SHAP response (as an explainer returned it, or read back from JSON), for shap's plots.
        
        metrics_result: the SHAP response, a dict with "local_explanations" and/or "global_explanation".
        
        Returns {"shap": the shap module, "local_explanation": [one Explanation per class: rows x features values, base values, data and feature names], "global_explanation": {aggregation method: an Explanation whose values are a list of one 1 x features array per class (one for regression), with the feature names, ..., "class_labels": the class labels}}. shap.plots.bar(objects["global_explanation"]["mean_abs"][:, 0][0]) draws the first class's importances, [:, 0] all classes; shap.plots.beeswarm(objects["local_explanation"][0]) the first class's rows.
        """
    def _ShapExplanation__get_global_explanation(self):
        ...
    def _ShapExplanation__get_local_explanations(self):
        ...
    def __init__(self, data_rows, shap_values, base_values, config, algorithm, aggregation_methods, class_labels, explanation_types):
        ...
    def get_response(self):
        """
        The response: the requested local and global explanations and the collected record ids.
        """
