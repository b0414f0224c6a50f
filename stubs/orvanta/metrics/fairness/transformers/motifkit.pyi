from __future__ import annotations
import json as json
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.tracewriter import MetricLogger
from posix import remove
import posixpath as os_path
from shutil import rmtree
from tempfile import mkdtemp
from uuid import uuid4
__all__: list[str] = ['ArgumentsError', 'MetricLogger', 'PatternUtils', 'check_metadata_file_names', 'json', 'mkdtemp', 'os_path', 'package_folder', 'package_path', 'remove', 'remove_keyword_files', 'rmtree', 'uuid4', 'write_keyword_files']
class PatternUtils:
    """
    Writes copies of the text metadata files with user keywords added to their labels' patterns.
    """
    def __init__(self, protected_attributes = list(), protected_attribute_keywords = {}, supported_gender_keyword_labels = {}, is_extraction_enabled = True, normalize_document = True, output_folder = None):
        ...
    def get_new_label_patterns_metadata(self):
        """
        (attribute -> metadata file, list of written paths). With an output folder the map holds full paths, otherwise bare names of files beside the base files.
        """
def check_metadata_file_names(protected_attributes_metadata, /):
    """
    ArgumentsError unless every file name of the attribute metadata map is a bare file name.
    """
def remove_keyword_files(logger, folder, paths):
    """
    Removes what write_keyword_files wrote; failures to remove are ignored.
    """
def write_keyword_files(protected_attributes, protected_attribute_keywords, supported_gender_keyword_labels, is_extraction_enabled, normalize_document):
    """
    Writes the keyword copies into a new private temporary folder; returns (folder, metadata map, paths).
    """
package_folder: str
package_path: list
