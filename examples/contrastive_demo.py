"""Contrastive explanations of iris flowers: what a flower needs to keep its class, what would change it.

A logistic regression learns the species of scikit-learn's bundled iris flowers from their four measurements (in
centimetres: the contrastive search suits features of this scale). Per explained flower the explainer reports a
pertinent positive (the least of the flower, measured from the training base values, that keeps its class) and a
pertinent negative (a changed flower that the model puts in another class). The training statistics come from the
training frame as in examples/lime_tabular_demo.py (docs/training-statistics.md); docs/contrastive.md describes
the settings and the result. Runs on embedded defaults: nothing to download, no Spark.
"""

from example_logging import warnings_only
from lime_tabular_demo import training_statistics
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import ContrastiveTabularExplainer
from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression

FEATURES = ["sepal_length", "sepal_width", "petal_length", "petal_width"]
SCHEMA = {name: "double" for name in FEATURES}


def load():
    """The iris flowers, species as names, shuffled with a fixed seed (the file is sorted by species)."""
    iris = load_iris(as_frame=True)
    frame = iris.data.set_axis(FEATURES, axis=1)
    frame["species"] = iris.target_names[iris.target]
    return frame.sample(frac=1.0, random_state=4).reset_index(drop=True)


def train(frame):
    return LogisticRegression(max_iter=1000).fit(frame[FEATURES], frame["species"])


def scoring_function(model):
    """What the explainer calls: a frame of whole rows (the configured features) in, the model's decisions and
    class probabilities out."""

    def score(frame, *meta):
        rows = frame[FEATURES]
        return model.predict(rows).tolist(), model.predict_proba(rows).tolist()

    return score


def explain(data, train_rows=120, explained=3):
    """Trains on the first `train_rows` flowers and explains `explained` of the others; returns (rows, result)."""
    training, rest = data.iloc[:train_rows], data.iloc[train_rows:]
    model = train(training)
    score = scoring_function(model)
    document = training_statistics(training, model.classes_, FEATURES, [])
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE],
        problem_type=ProblemType.MULTICLASS, training_stats=TrainingStatsReader(document, SCHEMA).training_stats,
        features=list(FEATURES), categorical_features=[], numeric_features=list(FEATURES),
        features_schema=dict(SCHEMA), prediction_column="prediction", probability_column="probability")
    rows = rest[FEATURES].head(explained).reset_index(drop=True)
    rows["prediction"], rows["probability"] = score(rows)
    return rows, ContrastiveTabularExplainer(config).explain(rows, scoring_fn=score)


def describe(features):
    return ", ".join(f"{f['feature_name']} {f['feature_value']} ({f['importance']:.2f})" for f in features)


def report_lines(rows, explanations):
    lines = ["Feature values with their importance, most important first:"]
    for index, explanation in enumerate(explanations):
        values = ", ".join(f"{name} {rows.loc[index, name]}" for name in FEATURES)
        lines.append(f"Flower {index + 1} ({values}): {rows.loc[index, 'prediction']}")
        if "error" in explanation:
            lines.append(f"  not explained: {explanation['error']['message']}")
            continue
        lines.append(f"  keeps its class with (pertinent positive): "
                     f"{describe(explanation['pertinent_positive']['features'])}")
        negative = explanation["pertinent_negative"]
        kind = "closest other-class point" if negative["is_pn_closest_point_to_pp"] else "pertinent negative"
        if negative["prediction"] is None:
            lines.append("  no change found that flips the class")
        else:
            lines.append(f"  becomes {negative['prediction']} (probability {negative['probability']:.2f}, {kind}) "
                         f"with: {describe(negative['features'])}")
    return lines


def main():
    rows, explanations = explain(load())
    print("\n".join(report_lines(rows, explanations)))


if __name__ == "__main__":
    warnings_only()
    main()
