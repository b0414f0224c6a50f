"""
Stands in for the ProtoDash set selection, which lies outside this system.
"""
from __future__ import annotations
import numpy as np
__all__: list[str] = ['HeuristicSetSelection', 'np']
def HeuristicSetSelection(X, Y, m, optimizer = 'osqp', threads = None):
    """
    Stands in for the ProtoDash set selection, which lies outside this system.
    
    HeuristicSetSelection(X, Y, m, optimizer='osqp', threads=None) -> (W, S, objective)
    
    Picks at most m rows of the candidates Y (two-dimensional, as many columns as X) that best represent the rows
    to explain X. Columns are centred and scaled by the candidates' standard deviation, columns that are constant
    over the candidates are left out, and the kernel is the Gaussian exp(-|a - b|^2 / (2 p)), p being the number
    of columns kept (at least 1). mu_j is the mean kernel value between candidate j and the rows of X. Each step
    takes the candidate not yet picked with the largest gradient mu_j - sum_s k(y_j, y_s) w_s (lowest position on
    ties), then refits the weights of all picks exactly, w >= 0 minimising 1/2 w'Kw - mu'w (an active-set method).
    The selection stops after m picks, when the candidates run out, or when no gradient is positive (beyond a
    rounding margin of 1e-10 times the largest kernel mean).
    
    W: float64 weights in pick order; S: int64 positions of the picks among the rows of Y; objective: the value of
    1/2 w'Kw - mu'w after each step. The refit is solved exactly whatever `optimizer` names, so every optimizer
    name gives the same result; the argument is accepted for callers that pass one. `threads` caps the worker
    threads (default: the cores this process may use); the result does not depend on it.
    
    Raises ValueError for no candidates or no rows to explain, an m that is not a positive whole number, arrays
    that are not two-dimensional numbers of matching width, missing or non-finite values, and kernel means that
    are all 0.
    """
