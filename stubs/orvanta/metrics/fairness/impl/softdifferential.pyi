from __future__ import annotations
from fairloom.fairness.metrics import counted
from fairloom.fairness.metrics import metrics as sed_metric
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
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['DataFrame', 'FairnessMetricType', 'Metric', 'MetricGroupType', 'MetricLogger', 'SmoothedEmpiricalEvaluator', 'SparkSession', 'counted', 'np', 'parse_configuration', 'parse_fairness', 'processor', 'sed_metric', 'service_provider', 'validate_elem']
class SmoothedEmpiricalEvaluator(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def _get_features_to_evaluate(self, metrics_to_evaluate):
        ...
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Smoothed empirical differential fairness of every configured attribute set, as exp(-epsilon).
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
