"""The contrastive tabular explainer's test cases: a configuration over three numeric features and a city, a
scoring callback whose class follows x0 alone, and rows of it."""

import numpy as np
import pandas as pd
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig

FEATURES = ["x0", "x1", "x2", "city"]


def stats(**changes):
    base = {"base_values": {0: -0.5, 1: 0.0, 2: 0.0, 3: "a"}, "stds": {0: 1.0, 1: 1.0, 2: 1.0},
            "mins": {0: -2.0, 1: -2.0, 2: -2.0}, "maxs": {0: 2.0, 1: 2.0, 2: 2.0},
            "categorical_counts": {3: {"a": 5, "b": 3, "c": 2}}}
    base.update(changes)
    return base


def config(training_stats=None, parameters=None, **changes):
    fields = dict(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE],
                  problem_type=ProblemType.BINARY, parameters={} if parameters is None else parameters,
                  training_stats=stats() if training_stats is None else training_stats, features=list(FEATURES),
                  categorical_features=["city"], numeric_features=["x0", "x1", "x2"],
                  features_schema={"x0": "double", "x1": "double", "x2": "bigint", "city": "string"},
                  prediction_column="prediction", probability_column="probability")
    fields.update(changes)
    return ExplainConfig(**fields)


class Scorer:
    """Callback: class "pos" when x0 is positive (softmax over 3 * x0), the other features do not matter."""

    def __init__(self, fail_when=None, labels=True):
        self.frames = []
        self.fail_when = fail_when
        self.labels = labels

    def __call__(self, frame, *meta):
        self.frames.append((frame.copy(), meta))
        if self.fail_when is not None and (frame["x1"] == self.fail_when).any():
            raise RuntimeError("scoring is down")
        z = 3.0 * frame["x0"].to_numpy(dtype=float)
        p = 1 / (1 + np.exp(-z))
        probs = np.column_stack([1 - p, p])
        return (np.where(p > 0.5, "pos", "neg") if self.labels else None), probs


def rows(*x0, x1=0.7, x2=1, city="b"):
    return pd.DataFrame({"x0": list(x0), "x1": [x1] * len(x0), "x2": [x2] * len(x0), "city": [city] * len(x0),
                         "prediction": ["pos" if v > 0 else "neg" for v in x0],
                         "probability": [[0.1, 0.9] if v > 0 else [0.9, 0.1] for v in x0]})


def by_name(features):
    return {f["feature_name"]: f for f in features}
