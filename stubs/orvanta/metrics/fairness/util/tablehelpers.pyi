from __future__ import annotations
from ast import literal_eval
from orvanta.common.utils.faultcodes import ArgumentsError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from pyspark.sql import functions as F
from pyspark.sql.functions import udf
from pyspark.sql.types import ArrayType
from pyspark.sql.types import DoubleType
__all__: list[str] = ['ArgumentsError', 'ArrayType', 'COLUMN_MISS_ERROR', 'DATA_TYPE_ERROR', 'DoubleType', 'F', 'MetricLogger', 'arr2vector', 'literal_eval', 'logger', 'str2Array', 'str2vector', 'udf', 'udf_str2Array', 'validate_transform_dataframe']
def __getattr__(name):
    ...
def arr2vector(v, /):
    """
    A dense ML vector of the list, or None for a null list or a null element.
    """
def str2Array(v, /):
    """
    The list literal of a text cell as a list of doubles, or None when it is not a list of numbers.
    """
def str2vector(v, /):
    """
    A dense ML vector of the list literal of a text cell, or None when there is none.
    """
def validate_transform_dataframe(data_frame, fields):
    """
    Checks and converts the named columns to their wanted types and drops the rows with nulls in them.
    """
COLUMN_MISS_ERROR: str = '\nColumn {} not found in DataFrame.\n'
DATA_TYPE_ERROR: str = '\nColumn {} does not have the required data type {} and can not convert it to required data type.\n'
_orvanta_deferred: dict
logger: orvanta.common.utils.tracewriter.MetricLogger
udf_str2Array = str2Array
