from __future__ import annotations
from fairloom.annotate import DocumentAssembler
from fairloom.annotate import DocumentNormalizer
from fairloom.annotate import Finisher
from fairloom.annotate import Tokenizer
from fairloom.fairness import languagehelpers
from json import dumps as json_dumps
import posixpath as os_path
from pyspark.ml.pipeline import Pipeline
from pyspark.sql import functions as F
import sklearn.base
from sklearn.base import BaseEstimator
__all__: list[str] = ['BaseEstimator', 'DocumentAssembler', 'DocumentNormalizer', 'F', 'Finisher', 'GenerateTextPerturbations', 'Pipeline', 'Tokenizer', 'json_dumps', 'languagehelpers', 'metadata_folder', 'os_path', 'package_path']
class GenerateTextPerturbations(sklearn.base.BaseEstimator):
    """
    Generates counterfactual texts by swapping the words of a protected attribute's two labels.
    
    Words are looked up without letter case and the replacement takes the case pattern of the word it replaces ("She" -> "He", "SHE" -> "HE"). A word with several counterparts gets the one that Spark's hash of the row's text and the word's position picks, so every evaluation of the frame gives the same text.
    
    "her" and "his" are each both a pronoun and a possessive determiner ("I saw her", "her son"; "the book is his", "his son"). The word lists pair their pronoun uses (her/him, hers/his); when both words are in the lists, one followed by a word that can start a noun phrase (not the end of the text, punctuation or a preposition, conjunction, article, pronoun, auxiliary or common adverb) is read as the determiner and swapped for the other determiner: "her son" -> "his daughter", "his brother" -> "her sister".
    """
    def __init__(self, attribute_to_perturb, protected_attributes_metadata, doc_colname, keep_cols = list(), normalize_document = True):
        ...
    def fit_transform(self, df):
        """
        "normalized_text", "counterfactual_text" and the keep columns; needs a checkpoint folder set.
        """
metadata_folder: str
package_path: list
