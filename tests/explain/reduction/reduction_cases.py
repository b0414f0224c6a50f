"""A bag-of-words model shared by the input-reduction tests."""
import re

import numpy as np

WEIGHTS = {"good": 2.0, "great": 3.0, "bad": -2.0, "ok": 0.4, "fine": 0.05}


class WordModel:
    """Two classes; p(1) = sigmoid(sum of word weights - 0.5), words read without punctuation. Keeps every frame."""

    def __init__(self, as_lists=False, column=None):
        self.frames = []
        self.as_lists = as_lists
        self.column = column

    def probabilities(self, texts):
        s = np.array([sum(WEIGHTS.get(w, 0.0) for w in re.findall(r"[a-z]+", t)) for t in texts])
        p = 1 / (1 + np.exp(-(s - 0.5)))
        return np.column_stack([1 - p, p])

    def __call__(self, frame):
        self.frames.append(frame.copy())
        texts = frame[self.column or frame.columns[0]].tolist()
        probs = self.probabilities(texts)
        preds = probs.argmax(axis=1)
        return (probs.tolist() if self.as_lists else probs), preds


def host(frame):
    """The host's callback: (predictions, probabilities)."""
    probs, preds = WordModel()(frame)
    return preds, probs
