from __future__ import annotations
from orvanta.common.entity.config import DataSource
from orvanta.common.entity.config import DataTable
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.fairness.store.fairness_store import FairnessStore
import os as os
import pickle as pickle
from pyspark.sql.dataframe import DataFrame
import shutil as shutil
import sys as sys
import tempfile as tempfile
import zorvane_veq_utils.joblib.jobs.talv_spark_job
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob
from zorvane_veq_utils.joblib.utils.db_utils import DbUtils
from zorvane_veq_utils.joblib.utils.param_utils import get
__all__: list[str] = ['DataFrame', 'DataSource', 'DataTable', 'DbUtils', 'FAILED', 'FINISHED', 'FairnessMetricType', 'FairnessStore', 'FitTransformerJob', 'JOB_STATUSES', 'LOCATION_TYPES', 'MetricManager', 'STARTED', 'TALVBaseJob', 'get', 'os', 'pickle', 'shutil', 'sys', 'tempfile']
class FitTransformerJob(zorvane_veq_utils.joblib.jobs.talv_spark_job.TALVBaseJob):
    """
    Fits the configured fairness transformer on the training table and stores it.
    """
    def _FitTransformerJob__get_data(self, tables, metric_configuration):
        ...
    def _FitTransformerJob__get_num_partitions(self, training_table):
        ...
    def _FitTransformerJob__save_data(self, configuration, fairness_df, fairness_metric_type, checkpoint_dir):
        ...
    def run_job(self):
        """
        Runs the fit once: statuses, table read, fit, then the stored frame or transformer.pkl.
        """
FAILED: str = 'FAILED'
FINISHED: str = 'FINISHED'
JOB_STATUSES: tuple = ('STARTED', 'FINISHED', 'FAILED')
LOCATION_TYPES: tuple = ('sqlite', 'postgresql')
STARTED: str = 'STARTED'
