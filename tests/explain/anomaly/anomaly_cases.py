"""Records, model and frame shared by the anomaly tests."""
import numpy as np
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
