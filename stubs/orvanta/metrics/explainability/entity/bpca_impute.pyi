from __future__ import annotations
import numpy as np
__all__: list[str] = ['impute_transfer', 'np']
def impute_transfer(Z, w, mu = None, noise = 0.1):
    """
    Stands in for the Bayesian-PCA imputer, which lies outside this system.
    
    impute_transfer(Z, w, mu=None, noise=0.1) -> (Zc, T)
    
    Z is d x n (one column per record, NaN where a value is missing), w the d x q loading matrix and mu the d
    means of a fitted Bayesian PCA. For every pattern of missing cells, one q x q solve gives each record's
    posterior latent mean t = (W_o'W_o + noise I)^-1 W_o'(z_o - mu_o) from its observed cells o; Zc is a new
    d x n float64 array equal to Z except in the missing cells, which hold W_m t + mu_m. T holds the q x n latent
    means (0 for a record with nothing observed). Z is not changed.
    
    Raises ValueError when w or mu is absent (None) or not finite numbers, when the shapes do not fit together,
    or when noise is not a positive number.
    """
