from __future__ import annotations
from fairloom.fairness.metrics import counted
import numpy as np
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.inputchecks import validate_elem
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.fairness.metrics.group_fairness_metrics import performance_measures
from orvanta.metrics.fairness.util.settingsreader import parse_configuration
from orvanta.metrics.fairness.util.settingsreader import parse_fairness
from orvanta.metrics.fairness.util.settingsreader import parse_metrics_configuration
from orvanta.metrics.fairness.util import tablecruncher as processor
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['FairnessMetricType', 'Metric', 'MetricGroupType', 'MetricLogger', 'PerformanceMeasureEvaluator', 'counted', 'logger', 'np', 'parse_configuration', 'parse_fairness', 'parse_metrics_configuration', 'performance_measures', 'processor', 'service_provider', 'supported_measures', 'validate_elem']
class PerformanceMeasureEvaluator(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    @staticmethod
    def _construct_metrics_to_evaluate(metrics_parameters, parsed_attributes, data_frame):
        ...
    @staticmethod
    def _parse_attribute(attribute):
        ...
    @staticmethod
    def _parse_metric(metric_params, metric_name):
        ...
    @staticmethod
    def _parse_protected_attributes(protected_attributes):
        ...
    def _parse_configuration(self, configuration, data_frame):
        ...
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Group performance measures per prediction column and protected attribute.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
supported_measures: list = ['average_odds_difference', 'average_abs_odds_difference', 'false_negative_rate_difference', 'false_negative_rate_ratio', 'false_positive_rate_difference', 'false_positive_rate_ratio', 'false_discovery_rate_difference', 'false_discovery_rate_ratio', 'false_omission_rate_difference', 'false_omission_rate_ratio', 'error_rate_difference', 'error_rate_ratio']
