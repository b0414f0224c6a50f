from __future__ import annotations
from fairloom.annotate import DocumentAssembler
from fairloom.annotate import DocumentNormalizer
from fairloom.annotate import EntityRulerApproach
from fairloom.annotate import ReadAs
from fairloom.annotate import Tokenizer
from fairloom.fairness import languagehelpers
from posixpath import abspath
from posixpath import join as path_join
from pyspark.ml.feature import CountVectorizerModel
from pyspark.ml.feature import IndexToString
from pyspark.ml.functions import vector_to_array
from pyspark.ml.pipeline import Pipeline
from pyspark.sql import functions as F
import sklearn.base
from sklearn.base import BaseEstimator
__all__: list[str] = ['BaseEstimator', 'CountVectorizerModel', 'DocumentAssembler', 'DocumentNormalizer', 'EntityRulerApproach', 'F', 'IndexToString', 'Pipeline', 'ReadAs', 'TextPrepareStructuredData', 'Tokenizer', 'abspath', 'languagehelpers', 'metadata_folder', 'package_path', 'path_join', 'vector_to_array']
class TextPrepareStructuredData(sklearn.base.BaseEstimator):
    """
    Extracts protected attributes from a text column of a Spark data frame.
    
    For every attribute of `protected_attributes_metadata` (attribute -> metadata file name in the toolkit's text_metadata folder) the words of each label are found in every document; the result holds, per attribute A, A + "_freqs" (each label's share of the document's matches, labels in ascending order) and A (the label that qualifies under `extraction_mode`, "multi-" + A when none does, "None" without matches).
    """
    def __init__(self, protected_attributes_metadata, doc_colname, keep_cols = list(), normalize_document = True, extraction_mode = 'strong_majority', use_storage = True):
        ...
    def fit_transform(self, df):
        """
        The extraction result frame: "text", the keep columns, then A + "_freqs" and A per attribute.
        """
metadata_folder: str
package_path: list
