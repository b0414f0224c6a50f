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
__all__: list[str] = ['ArgumentsError', 'MetricLogger', 'PatternUtils', 'PythonException', 'VEQTextPerturbations', 'VEQTransformer', 'check_metadata_file_names', 'remove_keyword_files', 'validate_transform_dataframe', 'write_keyword_files']
class VEQTextPerturbations(orvanta.metrics.fairness.transformers.transformer.VEQTransformer):
    """
    Generates counterfactual sentences by identifying gender patterns in a text and swapping them.
    
    Normalisation is recommended for better results: it lower-cases the texts and replaces every character that is not a word character, a digit, white space, ".", ",", ":" or ";" by a blank. Keywords given by the caller go into copies of the metadata files in a private temporary folder, removed once the generator has read them.
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def _VEQTextPerturbations__save_new_keywords(self):
        """
        Writes copies of the metadata files with the keywords added into a new private temporary folder, makes protected_attributes_metadata name the copies and adds their paths to tmp_files. The constructor calls it and removes the copies once the estimator has read them.
        """
    def __init__(self, doc_colname, attribute_to_perturb, protected_attributes_metadata = None, protected_attributes_keywords = None, keep_cols = list(), normalize_document = True):
        ...
    def __repr__(self):
        ...
    def fit_transform(self, spark, df, checkpoint_dir = None):
        """
        "normalized_text", "counterfactual_text" and the keep columns, for every row with a text.
        """
def __getattr__(name):
    ...
_orvanta_deferred: dict
