from __future__ import annotations
import numpy as np
__all__: list[str] = ['PositiveCoefficientsRegressor', 'np']
class PositiveCoefficientsRegressor:
    """
    Local ridge model whose positive coefficients outweigh the negative ones.
    """
    def __init__(self, use_constraint = True):
        """
        use_constraint: whether the positive coefficients must outweigh the negative ones.
        """
    def _rescale_data(self, X, y, sample_weight):
        """
        Multiplies every row of X and entry of y by the square root of its weight.
        """
    def fit(self, X, y, sample_weight = None):
        """
        Fits the coefficients and the intercept.
        
        X: the samples, a 2-D array (rows by features).
        y: the target of each row.
        sample_weight: one weight per row, one weight for all, or None for equal weights.
        """
    def loss_fn(self, X, y, positive_coeff, negative_coeff, intercept, sample_weight = None):
        """
        The weighted squared residual norm, as a cvxpy expression.
        """
    def objective_fn(self, X, y, positive_coeff, negative_coeff, intercept, alpha = 1, sample_weight = None):
        """
        Loss plus alpha times the regulariser, as a cvxpy expression.
        """
    def predict(self, X):
        """
        Not computed here: returns None.
        """
    def regularizer(self, positive_coeff, negative_coeff):
        """
        The squared norm of the coefficients, as a cvxpy expression.
        """
    def score(self, X, y, sample_weight = None):
        """
        Not computed here: returns None.
        """
def __getattr__(name):
    ...
_orvanta_deferred: dict
