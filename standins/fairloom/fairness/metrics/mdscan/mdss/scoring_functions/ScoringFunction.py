"""Stands in for the subset scanner's scoring-function base: the direction of the scan and its name."""
from fairloom.fairness.metrics import _kernels


class ScoringFunction:
    """Log-likelihood ratio family of the scan; the search itself runs in C++ and reads `name` and the options.

    A subset's score is the supremum of its log-likelihood ratio LLR(q) over the odds multiplier q of the
    direction (q >= 1 positive, q <= 1 negative), exact also where it is reached only as q -> 0 or q -> infinity
    (a pure subgroup, Poisson counts without outcomes). Where the supremum is unbounded (an outcome that its
    expectation makes impossible, such as an outcome at expectation 0), q is held to |ln q| <= MAX_LOG_MULTIPLIER
    and the score is LLR there.
    """

    name = None
    MAX_LOG_MULTIPLIER = _kernels.MAX_LOG_MULTIPLIER

    def __init__(self, direction="positive", **kwargs):
        if direction not in ("positive", "negative"):
            raise ValueError("direction should be positive or negative")
        self.direction = direction

    def options(self):
        return {"score_function": self.name, "positive": self.direction == "positive", "alpha": 0.5}
