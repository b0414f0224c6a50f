import numpy as np
import pandas as pd
import pytest

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig

FEATURES = ["a", "b", "c"]


def saturating_model(rows):
    """f(x) = sum tanh(x_i): a feature far from 0 barely moves the prediction, one at 0 moves it most."""
    return np.tanh(np.asarray(rows, dtype=float)).sum(axis=1)


def anomaly_config(parameters=None, **fields):
    block = {"sigma_yf": 0.1, "x_scales": [1.0, 1.0, 1.0]}
    if parameters is not None:
        block = parameters
    values = dict(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE_ANAMOLY],
                  problem_type=ProblemType.REGRESSION, features=list(FEATURES), label_column="y",
                  prediction_column="pred", parameters={"contrastive_anamoly": block})
    values.update(fields)
    return ExplainConfig(**values)


@pytest.fixture
def config():
    return anomaly_config


@pytest.fixture
def frame():
    """Row 0: the observed target is 0.5 above the model, and only feature a (at 0) can explain it; row 1 fits."""
    rows = np.array([[0.0, 5.0, 5.0], [0.2, -0.3, 0.1]])
    y = saturating_model(rows) + np.array([0.5, 0.0])
    return pd.DataFrame({"a": rows[:, 0], "b": rows[:, 1], "c": rows[:, 2], "y": y, "pred": saturating_model(rows)})
