from __future__ import annotations
import datetime as datetime
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import get
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.measurebundle
from orvanta.core.measurebundle import MetricGroup
from orvanta.metrics.drift_v2.entity.dataset.data_set import DriftDataSet
from orvanta.metrics.drift_v2.entity.dataset.payload_data_set import PayloadDataSet
from orvanta.metrics.drift_v2.utils.constants import DataSetType
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBox
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager
from orvanta.metrics.drift_v2.utils.shiftarchive import create_archive
from orvanta.metrics.drift_v2.utils.shiftarchive import load_archive
import pandas as pd
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import threading as threading
import typing
__all__: list[str] = ['ControlBox', 'ControlBoxManager', 'DataFrame', 'DataSetType', 'DriftDataSet', 'DriftMetricsEvaluator', 'MetricGroup', 'MetricGroupType', 'MetricLogger', 'PayloadDataSet', 'ProblemType', 'SparkSession', 'create_archive', 'datetime', 'get', 'load_archive', 'logger', 'pd', 'service_provider', 'threading']
class DriftMetricsEvaluator(orvanta.core.measurebundle.MetricGroup):
    """
    Drift metrics evaluator class
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def create_baseline_data_set(self, data, configuration, **kwargs):
        """
        Builds and archives the baseline drift data set.
        """
    def create_production_data_set(self, data, configuration, **kwargs):
        """
        Builds and archives the production drift data set against the stored baseline.
        """
    def evaluate(self, spark = None, configuration = {}, data_frame = None, evaluation_request = {}, **kwargs):
        """
        Checks the argument types; drift data sets are built through fit.
        """
    def fit(self, spark = None, configuration = {}, data_frame = None, **kwargs):
        """
        Builds, archives and returns the baseline drift data set, or the production data set of the configured monitoring run.
        """
    def get_measurebundle_type(self):
        """
        Return the metric group type
        """
def __getattr__(name):
    ...
_orvanta_deferred: dict
logger: orvanta.common.utils.tracewriter.MetricLogger
