from __future__ import annotations
import json as json
import logging as logging
from orvanta.common.utils.clockhelpers import DateTimeUtil
import os as os
import traceback as traceback
__all__: list[str] = ['DateTimeUtil', 'MetricLogger', 'forget_secrets', 'json', 'logging', 'os', 'redact_credentials', 'remember_secrets', 'traceback']
class MetricLogger:
    def __init__(self, name):
        """
        name: the name of the logging.Logger that the records go to (usually the module's __name__).
        """
    def _log_from(self, *args, **kwargs):
        ...
    def get_json_format(self, level, msg, **kwargs):
        """
        The JSON record, as a dict, that a logging call at the caller's place would write.
        
        level: the level word of the record.
        msg: the message.
        Further keyword arguments become keys of the record.
        """
    def get_logger(self, loggerName = None, logger_level = 10):
        """
        The logging.Logger that records go to; configures logging with logging.basicConfig when nothing configured it before.
        
        loggerName: the logger's name (None: "__orvanta__").
        logger_level: the level set on the logger.
        """
    def log_critical(self, msg, **kwargs):
        """
        Writes one JSON record at critical level.
        
        msg: the message.
        Further keyword arguments become keys of the record.
        """
    def log_debug(self, msg, **kwargs):
        """
        Writes one JSON record at debug level.
        
        msg: the message.
        Further keyword arguments become keys of the record.
        """
    def log_error(self, err_msg, **kwargs):
        """
        Writes one JSON record at error level.
        
        err_msg: the message.
        Further keyword arguments become keys of the record.
        """
    def log_info(self, msg, **kwargs):
        """
        Writes one JSON record at info level.
        
        msg: the message.
        Further keyword arguments become keys of the record.
        """
    def log_verbose(self, msg, **kwargs):
        """
        Writes one JSON record at verbose level.
        
        msg: the message.
        Further keyword arguments become keys of the record.
        """
    def log_warning(self, msg, **kwargs):
        """
        Writes one JSON record at warning level.
        
        msg: the message.
        Further keyword arguments become keys of the record.
        """
def forget_secrets():
    """
    Forgets every secret that remember_secrets remembered.
    """
def redact_credentials(text):
    """
    The text with the secrets it quotes replaced by "***": every secret given to remember_secrets, and the secrets of these URL shapes (names in any letter case): the value of a parameter named like a password (;password=, ?pwd=, &db_passwd=, Db2's :password=, blanks around "=", a braced {value}), MySQL's (host=h,user=x,password=...), the password of the user information (scheme://user:secret@host, blanks and "@" included) and Oracle's jdbc:oracle:thin:user/secret@host. What the logger, the batch jobs and the job library write passes through it.
    """
def remember_secrets(source):
    """
    Remembers secrets that redact_credentials replaces by "***" wherever they appear, in every module of the process, from then on: from a dict of connection properties, the values of its keys named like a secret (password, passwd, pwd, secret, token, credential) and the secrets that the URL shapes find in its "url"; from a text, the secrets that the URL shapes find in it. A value shorter than 5 characters is not remembered (it would mask that text everywhere). None remembers nothing.
    """
