"""Stands in for the custom quality metric base of the orvanta package, which is not part of this system.

``CustomQualityMetric`` makes a plug-in a ``Metric`` of the group type "custom_quality_metric"; it takes no
constructor arguments and is not registered itself.
"""
from orvanta.core.metric import Metric

__all__ = ["CustomQualityMetric"]


class CustomQualityMetric(Metric):
    def get_measurebundle_type(self):
        return "custom_quality_metric"
