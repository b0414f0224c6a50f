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
import warnings as warnings
__all__: list[str] = ['ControlBox', 'ControlBoxManager', 'DataFrame', 'DataSetType', 'DriftDataSet', 'DriftMetricsEvaluator', 'MetricGroup', 'MetricGroupType', 'MetricLogger', 'PayloadDataSet', 'ProblemType', 'SparkSession', 'create_archive', 'datetime', 'get', 'load_archive', 'logger', 'pd', 'service_provider', 'threading', 'warnings']
class DriftMetricsEvaluator(orvanta.core.measurebundle.MetricGroup):
    """
    Drift metrics evaluator class
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def __repr__(self):
        ...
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
        Builds a drift data set from `data_frame`, writes it as a drift archive and returns it.
        
        Without "monitoring_run_id" in configuration["configuration"] this is a baseline build: give there
        "problem_type" ("binary", "multiclass" or "regression"), "feature_columns" and "categorical_columns" (lists of
        column names) and, as needed, "prediction_column", "probability_column" and "label_column"; the keywords
        `feature_importance` and `scoring_fn` are stored with the data set. With a "monitoring_run_id" it is the
        production build of that run: it compares `data_frame` with the baseline archive named by
        configuration["configuration"]["drift_v2"]["metrics_configuration"]["baseline_archive_path"], within the
        optional "start_timestamp" / "end_timestamp" window of that block.
        
        spark: not used. configuration: the run configuration, a dict; the drift settings ("max_samples",
        "archive_dir_path", "archive_file_name", "archive_creation_flag", "drift_controls", ...) go under
        "drift_v2" -> "metrics_configuration", and a key that is not read there gets a UserWarning. data_frame: a
        pandas DataFrame, or a dict of columns.
        
        Returns the data set: `id`, `type` ("baseline" or "production"), `row_count`, `columns`, `statistics` (per
        column: category counts, or count, min, max, mean, std and a histogram); a production data set also has
        `drift`, per column {"jensen_shannon", "categories"} or {"overlap_coefficient", "total_variation",
        "intervals"}. The archive is written to "archive_dir_path" ("." by default) unless "archive_creation_flag" is
        false; docs/drift.md lists every key.
        """
    def get_measurebundle_type(self):
        """
        Return the metric group type
        """
def __getattr__(name):
    ...
_orvanta_deferred: dict
logger: orvanta.common.utils.tracewriter.MetricLogger
