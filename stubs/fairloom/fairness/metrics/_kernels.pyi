"""
Stands in for the numeric core of the fairness toolkit: group measures from counts and the subset scan.
"""
from __future__ import annotations
__all__: list[str] = ['MAX_LOG_MULTIPLIER', 'parity_difference', 'performance_measures', 'smoothed_edf', 'subset_scan', 'subset_score']
def parity_difference(unprivileged_total, unprivileged_favourable, privileged_total, privileged_favourable):
    """
    Favourable rate of the unprivileged group minus that of the privileged group (NaN for an empty group).
    """
def performance_measures(unprivileged, privileged):
    """
    The twelve group performance measures from the confusion counts (tp, fp, tn, fn) of both groups.
    """
def smoothed_edf(totals, favourable, concentration = 1.0):
    """
    Smoothed empirical differential fairness epsilon of per-group totals and favourable counts.
    """
def subset_scan(codes, cardinality, count, outcome, expectation, score_function, positive, alpha, penalty, restarts, seed):
    """
    Best subset (value codes per dimension, empty = every value) and its penalised score.
    """
def subset_score(codes, cardinality, count, outcome, expectation, score_function, positive, alpha, penalty, subset):
    """
    Penalised score of one subset given as value codes per dimension (empty = every value).
    """
MAX_LOG_MULTIPLIER: float = 20.0
