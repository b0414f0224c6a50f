from __future__ import annotations
import abc
from abc import ABC
from inspect import Parameter
from inspect import signature
from orvanta.metrics.fairness.transformers.utils import get_all_classes
import typing
__all__: list[str] = ['ABC', 'Parameter', 'TransformerFactory', 'VEQTransformer', 'get_all_classes', 'signature']
class VEQTransformer(abc.ABC):
    """
    Abstract base class for transformers.
    
    Transformers are an abstraction for any process which acts on a data set and returns a new, modified data set. This definition covers pre-processing, in-processing and post-processing algorithms.
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def __init__(self, **kwargs):
        """
        Algorithm-specific configuration parameters should be passed here.
        """
    def fit(self, spark, data_frame, columns = None, **kwargs):
        """
        Not supported by the contract itself: raises NotImplementedError.
        
        spark: the SparkSession.
        data_frame: the rows, a Spark DataFrame.
        columns: a dict naming the columns the transformer uses, or None.
        """
    def fit_transform(self, spark, data_frame, **kwargs):
        """
        Not supported by the contract itself: raises NotImplementedError.
        
        spark: the SparkSession.
        data_frame: the rows, a Spark DataFrame.
        """
    def predict(self, spark, data_frame, columns = None, **kwargs):
        """
        Not supported by the contract itself: raises NotImplementedError.
        
        spark: the SparkSession.
        data_frame: the rows, a Spark DataFrame.
        columns: a dict naming the columns the transformer uses, or None.
        """
    def predict_proba(self, spark, data_frame, columns = None, **kwargs):
        """
        Not supported by the contract itself: raises NotImplementedError.
        
        spark: the SparkSession.
        data_frame: the rows, a Spark DataFrame.
        columns: a dict naming the columns the transformer uses, or None.
        """
    def score(self, spark, df, columns, **kwargs):
        """
        Not supported by the contract itself: raises NotImplementedError.
        
        spark: the SparkSession.
        df: the rows, a Spark DataFrame.
        columns: a dict naming the columns the transformer uses, or None.
        """
class TransformerFactory:
    """
    Factory that builds instances of the transformer contract VEQTransformer.
    """
    @classmethod
    def create(cls, transformer, *args, **kwargs):
        """
        Creates the transformer whose class name, in any letter case, is `transformer`.
        """
