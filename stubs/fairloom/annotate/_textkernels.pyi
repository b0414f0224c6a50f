"""
Stands in for the text annotation library's native work: normalising, tokenising, matching, embedding.
"""
from __future__ import annotations
__all__: list[str] = ['Matcher', 'embed_hashed', 'embed_table', 'normalize', 'tokenize']
class Matcher:
    """
    Whole-token lookup of pattern lists, without ASCII letter case.
    """
    def __init__(self, patterns):
        ...
    def __len__(self):
        ...
    def match(self, offsets, data, valid):
        """
        The number of the pattern list that holds each token, or -1.
        """
def embed_hashed(offsets, data, valid, dims):
    """
    Hashed sentence embeddings, one unit-length row per text (zeros for an empty or null text).
    """
def embed_table(offsets, data, valid, words, vectors):
    """
    Sentence embeddings as the unit-length mean of the table's vectors of the text's tokens.
    """
def normalize(offsets, data, valid, lowercase = True):
    """
    Normalised texts as (offsets, data).
    """
def tokenize(offsets, data, valid, shift, exceptions):
    """
    Tokens as (row_offsets, begin, end, token_offsets, token_data).
    """
