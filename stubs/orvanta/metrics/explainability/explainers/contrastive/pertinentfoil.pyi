from __future__ import annotations
from _functools import reduce
import math as math
from numbers import Real
import numpy as np
from orvanta.metrics.explainability.explainers.contrastive.base_model import BaseModel
import typing
__all__: list[str] = ['BaseModel', 'Pertinentfoil', 'Real', 'categorical_to_real', 'compute_numeric_columns', 'compute_sd_counts', 'get_arg_max', 'math', 'np', 'reduce']
class Pertinentfoil:
    """
    Pertinent positive and pertinent negative of one tabular row, by a zeroth-order proximal-gradient search over a model adapter.
    """
    __RANDOM_SEED__: typing.ClassVar[int] = 5
    def ISTA(self, input):
        """
        Soft threshold by beta: entries within beta of 0 become 0, the others move beta towards 0.
        """
    def __init__(self, model, base_value, categorical_counts, sd, lb, ub, data_size, max_iter = 50, init_const = 100, kappa = 1.0, beta = 0.1, q = 50, lr = 0.01, **kwargs):
        ...
    def convert_from_numeric(self, test):
        """
        Coded form to category form (nearest code).
        """
    def convert_to_numeric(self, test):
        """
        Category form to coded form.
        """
    def elasticnet_norm(self, x):
        """
        Euclidean norm plus beta times the order-1 norm.
        """
    def explain(self, test_data, mode = 'both'):
        """
        Finds the row's class and runs the search that mode names ('pp', 'pn', 'both').
        """
    def feature_importance(self, x, ref_data):
        """
        (|x - ref| / sd, dense ranks or None).
        """
    def get_pn(self, test_data, target_label):
        """
        Pertinent-negative search.
        """
    def get_pp(self, test_data, target_label):
        """
        Pertinent-positive search.
        """
    def gradient_estimation(self, mu, x, d, mode, target_label, const, orig_data):
        """
        Zeroth-order gradient estimate from q random unit directions, in one model call.
        """
    def model_evaluation(self, x, x_probs, mode, target_label, const, orig_data):
        """
        Contrastive loss of each candidate.
        """
    def predict_points(self, data):
        """
        Class probabilities of coded candidate points, in one model call.
        """
    def projection_operator(self, x, delta, mode = 'pp'):
        """
        Clips a candidate ('pp') or a perturbation ('pn') in place and returns it.
        """
def __getattr__(name):
    ...
def categorical_to_real(columns, column_counts):
    """
    Coding table: per categorical feature, category -> |count - largest count| / (largest count - 1).
    """
def compute_numeric_columns(base_value, categorical_columns):
    """
    The feature indexes that are not categorical.
    """
def compute_sd_counts(sd, columns, column_counts, cat_var_lookup):
    """
    Overwrites the spread of each categorical feature with the count-weighted spread of its codes; returns sd.
    """
def get_arg_max(probabilities, /):
    """
    Per probability row, the first position of its largest entry.
    """
_orvanta_deferred: dict
