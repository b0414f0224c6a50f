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
    """
    @classmethod
    def get_creditledger(cls, metrics_result):
        """
        shap Explanation objects of a stored SHAP response: local ones per class, global ones per aggregation method.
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
