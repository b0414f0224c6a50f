from __future__ import annotations
import copy as copy
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.corehelpers import MissingColumnError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.entity.constants import GlobalAggregationMethod
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer
import pandas as pd
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['ExplainConfig', 'ExplainabilityMetricType', 'GlobalAggregationMethod', 'InputDataType', 'LimeImageExplainer', 'LimeMetric', 'LimeMetricAccumulator', 'LimeTabularExplainer', 'LimeTextExplainer', 'Metric', 'MetricGroupType', 'MetricLogger', 'MissingColumnError', 'SparkSession', 'copy', 'logger', 'np', 'pd', 'service_provider']
class LimeMetric(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def _LimeMetric__get_explainer(self, config):
        ...
    def _LimeMetric__validate_params(self, config, kwargs):
        ...
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        LIME explanations of tabular, text or image rows through the chosen explainer.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
class LimeMetricAccumulator:
    """
    Merges partial global LIME explanations, class by class.
    """
    def addInPlace(self, dict1, dict2):
        """
        A new merge of two partial explanations; neither argument changes.
        """
    def zero(self, value = {}):
        """
        The starting value, unchanged.
        """
logger: orvanta.common.utils.tracewriter.MetricLogger
