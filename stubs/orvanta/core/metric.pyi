from __future__ import annotations
import abc
from abc import ABC
import typing
__all__: list[str] = ['ABC', 'Metric']
class Metric(abc.ABC):
    __abstractmethods__: typing.ClassVar[frozenset]
    def compute_metrics(self, spark, configuration, data_frame = None, evaluation_request = {}, sources = list(), **kwargs):
        """
        Evaluates the metric.
        """
    def evaluate(self, spark = None, configuration = {}, data_frame = None, evaluation_request = {}, sources = list(), **kwargs):
        """
        Evaluates the metric.
        """
    def get_measurebundle_type(self):
        """
        Returns the metric group type to which this metric belongs.
        """
    def get_metric_type(self):
        """
        Returns the metric type.
        """
