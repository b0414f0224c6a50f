"""Stands in for the Poisson scoring function of the subset scanner.

LLR(q) = O log q - (q - 1) E for counts with expectation sum E.
"""
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.ScoringFunction import ScoringFunction


class Poisson(ScoringFunction):
    name = "Poisson"
