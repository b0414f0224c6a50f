from __future__ import annotations
from fairloom.fairness.metrics import counted
from fairloom.fairness.metrics import metrics as spd_metric
import numpy as np
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.inputchecks import validate_elem
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.fairness.util.settingsreader import parse_configuration
from orvanta.metrics.fairness.util.settingsreader import parse_fairness
from orvanta.metrics.fairness.util import tablecruncher as processor
from pyspark.sql.dataframe import DataFrame
from pyspark.sql import functions as f
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['DataFrame', 'FairnessMetricType', 'Metric', 'MetricGroupType', 'MetricLogger', 'SparkSession', 'StatisticalParityEvaluator', 'counted', 'f', 'np', 'parse_configuration', 'parse_fairness', 'processor', 'service_provider', 'spd_metric', 'validate_elem']
class StatisticalParityEvaluator(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    @staticmethod
    def _process_data(df, attribute, maj):
        """
        Codes the attribute column 1 for reference-group rows and 0 for all others.
        """
    def _get_features_to_evaluate(self, metrics_to_evaluate):
        ...
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Statistical parity difference of every configured attribute.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
