from __future__ import annotations
from _warnings import warn
__all__: list[str] = ['anomaly_score', 'convert_nonnumerical_categoricals', 'normalized_similarity_weight', 'normalized_similarity_weight_one', 'normalized_similarity_weight_two', 'plot_timeseries', 'quantify_uncertainty', 'verify_input_quantify_uncertainty', 'warn']
def anomaly_score(X, y, predict_proba, sigma_yf = 1, Xtrain = None, ytrain = None):
    """
    Negative Gaussian log-likelihood of each observed target under the model's prediction; with Xtrain and ytrain, sigma is the standard deviation of the training residuals.
    """
def convert_nonnumerical_categoricals(X0, dtype = 'float64'):
    """
    All-numeric frame: numeric columns, text columns of numbers as numbers, other text columns one-hot encoded (dropped with a warning when cardinality + column count >= row count), in input order.
    """
def normalized_similarity_weight(X, Xtrain = None, eta = 1, kernel = 't', deg_freedom = 3, zero_diagonal = True):
    """
    Row-normalised kernel weights of X over Xtrain, or over itself when Xtrain is None.
    """
def normalized_similarity_weight_one(X, eta = 1, kernel = 't', deg_freedom = 3, zero_diagonal = True):
    """
    N x N row-normalised weights of the records X over themselves.
    """
def normalized_similarity_weight_two(X, Xtrain, eta = 1, kernel = 't', deg_freedom = 3, zero_diagonal = True):
    """
    N x M row-normalised weights of the records X over the records Xtrain (kernel 't', 'gauss' or 'uniform'); self-weights are 0 when Xtrain equals X and zero_diagonal holds.
    """
def plot_timeseries(ts, yN, ypred = None, band = None, figsize = (12, 4), label_yN = 'acutual', label_ypred = 'prediction', xlim = None, ylim = None, fontsize_ylabel = 20, fontsize_legend = 20, fontsize_title = 20, fontsize_xtick = 16, fontsize_ytick = 16, label_y = 'y', label_title = '', linewidth_yN = 2, linewidth_ypred = 1):
    """
    Draws the observed series, and the prediction with its band when given; returns (figure, axes).
    """
def quantify_uncertainty(predict_proba, Xtest, Xtrain, ytrain, bb0 = 0.1, bb1 = 0, a0 = 'auto', kernel = 't', eta = 1, deg_freedom = 3):
    """
    Predictive standard deviation at each record of Xtest from kernel-weighted squared training residuals and a gamma prior (a0, bb0, bb1); the weight matrix is never formed.
    """
def verify_input_quantify_uncertainty(Xtest, Xtrain, ytrain):
    """
    Raises TypeError or ValueError unless Xtest and Xtrain are 2D and ytrain 1D arrays that fit together.
    """
