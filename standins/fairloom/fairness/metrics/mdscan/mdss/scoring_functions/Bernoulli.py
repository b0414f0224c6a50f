"""Stands in for the Bernoulli scoring function of the subset scanner.

LLR(q) = O log q - sum_i log(1 - p_i + q p_i) for binary outcomes with expected probabilities p_i.
"""
from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.ScoringFunction import ScoringFunction


class Bernoulli(ScoringFunction):
    name = "Bernoulli"
