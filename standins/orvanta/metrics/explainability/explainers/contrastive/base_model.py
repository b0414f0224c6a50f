"""Stands in for the base class of the contrastive engines' model of the orvanta package, which is not part of this system.

The engines only name it as the declared type of their model; the model adapter derives from it.
"""


class BaseModel:
    def predict(self, data):
        """Returns (class probabilities, predictions) for the rows of `data`."""
        raise NotImplementedError("A model for the contrastive search must implement predict(data).")
