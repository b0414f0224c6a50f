from __future__ import annotations
import numpy as np
import operator as operator
import pandas as pd
import quorseti.algorithms.lbbe
from quorseti.algorithms.lbbe import LocalBBExplainer
import random as random
import re as re
__all__: list[str] = ['IRExplainer_bb_text', 'LocalBBExplainer', 'np', 'operator', 'pd', 'random', 're']
class IRExplainer_bb_text(quorseti.algorithms.lbbe.LocalBBExplainer):
    """
    Input reduction for a black-box text classifier: the words of a text are removed one at a time, each time the
    one whose removal keeps the probability of the originally predicted class highest (every remaining word is
    tried in every iteration), until a removal would change the prediction or one word is left.
    """
    def __init__(self, predict_proba, class_labels, feature_columns = None, prediction_column = None):
        """
        predict_proba takes a frame of texts (one column, named by feature_columns, default ['data']) and returns (probabilities, predictions).
        """
    def explain_instance(self, input_X, top_k = 1000, info = True, max_words = None):
        """
        (reduced words, words ranked by importance, at most top_k). The text is split at runs of whitespace after a blank is put behind every '.', ',' and '!'; an empty text gives ([], []) without a model call, and a text of more than max_words words (None: no limit) is refused. Seeds random (121) and NumPy (1211) for the call and restores both afterwards.
        """
    def set_params(self, *args, **kwargs):
        """
        Does nothing.
        """
