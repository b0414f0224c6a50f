from __future__ import annotations
from functools import partial
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager
from orvanta.metrics.drift_v2.utils.limitpanel import effective_limitpanel
from orvanta.metrics.drift_v2.utils.limitpanel import whole_number
import pandas as pd
__all__: list[str] = ['ControlBoxManager', 'asyncify_fn', 'effective_limitpanel', 'gather_with_concurrency', 'partial', 'pd', 'read_sql_async', 'whole_number']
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
def __getattr__(name):
    ...
def asyncify_fn(fn, *args, **kwargs):
    """
    Coroutine: runs fn(*args, **kwargs) on the event loop's default executor and returns its result.
    """
def gather_with_concurrency(*args):
    """
    Coroutine: awaits the awaitables with at most `concurrent_async_tasks` of them in progress; results in argument order.
    """
def read_sql_async(stmt, con):
    """
    Coroutine: pandas.read_sql(stmt, con) on the event loop's default executor.
    """
_orvanta_deferred: dict
