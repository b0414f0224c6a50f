from __future__ import annotations
import atexit as atexit
import copy as copy
import importlib as importlib
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import MetricGroupType
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.entity.constants import ShapAggregationMethod
from orvanta.metrics.explainability.entity.constants import ShapAlgorithm
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer
from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer
from orvanta.metrics.explainability.store.explanations_store import ExplanationsStore
from orvanta.metrics.explainability.util.explanation_computer import ExplanationComputer
import pandas as pd
import posixpath as os_path
from pyspark.accumulators import AccumulatorParam
from pyspark.files import SparkFiles
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.session import SparkSession
from pyspark.storagelevel import StorageLevel
from servicelocator.lookup import service_provider
import shutil as shutil
import tempfile as tempfile
import typing
import uuid as uuid
__all__: list[str] = ['AccumulatorParam', 'DataFrame', 'ExplainConfig', 'ExplainabilityMetricType', 'ExplanationComputer', 'ExplanationType', 'ExplanationsStore', 'InputDataType', 'Metric', 'MetricGroupType', 'MetricLogger', 'ShapAggregationMethod', 'ShapAlgorithm', 'ShapKernelExplainer', 'ShapMetric', 'ShapMetricAccumulator', 'ShapTreeExplainer', 'SparkFiles', 'SparkSession', 'StorageLevel', 'atexit', 'copy', 'importlib', 'logger', 'np', 'os_path', 'pd', 'service_provider', 'shutil', 'tempfile', 'uuid']
class ShapMetric(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def _ShapMetric__get_background_data_and_model(self, spark, parameters, data_file_path, shap_algo):
        ...
    def _ShapMetric__get_compute_explanation(self, spark, shap_algo, config, df_columns, background_data, model):
        ...
    def _ShapMetric__get_explainer(self, shap_algo, config):
        ...
    def _ShapMetric__validate_params(self, shap_params, is_job):
        ...
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Kernel or tree SHAP explanations, in process or on the Spark executors.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
class ShapMetricAccumulator:
    """
    Merges partial global SHAP explanations.
    """
    def addInPlace(self, dict1, dict2):
        """
        A new merge of two partial explanations; neither argument changes.
        """
    def zero(self, value = {}):
        """
        The starting value, unchanged.
        """
class _ExecutorZero:
    """
    The empty starting value that Spark hands every task.
    """
    def zero(self, value):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
