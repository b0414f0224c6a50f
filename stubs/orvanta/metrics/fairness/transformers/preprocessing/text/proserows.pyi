from __future__ import annotations
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.fairness.transformers.motifkit import PatternUtils
from orvanta.metrics.fairness.transformers.motifkit import check_metadata_file_names
from orvanta.metrics.fairness.transformers.motifkit import remove_keyword_files
from orvanta.metrics.fairness.transformers.motifkit import write_keyword_files
import orvanta.metrics.fairness.transformers.transformer
from orvanta.metrics.fairness.transformers.transformer import VEQTransformer
from orvanta.metrics.fairness.util.tablehelpers import validate_transform_dataframe
from pyspark.errors.exceptions.base import PythonException
import typing
__all__: list[str] = ['ArgumentsError', 'MetricLogger', 'PatternUtils', 'PythonException', 'VEQTextPrepareStructuredData', 'VEQTransformer', 'check_metadata_file_names', 'remove_keyword_files', 'validate_transform_dataframe', 'write_keyword_files']
class VEQTextPrepareStructuredData(orvanta.metrics.fairness.transformers.transformer.VEQTransformer):
    """
    Extracts protected attributes (gender) from a text column as a group value and label shares per document.
    
    Normalisation (recommended) lower-cases the documents and replaces every character that is not a word character, a digit, white space, ".", ",", ":" or ";" by a blank. Tokens follow the default tokenizer, which splits neither contractions nor quoted words, so such forms are listed as they appear in the text. Only single-word patterns count for an attribute; exclusions may hold phrases. All patterns are lower case.
    
    Keywords given by the caller go into copies of the metadata files in a private temporary folder that exists only while the transformer is built and while `fit_transform` runs.
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def _VEQTextPrepareStructuredData__save_new_keywords(self):
        """
        Writes copies of the metadata files with the keywords added into a new private temporary folder, makes protected_attributes_metadata name the copies and adds their paths to tmp_files. The constructor calls it and removes the copies once the estimator has read them.
        """
    def __init__(self, doc_colname, protected_attributes = list(), extraction_mode = 'strong_majority', protected_attributes_keywords = None, protected_attributes_metadata = None, keep_cols = list(), normalize_document = True):
        ...
    def __repr__(self):
        ...
    def fit_transform(self, spark, unstructured_df, **kwargs):
        """
        The extraction result frame: "text", the keep columns, then A + "_freqs" and A per attribute.
        """
def __getattr__(name):
    ...
_orvanta_deferred: dict
