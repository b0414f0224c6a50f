from __future__ import annotations
import json as json
from orvanta.common.entity.config import DataSource
from orvanta.common.entity.config import DataTable
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import ExplanationType
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.explainability.store.explanations_store import ExplanationsStore
from pyspark.sql.dataframe import DataFrame
import sys as sys
import uuid as uuid
import zorvane_veq_utils.joblib.jobs.talv_spark_job
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob
from zorvane_veq_utils.joblib.utils.db_utils import DbUtils
from zorvane_veq_utils.joblib.utils.param_utils import get
__all__: list[str] = ['DataFrame', 'DataSource', 'DataTable', 'DbUtils', 'ExplainabilityMetricType', 'ExplanationType', 'ExplanationsStore', 'FAILED', 'FINISHED', 'JOB_STATUSES', 'LOCATION_TYPES', 'MetricManager', 'MetricsEvaluationJob', 'STARTED', 'TALVBaseJob', 'get', 'json', 'sys', 'uuid']
class MetricsEvaluationJob(zorvane_veq_utils.joblib.jobs.talv_spark_job.TALVBaseJob):
    """
    Evaluates the configured metrics over the training table and writes output.json.
    """
    def _MetricsEvaluationJob__get_data(self, tables, metric_configuration):
        ...
    def _MetricsEvaluationJob__get_explanations_store(self, explain_results_table, configuration):
        ...
    def _MetricsEvaluationJob__get_num_partitions(self, training_table):
        ...
    def _MetricsEvaluationJob__save_metric_data(self, json_data, path):
        ...
    def _MetricsEvaluationJob__store_update_explanations(self, metrics_result, configuration):
        ...
    def run_job(self):
        """
        Runs the evaluation once: statuses, table read, evaluation, stored explanations, output.json.
        """
FAILED: str = 'FAILED'
FINISHED: str = 'FINISHED'
JOB_STATUSES: tuple = ('STARTED', 'FINISHED', 'FAILED')
LOCATION_TYPES: tuple = ('sqlite', 'postgresql')
STARTED: str = 'STARTED'
