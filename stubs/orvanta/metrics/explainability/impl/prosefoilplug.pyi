from __future__ import annotations
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import MetricGroupType
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['ContrastiveTextMetric', 'ExplainConfig', 'ExplainabilityMetricType', 'ExplanationType', 'Metric', 'MetricGroupType', 'MetricLogger', 'SparkSession', 'logger', 'service_provider']
class ContrastiveTextMetric(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Loads the configuration record; answers that contrastive text explanations are not supported.
        """
    def get_explanation_type(self):
        ...
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
