from __future__ import annotations
from orvanta.common.utils.providerscanner import discover_metrics
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.measurebundle
from orvanta.core.measurebundle import MetricGroup
import pandas as pd
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['CustomQualityMetricEvaluator', 'DataFrame', 'MetricGroup', 'MetricLogger', 'SparkSession', 'discover_metrics', 'pd', 'service_provider']
class CustomQualityMetricEvaluator(orvanta.core.measurebundle.MetricGroup):
    """
        My Custom quality metric evaluator class.
        
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def _CustomQualityMetricEvaluator__compute_sources(self, production_df):
        ...
    def _CustomQualityMetricEvaluator__transform_metric_results(self, metric_results, sources = list()):
        ...
    def __init__(self):
        ...
    def __repr__(self):
        ...
    def evaluate(self, spark, configuration, data_frame = None, evaluation_request = {}, **kwargs):
        """
        Runs the configured custom quality plug-ins and returns their values with the sources list.
        """
    def get_measurebundle_type(self):
        ...
