from __future__ import annotations
import datetime as _dt
from datetime import datetime
import numpy as np
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.corehelpers import get_python_types
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.drift_v2.utils.backgroundtasks import asyncify_fn
from orvanta.metrics.drift_v2.utils.backgroundtasks import read_sql_async
from orvanta.metrics.drift_v2.utils.shiftarchive import get_logging_params
import pandas as pd
import sqlalchemy as sqlalchemy
__all__: list[str] = ['DateTimeUtil', 'MetricLogger', 'NotAnEngineError', 'asyncify_fn', 'datetime', 'execute_count_query', 'execute_query', 'execute_timestamp_query', 'get_logging_params', 'get_python_types', 'logger', 'np', 'pd', 'read_sql_async', 'sqlalchemy']
class NotAnEngineError(AttributeError, TypeError):
    """
    A `data` that is no SQLAlchemy engine (a database URL, None), found when the coroutine is awaited: the AttributeError that looking up its connect() gives, and a TypeError, as the argument is of the wrong type.
    """
class _NativeCoroutine:
    @staticmethod
    def __new__(*args, **kwargs):
        ...
    def __await__(self):
        ...
    def __next__(self):
        ...
    def close(self):
        ...
    def send(self, value):
        ...
    def throw(self, type, value = None, traceback = None):
        ...
def execute_count_query(query, data, params = None):
    """
    Coroutine: the "count" of the first row of the result of `query` (read with the engine `data`, placeholders bound to `params`).
    """
def execute_query(query, data, params = None):
    """
    Coroutine: the result of the SQL text `query` as a pandas data frame, read through the SQLAlchemy engine `data` on the event loop's default executor. With `params` (a dict) the query is SQLAlchemy text and its :name placeholders are bound to those values by the driver (NumPy scalars as their Python values, a pandas Timestamp as a datetime, pandas' NA and NaT as NULL). `data` must be the engine, not its URL text: anything without connect() raises NotAnEngineError (an AttributeError and a TypeError) when awaited. A SQLAlchemy error becomes Exception("Got an error while executing the query <query>") with that error as its cause, and a note naming each parameter of an unusual type with the driver's reason; what the driver raises itself for a bound value it refuses passes unchanged (SQLite: OverflowError for an integer beyond 64 bits).
    """
def execute_timestamp_query(query, data, params = None):
    """
    Coroutine: the "timestamp" of the first row of the result of `query` as a datetime: strict ISO 8601 text (YYYY-MM-DD, optionally a separator and HH[:MM[:SS[.fff|.ffffff]]], optionally +HH:MM; no Z) or a date-time the driver returned. A null is a ValueError. Placeholders are bound to `params`.
    """
logger: orvanta.common.utils.tracewriter.MetricLogger
