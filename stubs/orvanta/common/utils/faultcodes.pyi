from __future__ import annotations
from orvanta.common.utils.tracewriter import MetricLogger
__all__: list[str] = ['ArgumentsError', 'AuthorizationError', 'ClientError', 'MetricLogger', 'MissingSessionError']
class ClientError(Exception):
    def __init__(self, error_msg, reason = None):
        ...
    def __str__(self):
        ...
class AuthorizationError(ClientError, ValueError):
    def __init__(self, msg, reason = None):
        """
        msg: the message shown to the caller.
        reason: an optional text kept on the error as its reason.
        """
class ArgumentsError(ClientError, ValueError):
    def __init__(self, msg, reason = None):
        """
        msg: the message shown to the caller.
        reason: an optional text kept on the error as its reason.
        """
class MissingSessionError(ValueError, AttributeError):
    """
    A pandas frame given without the Spark session that converts it: a ValueError, and the AttributeError that the missing createDataFrame of a None session gives.
    """
