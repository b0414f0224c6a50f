"""Stands in for the Berk-Jones scoring function of the subset scanner.

Non-parametric: the expectations are ignored and every record is compared with the reference proportion alpha,
LLR(q) = O log q - n log(1 - alpha + q alpha), whose maximum is n KL(O/n || alpha).
"""
import math

from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.ScoringFunction import ScoringFunction


class BerkJones(ScoringFunction):
    name = "BerkJones"

    def __init__(self, direction="positive", alpha=None, **kwargs):
        super().__init__(direction=direction)
        if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not math.isfinite(alpha) \
                or not 0.0 < alpha < 1.0:
            raise ValueError("alpha must be a number strictly between 0 and 1")
        self.alpha = float(alpha)

    def options(self):
        return dict(super().options(), alpha=self.alpha)
