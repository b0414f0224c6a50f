from __future__ import annotations
import numpy as np
import pandas as pd
import quorseti.algorithms.lbbe
from quorseti.algorithms.lbbe import LocalBBExplainer
import random as random
__all__: list[str] = ['IRExplainer_bb', 'LocalBBExplainer', 'np', 'pd', 'random']
class IRExplainer_bb(quorseti.algorithms.lbbe.LocalBBExplainer):
    """
    Input reduction for a black-box classifier of numeric rows: the present (non-zero) features of a row are set
    to 0 one at a time, each time the one whose removal keeps the probability of the originally predicted class
    highest (every present feature is tried in every iteration), until a removal would change the prediction or
    no feature is present.
    """
    def __init__(self, predict_proba, class_labels):
        """
        predict_proba takes a frame with the row's columns and returns (probabilities, predictions).
        """
    def explain_instance(self, input_X):
        """
        (reduced one-row frame, column positions ranked by importance). A row without a present feature gives (its copy, []) without a model call. Seeds random (121) and NumPy (1211) for the call and restores both afterwards.
        """
    def set_params(self, *args, **kwargs):
        """
        Does nothing.
        """
