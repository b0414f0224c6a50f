from __future__ import annotations
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.common.utils.constants import MetricGroupType
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.faultcodes import ClientError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
import orvanta.core.metric
from orvanta.core.metric import Metric
from orvanta.metrics.fairness.metrics.personequityscores import disparity_and_unequal_lists
from orvanta.metrics.fairness.metrics.personequityscores import mean_individual_disparity
from orvanta.metrics.fairness.util.tablehelpers import validate_transform_dataframe
import pandas as pd
from servicelocator.lookup import service_provider
import typing
__all__: list[str] = ['ArgumentsError', 'ClientError', 'FairnessMetricType', 'MeanIndividualDisparityEvaluator', 'Metric', 'MetricGroupType', 'MetricLogger', 'disparity_and_unequal_lists', 'logger', 'mean_individual_disparity', 'pd', 'service_provider', 'validate_transform_dataframe']
class MeanIndividualDisparityEvaluator(orvanta.core.metric.Metric):
    __abstractmethods__: typing.ClassVar[frozenset]
    def evaluate(self, spark, configuration, data_frame = None, evaluation_request = {}, sources = list(), **kwargs):
        """
        Mean individual disparity between the original and the perturbed class scores.
        """
    def get_measurebundle_type(self):
        ...
    def get_metric_type(self):
        ...
logger: orvanta.common.utils.tracewriter.MetricLogger
