from __future__ import annotations
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.providerscanner import discover_metrics
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.measurebundle
from orvanta.core.measurebundle import MetricGroup
from orvanta.metrics.fairness.transformers.transformer import VEQTransformer
from orvanta.metrics.fairness.transformers.utils import get_all_classes
import pandas as pd
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['DataFrame', 'FairnessMetricsEvaluator', 'MetricGroup', 'MetricGroupType', 'MetricLogger', 'SparkSession', 'VEQTransformer', 'discover_metrics', 'get_all_classes', 'pd', 'service_provider']
class FairnessMetricsEvaluator(orvanta.core.measurebundle.MetricGroup):
    __abstractmethods__: typing.ClassVar[frozenset]
    def _FairnessMetricsEvaluator__compute_sources(self, production_df):
        ...
    def _FairnessMetricsEvaluator__transform_metric_results(self, metric_results, sources = list()):
        ...
    def __init__(self):
        ...
    def evaluate(self, spark, configuration, data_frame = None, evaluation_request = {}, **kwargs):
        """
        Runs the configured fairness metrics and returns their results with the sources list.
        
        spark: the SparkSession, also for a pandas data_frame, which is converted to a Spark one with it.
        """
    def get_measurebundle_type(self):
        ...
