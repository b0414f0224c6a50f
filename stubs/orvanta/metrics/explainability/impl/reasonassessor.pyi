from __future__ import annotations
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.providerscanner import discover_metrics
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.measurebundle
from orvanta.core.measurebundle import MetricGroup
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['DateTimeUtil', 'ExplainabilityMetricsEvaluator', 'MetricGroup', 'MetricGroupType', 'MetricLogger', 'SparkSession', 'discover_metrics', 'logger', 'service_provider']
class ExplainabilityMetricsEvaluator(orvanta.core.measurebundle.MetricGroup):
    """
    The explainability metric group: runs the configured explainability plug-ins.
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, **kwargs):
        """
        Runs the configured explainability plug-ins and returns their entries by metric type.
        """
    def get_measurebundle_type(self):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
