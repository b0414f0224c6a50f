"""Helpers shared by the prototype explainer tests."""
import numpy as np
import pandas as pd

FEATURES = ["age", "city"]


def protodash(**settings):
    return {"protodash": settings}


class StubSelection:
    """Stands for HeuristicSetSelection: records each call and answers with `result` (or result(X, Y))."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, X, Y, m=None, optimizer=None):
        self.calls.append({"X": np.array(X), "Y": np.array(Y), "m": m, "optimizer": optimizer})
        return self.result(X, Y) if callable(self.result) else self.result


def unit(age, city, prediction):
    """A one-row unit frame as the row loop hands it over: features, then the prediction column."""
    return pd.DataFrame({"age": [age], "city": [city], "prediction": [prediction]})
