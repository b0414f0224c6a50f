from __future__ import annotations
from _io import BytesIO
import gzip as gzip
from importlib.metadata import distributions
import json as json
from operator import itemgetter
from orvanta.common.utils.corehelpers import get
from orvanta.common.utils.corehelpers import get_python_types
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager
from orvanta.metrics.drift_v2.utils.limitpanel import effective_limitpanel
import os as os
import pickle as pickle
import sys as sys
import tarfile as tarfile
from time import time
import uuid as uuid
import zlib as zlib
__all__: list[str] = ['BytesIO', 'ControlBoxManager', 'MAX_ARCHIVE_BYTES', 'MAX_ARCHIVE_MEMBERS', 'MAX_ARCHIVE_MEMBER_BYTES', 'add_file', 'add_version_json', 'create_archive', 'distributions', 'effective_limitpanel', 'get', 'get_logging_params', 'get_python_types', 'gzip', 'itemgetter', 'json', 'load_archive', 'os', 'pickle', 'sys', 'tarfile', 'time', 'uuid', 'zlib']
class _CheckedTarInfo(tarfile.TarInfo):
    """
    A tar header whose declared type and sizes are checked before use.
    """
    def _proc_member(self, tarfile):
        """
        Refuses a header that is no regular file or declares more than the reading limits allow, then processes it as tarfile does.
        """
def __getattr__(name):
    ...
def add_file(name, some_obj):
    """
    The tar header and content buffer of one member: JSON for a dictionary or a '.json' name, else a pickle.
    """
def add_version_json():
    """
    The 'version.json' member: the installed versions of the packages a drift archive depends on.
    """
def create_archive(data_set, configuration):
    """
    Writes the drift data set as a gzip-compressed tar archive where the configuration says; returns None.
    """
def get_logging_params(**kwargs):
    """
    Structured-log fields of the given drift objects, start time and query.
    """
def load_archive(archive_path):
    """
    Reads a drift archive back into a drift data set.
    """
MAX_ARCHIVE_BYTES: int | float = 536870912
MAX_ARCHIVE_MEMBERS: int | float = 20000
MAX_ARCHIVE_MEMBER_BYTES: int | float = 134217728
_orvanta_deferred: dict
