"""
Readers of the text metadata files of the fairness toolkit.
"""
from __future__ import annotations
from collections import defaultdict
from json.decoder import JSONDecodeError
from json import load as json_load
from posixpath import join as path_join
import pyspark.errors.exceptions.base
from pyspark.errors.exceptions.base import AnalysisException
__all__: list[str] = ['AnalysisException', 'JSONDecodeError', 'KeepColumnError', 'MetadataMapError', 'create_replacement_pairs', 'defaultdict', 'get_pattern_labels', 'get_patterns', 'get_token_exceptions', 'json_load', 'path_join']
class MetadataMapError(TypeError, AttributeError):
    """
    An attribute metadata map that is no mapping: the AttributeError that reading it as one gives, and a TypeError.
    """
class KeepColumnError(pyspark.errors.exceptions.base.AnalysisException, KeyError):
    """
    A keep column that the frame lacks: Spark's AnalysisException, as selecting it raises, and a KeyError.
    """
def create_replacement_pairs(first_words, second_words):
    """
    Word -> the words that may replace it, pairing the two equally long lists by position in both directions.
    """
def get_pattern_labels(metadata_folder, protected_attribute_metadata):
    """
    Attribute -> its labels in ascending order, without "exclusions".
    """
def get_patterns(metadata_folder, protected_attribute_metadata, pattern_labels):
    """
    Attribute -> (label -> the patterns of that label's entry; of the last one where several share it).
    """
def get_token_exceptions(metadata_folder, protected_attribute_metadata):
    """
    The patterns of every exclusions entry of the attributes' files, in map and file order.
    """
