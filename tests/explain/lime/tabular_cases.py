"""Small tabular fixtures: training statistics in lime's form, computed from a seeded training set, and linear
models whose explanations have known signs."""
import numpy as np
import pandas as pd

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig

FEATURES = ["age", "income", "city"]
CITIES = ["b", "a", "c"]  # deliberately not sorted: codes follow list position


def training_stats(rows=400, seed=0, class_labels=("no", "yes")):
    """lime-form statistics of a training set: age ~ N(40, 10), income ~ N(50, 20), city from CITIES."""
    rng = np.random.RandomState(seed)
    numeric = {0: rng.normal(40, 10, rows), 1: rng.normal(50, 20, rows)}
    city = rng.choice(len(CITIES), size=rows, p=[0.5, 0.3, 0.2])
    stats = {k: {} for k in ("d_means", "d_maxs", "d_mins", "d_stds", "d_bins", "feature_values",
                             "feature_frequencies")}
    stats.update({"class_labels": list(class_labels), "stds": {}, "maxs": {}, "categorical_counts": {},
                  "categorical_columns_encoding_mapping": {}})
    for i, column in numeric.items():
        bins = np.percentile(column, [25, 50, 75])
        which = np.searchsorted(bins, column)
        parts = [column[which == b] for b in range(4)]
        stats["d_bins"][i] = bins.tolist()
        stats["d_means"][i] = [float(p.mean()) for p in parts]
        stats["d_stds"][i] = [float(p.std()) + 1e-11 for p in parts]
        stats["d_mins"][i] = [float(column.min())] + bins.tolist()
        stats["d_maxs"][i] = bins.tolist() + [float(column.max())]
        stats["feature_values"][i] = [0, 1, 2, 3]
        stats["feature_frequencies"][i] = [len(p) for p in parts]
        stats["stds"][i] = float(column.std())
        stats["maxs"][i] = float(column.max())
    counts = np.bincount(city, minlength=len(CITIES))
    stats["feature_values"][2] = list(range(len(CITIES)))
    stats["feature_frequencies"][2] = counts.tolist()
    stats["categorical_counts"][2] = {c: int(n) for c, n in zip(CITIES, counts)}
    stats["categorical_columns_encoding_mapping"][2] = list(CITIES)
    return stats


def linear_score(frame):
    """Rises with age, falls with income; city 'a' adds, 'c' subtracts."""
    city = frame["city"].map({"a": 1.0, "b": 0.0, "c": -1.0}).to_numpy(dtype=float)
    return (0.1 * (frame["age"].to_numpy(dtype=float) - 40) - 0.05 * (frame["income"].to_numpy(dtype=float) - 50)
            + 0.8 * city)


def classifier(frame, *meta):
    p_yes = 1.0 / (1.0 + np.exp(-linear_score(frame)))
    probabilities = np.column_stack([1 - p_yes, p_yes])
    return np.where(p_yes > 0.5, "yes", "no").tolist(), probabilities.tolist()


def regressor(frame, *meta):
    return (10.0 * linear_score(frame)).tolist(), None


def make_config(problem_type=ProblemType.BINARY, lime=None, stats=None, **fields):
    values = dict(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.LIME],
        problem_type=problem_type, parameters={"lime": dict(lime or {})},
        training_stats=training_stats() if stats is None else stats, features=list(FEATURES),
        categorical_features=["city"], numeric_features=["age", "income"],
        features_schema={"age": "double", "income": "double", "city": "string"},
        prediction_column="prediction",
        probability_column=None if problem_type is ProblemType.REGRESSION else "probability")
    values.update(fields)
    return ExplainConfig(**values)


def scored_rows(model, rows):
    """A frame of feature rows with the model's own prediction (and probabilities) recorded."""
    frame = pd.DataFrame(rows, columns=FEATURES)
    predictions, probabilities = model(frame)
    frame["prediction"] = predictions
    if probabilities is not None:
        frame["probability"] = [list(p) for p in probabilities]
    return frame
