from __future__ import annotations
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import MetricGroupType
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import ContrastiveTabularExplainer
import pandas as pd
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['ContrastiveTabularExplainer', 'ContrastiveTabularMetric', 'ExplainConfig', 'ExplainabilityMetricType', 'Metric', 'MetricGroupType', 'MetricLogger', 'SparkSession', 'logger', 'pd', 'service_provider']
class ContrastiveTabularMetric(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def _ContrastiveTabularMetric__validate_params(self, kwargs):
        ...
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Contrastive explanations of every row through the host's scoring_fn, as {'local_explanations': rows}; failures propagate.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
