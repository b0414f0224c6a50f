"""Small SHAP fixtures: linear models whose SHAP values have a closed form (w_j (x_j - mean of the background's
x_j) for a linear output), and configuration records and run configurations around them."""
import numpy as np
import pandas as pd

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig

FEATURES = ["a", "b", "c"]
WEIGHTS = np.array([1.0, 2.0, -3.0])


def frame(rows, seed, columns=FEATURES):
    return pd.DataFrame(np.random.RandomState(seed).normal(size=(rows, len(columns))), columns=columns)


def linear(rows):
    return rows[FEATURES].to_numpy(dtype=float) @ WEIGHTS


def regressor(rows, *meta):
    return linear(rows), None


def classifier(rows, *meta):
    """Two classes; the kernel attributes the probabilities, which are linear in the logit-free form below."""
    p = np.clip(0.5 + 0.02 * linear(rows), 0.0, 1.0)
    probabilities = np.column_stack([1 - p, p])
    return np.where(p > 0.5, "yes", "no"), probabilities


def closed_form(rows, background):
    """SHAP values of the linear output: rows x features."""
    return (rows[FEATURES].to_numpy(dtype=float) - background[FEATURES].to_numpy(dtype=float).mean(axis=0)) * WEIGHTS


def config(problem_type=ProblemType.REGRESSION, shap=None, **fields):
    values = dict(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.SHAP],
                  problem_type=problem_type, parameters={"shap": dict(shap or {})}, features=list(FEATURES))
    record_id_column = fields.pop("record_id_column", None)
    values.update(fields)
    record = ExplainConfig(**values)
    record.record_id_column = record_id_column
    return record


def run_configuration(metrics, problem_type="regression", input_data_type="structured", **settings):
    body = {"explainability": {"metrics_configuration": metrics}, "problem_type": problem_type,
            "input_data_type": input_data_type, "features": list(FEATURES)}
    body.update(settings)
    return {"configuration": body}
