"""Tabular LIME on the shipped credit data (examples/data/credit_fairness.csv).

A scikit-learn model learns the true outcome ("label") from four columns of the first 300 rows. The explainer does
not see those rows: it reads training statistics, which this example computes from the training frame in the form
a monitoring service stores them (JSON: keys are column positions as text) and types with TrainingStatsReader.
Five of the remaining rows are then explained, and the features that weigh most in each decision are printed.
Runs on embedded defaults: nothing to download, no Spark.
"""

import os

import numpy as np
import pandas as pd
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_fairness.csv")
NUMERIC = ["age", "income", "credit_amount"]
CATEGORICAL = ["housing"]
FEATURES = NUMERIC + CATEGORICAL
SCHEMA = {"age": "double", "income": "double", "credit_amount": "double", "housing": "string"}
TARGET = "label"
QUARTILES = [25, 50, 75]


def load():
    return pd.read_csv(DATA)


def train(frame):
    """A logistic regression on scaled numbers and one-hot housing; its classes are sorted ("bad", "good")."""
    encode = make_column_transformer((StandardScaler(), NUMERIC), (OneHotEncoder(handle_unknown="ignore"), CATEGORICAL))
    return make_pipeline(encode, LogisticRegression(max_iter=1000)).fit(frame[FEATURES], frame[TARGET])


def training_statistics(frame, class_labels, features=FEATURES, categorical=CATEGORICAL):
    """The statistics document that the explainers read, from the training frame, in the form a monitoring service
    stores it as JSON (per-feature entries keyed by the feature's position written as text; TrainingStatsReader
    types it). docs/training-statistics.md describes every key.

    Numeric columns are cut at their quartiles (a value equal to a cut point falls in the lower bin); per bin the
    document holds the mean, standard deviation, lowest and highest bound and the number of rows; a cut point that
    repeats (a quartile shared by many rows) is kept once, so that no bin is empty. Categorical columns hold their
    categories (the code of a category is its position) and the rows per category. Every column has a base value
    (the median of a numeric column, the most frequent category of a categorical one), the contrastive explainer's
    starting point.
    """
    doc = {"feature_columns": list(features), "categorical_columns": list(categorical),
           "class_labels": [str(c) for c in class_labels]}
    for key in ("d_means", "d_stds", "d_mins", "d_maxs", "d_bins", "feature_values", "feature_frequencies", "stds",
                "mins", "maxs", "base_values", "categorical_counts", "categorical_columns_encoding_mapping"):
        doc[key] = {}
    for position, name in enumerate(features):
        key = str(position)
        if name in categorical:
            counts = frame[name].astype(str).value_counts().sort_index()
            doc["feature_values"][key] = list(range(len(counts)))
            doc["feature_frequencies"][key] = [int(n) for n in counts]
            doc["categorical_counts"][key] = {c: int(n) for c, n in counts.items()}
            doc["categorical_columns_encoding_mapping"][key] = list(counts.index)
            doc["base_values"][key] = str(counts.idxmax())
            continue
        values = frame[name].to_numpy(dtype=float)
        cuts = np.unique(np.percentile(values, QUARTILES))
        bins = [values[np.searchsorted(cuts, values) == b] for b in range(len(cuts) + 1)]
        doc["d_bins"][key] = cuts.tolist()
        doc["d_means"][key] = [float(b.mean()) for b in bins]
        doc["d_stds"][key] = [float(b.std()) + 1e-11 for b in bins]  # lime divides by them
        doc["d_mins"][key] = [float(values.min())] + cuts.tolist()
        doc["d_maxs"][key] = cuts.tolist() + [float(values.max())]
        doc["feature_values"][key] = list(range(len(bins)))
        doc["feature_frequencies"][key] = [len(b) for b in bins]
        doc["stds"][key] = float(values.std())
        doc["mins"][key] = float(values.min())
        doc["maxs"][key] = float(values.max())
        doc["base_values"][key] = float(np.median(values))
    return doc


def scoring_function(model, features=FEATURES):
    """What the explainer calls on perturbed rows: the model's decisions and class probabilities."""

    def score(frame, *meta):
        rows = frame[features]
        return model.predict(rows).tolist(), model.predict_proba(rows).tolist()

    return score


def explain(data, train_rows=300, explained=5, perturbations=2000):
    """Trains on the first `train_rows` rows and explains `explained` of the others; returns the rows, the
    training statistics document and the explainer's response."""
    training, rest = data.iloc[:train_rows], data.iloc[train_rows:]
    model = train(training)
    document = training_statistics(training, model.classes_)
    stats = TrainingStatsReader(document, SCHEMA).training_stats
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.LIME],
        problem_type=ProblemType.BINARY, parameters={"lime": {"perturbations_count": perturbations}},
        training_stats=stats, features=list(FEATURES), categorical_features=list(CATEGORICAL),
        numeric_features=list(NUMERIC), features_schema=dict(SCHEMA), prediction_column="prediction",
        probability_column="probability")
    rows = rest[FEATURES].head(explained).reset_index(drop=True)
    predictions, probabilities = scoring_function(model)(rows)
    rows["prediction"], rows["probability"] = predictions, probabilities
    response = LimeTabularExplainer(config).explain(rows, scoring_fn=scoring_function(model))
    return rows, document, response


def describe_feature(feature):
    """'age = 31' for a category or a value, 'age in (29.0, 41.0]' for a discretised range."""
    span = feature.get("feature_range")
    if not span:
        return f"{feature['feature_name']} = {feature.get('feature_value')}"
    low = span.get("min")
    high = span.get("max")
    left = "[" if span.get("min_inclusive") else "("
    right = "]" if span.get("max_inclusive") else ")"
    if low is None:
        return f"{feature['feature_name']} {'<=' if span.get('max_inclusive') else '<'} {high}"
    if high is None:
        return f"{feature['feature_name']} {'>=' if span.get('min_inclusive') else '>'} {low}"
    return f"{feature['feature_name']} in {left}{low}, {high}{right}"


def report_lines(rows, response, top=3, features=FEATURES):
    """Per explained row: its values, the model's decision and the features that weigh most for it."""
    lines = ["Each weight is the feature's share in the local model's explanation of the decision (the absolute "
             "weights of a row add up to 1); a positive weight pushes towards the decision shown."]
    for index, explanation in enumerate(response["local_explanations"]):
        values = ", ".join(f"{name} {rows.loc[index, name]}" for name in features)
        lines.append(f"Row {index + 1}: {values}")
        if "predictions" not in explanation:
            lines.append(f"  not explained: {explanation.get('error', explanation)}")
            continue
        decided = explanation["predictions"][0]
        lines.append(f"  decision {decided['value']} (probability {decided.get('probability', float('nan')):.2f}); "
                     "top features:")
        for feature in decided["explanation_features"][:top]:
            lines.append(f"    {describe_feature(feature):<36} weight {feature['weight']:+.3f}")
    summary = response.get("global_explanation") or {}
    for label, weights in summary_weights(summary).items():
        lines.append(f"Mean absolute weight over the {summary['total_records']} rows, class {label}: "
                     + ", ".join(f"{name} {weight:.3f}" for name, weight in weights))
    return lines


def summary_weights(summary):
    """{class label: [(feature, mean absolute weight), ...] heaviest first} from the global explanation; a class
    that none of the explained rows was decided as has no weights (NaN in its place) and is left out."""
    per_class = (summary.get("features_importance") or {}).get("mean_abs") or []
    return {label: sorted(zip(summary["feature_names"], weights), key=lambda pair: -pair[1])
            for label, weights in zip(summary.get("class_labels", []), per_class) if isinstance(weights, list)}


def main():
    rows, _, response = explain(load())
    print("\n".join(report_lines(rows, response)))


if __name__ == "__main__":
    main()
