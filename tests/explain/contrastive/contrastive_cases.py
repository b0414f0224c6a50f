"""Small models with known pertinent features for the contrastive searches."""
import numpy as np


class LinearSoftmax:
    """Softmax over a linear map of numeric rows; counts its calls and keeps every single-row candidate."""

    def __init__(self, weights, bias=None):
        self.weights = np.asarray(weights, dtype=float)
        self.bias = np.zeros(self.weights.shape[1]) if bias is None else np.asarray(bias, dtype=float)
        self.calls = []

    def probabilities(self, rows):
        z = np.asarray(rows, dtype=float) @ self.weights + self.bias
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    def predict(self, rows):
        self.calls.append(np.array(rows, dtype=object))
        p = self.probabilities(rows)
        return p, p.argmax(axis=1)
