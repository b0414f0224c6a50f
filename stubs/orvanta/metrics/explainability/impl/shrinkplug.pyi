from __future__ import annotations
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import MetricGroupType
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer import InputReductionTextExplainer
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['ExplainConfig', 'ExplainabilityMetricType', 'ExplanationType', 'InputReductionMetric', 'InputReductionTextExplainer', 'Metric', 'MetricGroupType', 'MetricLogger', 'SparkSession', 'logger', 'service_provider']
class InputReductionMetric(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Input reduction of every text row through the host's scoring_fn, or an error entry.
        """
    def get_explanation_type(self):
        ...
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
