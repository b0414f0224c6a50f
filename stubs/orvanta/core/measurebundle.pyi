from __future__ import annotations
import abc
from abc import ABC
import typing
__all__: list[str] = ['ABC', 'MetricGroup']
class MetricGroup(abc.ABC):
    __abstractmethods__: typing.ClassVar[frozenset]
    def evaluate(self, spark = None, configuration = {}, data_frame = None, evaluation_request = {}, **kwargs):
        """
        Dispatches the metric evaluation to the individual metric evaluators.
        """
    def get_measurebundle_type(self):
        """
        Returns the metric group type to which this metric belongs.
        """
