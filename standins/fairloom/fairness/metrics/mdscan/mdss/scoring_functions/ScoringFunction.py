"""Stands in for the subset scanner's scoring-function base: the direction of the scan and its name."""


class ScoringFunction:
    """Log-likelihood ratio family of the scan; the search itself runs in C++ and reads `name` and the options."""

    name = None

    def __init__(self, direction="positive", **kwargs):
        if direction not in ("positive", "negative"):
            raise ValueError("direction should be positive or negative")
        self.direction = direction

    def options(self):
        return {"score_function": self.name, "positive": self.direction == "positive", "alpha": 0.5}
