from __future__ import annotations
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.providerscanner import discover_group_metrics
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.fairness.transformers.transformer import TransformerFactory
from orvanta.metrics.fairness.transformers.utils import get_transformer_definition
import pandas
import pandas as pd
from pyspark.accumulators import Accumulator
import pyspark.sql
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.session import SparkSession
import typing
__all__: list[str] = ['Accumulator', 'ArgumentsError', 'DataFrame', 'DateTimeUtil', 'FairnessMetricType', 'MetricAggregatorError', 'MetricLogger', 'MetricManager', 'SparkSession', 'TransformerFactory', 'discover_group_metrics', 'get_transformer_definition', 'logger', 'pd']
class MetricAggregatorError(TypeError, AttributeError):
    """
    A metric_aggregator without an add method, refused before any group runs: a TypeError, and the AttributeError that its missing add gives.
    """
class MetricManager:
    """
    The entry point of the metrics: MetricManager().evaluate(spark, configuration, data_frame) runs the metric groups that the run configuration names and returns {"metrics_result": {group type: that group's result}}; fit_transformer fits the fairness transformer it names. A manager keeps no state, so one serves every run.
    """
    def _MetricManager__validate_parameters(self, configuration, dataframe, spark):
        ...
    def __init__(self):
        """
        A manager keeps no state: one can serve every run.
        """
    def __repr__(self):
        ...
    def evaluate(self, spark: pyspark.sql.SparkSession | None = None, configuration: dict | None = {}, data_frame: pyspark.sql.DataFrame | pandas.DataFrame | dict | None = None, evaluation_request: dict | None = {}, metric_aggregator: typing.Any = None, **kwargs) -> dict:
        """
        Evaluates the metric groups that the run configuration names and returns {"metrics_result": {group type: that group's result}}, in the configuration's order; a group that none of the registered ones answers runs nothing (a name close to a registered group's, or holding "metrics_configuration", is named in a UserWarning), and {"metrics_result": {}} comes back when none runs.
        
        spark: the SparkSession; needed when data_frame is a Spark DataFrame (SHAP's job mode takes only that), and by the fairness group with a pandas one too, which it converts with it. The explainers in process take None with a pandas data_frame.
        configuration: the run configuration, {"configuration": {...}} (see docs/configuration.md).
        data_frame: the scored rows, a Spark or pandas DataFrame.
        evaluation_request: passed on to every metric group.
        metric_aggregator: when given, receives the result through its add method (a Spark accumulator).
        Further keyword arguments are passed on to every metric group.
        """
    def fit_transformer(self, spark: pyspark.sql.SparkSession | None, configuration: dict | None, data_frame: pyspark.sql.DataFrame | pandas.DataFrame | None = None, **kwargs) -> typing.Any:
        """
        Builds the transformer that the run configuration names and fits it; returns what its fit_transform gives for the two text transformers (the transformed Spark DataFrame) or its fit for the others (the fitted transformer).
        
        spark: the SparkSession; a pandas data_frame is turned into a Spark one with it.
        configuration: the run configuration, {"configuration": {...}} naming the transformer.
        data_frame: the rows to fit on.
        Further keyword arguments are passed on to the transformer's fit.
        """
logger: orvanta.common.utils.tracewriter.MetricLogger
