from __future__ import annotations
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.core.metric import Metric
import orvanta.metrics.custom_quality_metric.impl.custom_quality_metrics
from orvanta.metrics.custom_quality_metric.impl.custom_quality_metrics import CustomQualityMetric
import pandas as pd
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['CustomAreaUnderROCEvaluator', 'CustomQualityMetric', 'DataFrame', 'Metric', 'MetricLogger', 'SparkSession', 'pd', 'service_provider']
class CustomAreaUnderROCEvaluator(orvanta.metrics.custom_quality_metric.impl.custom_quality_metrics.CustomQualityMetric):
    TYPE: typing.ClassVar[str] = 'usercurvescore'
    __abstractmethods__: typing.ClassVar[frozenset]
    def evaluate(self, spark, configuration, data_frame = None, evaluation_request = {}, sources = list(), **kwargs):
        ...
    def get_metric_type(self):
        ...
