from __future__ import annotations
import numpy as np
__all__: list[str] = ['lc', 'np']
def lc(Xtest, ytest, predict_proba, X_scales, sigma_yf, l1 = 0.5, l2 = 0.01, max_iter = 200, tol = 1e-06, fd_step = 0.001):
    """
    Stands in for the likelihood-compensation routine, which lies outside this system.
    
    lc(Xtest, ytest, predict_proba, X_scales, sigma_yf, l1=0.5, l2=0.01, max_iter=200, tol=1e-6, fd_step=1e-3)
    -> (delta, {'n_iter': int, 'objective': float})
    
    Finds the change delta of the record Xtest (one row of f features) that makes its observed target ytest likely
    under the model: it minimises (ytest - f(x + delta))^2 / (2 sigma_yf^2) + l1 sum |delta_i| / |s_i| +
    (l2 / 2) sum (delta_i / s_i)^2 by proximal gradient steps on u = delta / |s|, starting from 0. Each step calls
    predict_proba once with a float64 array of 2f + 1 rows in the record's feature order (the point and its
    central-difference neighbours, h_i = fd_step |s_i|); the call must return one prediction per row, as an array
    or as the first item of a tuple (or of a two-item list). The step length is 1 / L with L = |grad f|^2 /
    sigma_yf^2 + l2 at the current point. It stops when no u_i moves by more than tol or after max_iter steps; no
    randomness is involved. 'objective' is the value at the last point evaluated.
    
    X_scales is one number or one per feature (finite, non-zero). Raises ValueError for a sigma_yf that is not a
    positive finite number, scales of the wrong length, a record or target that is not finite numbers, and
    predictions of the wrong count or not finite; errors of predict_proba propagate.
    """
