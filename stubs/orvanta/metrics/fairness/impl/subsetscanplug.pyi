from __future__ import annotations
from fairloom.fairness.metrics.mdscan.mdss.MDSS import MDSS
import fairloom.fairness.metrics.mdscan.mdss.scoring_functions.BerkJones
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.BerkJones import BerkJones
import fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli import Bernoulli
import fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Poisson
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Poisson import Poisson
import numpy as np
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.inputchecks import validate_type
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.fairness.util import tablecruncher as processor
from pyspark.sql.dataframe import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.session import SparkSession
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['BerkJones', 'Bernoulli', 'DataFrame', 'F', 'FairnessMetricType', 'MDSS', 'MDSSEvaluator', 'Metric', 'MetricGroupType', 'MetricLogger', 'Poisson', 'SparkSession', 'np', 'processor', 'scoreFunctions', 'service_provider', 'validate_type']
class MDSSEvaluator(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def _get_features_to_evaluate(self, metrics_to_evaluate):
        """
        The scan parameters: expectation_column, penalty, num_iters, direction, scoreFunction, alpha.
        """
    def evaluate(self, spark, configuration, data_frame, evaluation_request = {}, sources = list(), **kwargs):
        """
        Multi-dimensional subset scan of the frame: the most anomalous subgroup and its score.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
scoreFunctions: dict = {'Bernoulli': fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli.Bernoulli, 'BerkJones': fairloom.fairness.metrics.mdscan.mdss.scoring_functions.BerkJones.BerkJones, 'Poisson': fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Poisson.Poisson}
