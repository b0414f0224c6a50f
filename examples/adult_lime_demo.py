"""Tabular LIME on the UCI Adult census income data (examples/README.md says where the file comes from).

A scikit-learn model learns whether a person earns more than 50K a year from eight columns of the training rows
(the rows without an unknown value, in file order). As in lime_tabular_demo.py, the explainer never sees those rows:
it reads training statistics computed here from the training frame. Five of the held-out rows are explained.
Runs without Spark; the data come from the cache that the set-up fills.
"""

import lime_tabular_demo as tabular
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

NUMERIC = ["age", "education_num", "hours_per_week"]
CATEGORICAL = ["workclass", "marital_status", "occupation", "relationship", "sex"]
FEATURES = NUMERIC + CATEGORICAL
SCHEMA = {**{name: "double" for name in NUMERIC}, **{name: "string" for name in CATEGORICAL}}
TARGET = "income"


def load():
    """The census rows with every value known, in file order."""
    from public_data import load_adult

    return load_adult().dropna(subset=FEATURES + [TARGET]).reset_index(drop=True)


def train(frame):
    """A logistic regression on scaled numbers and one-hot categories; its classes are sorted ("<=50K", ">50K")."""
    encode = make_column_transformer((StandardScaler(), NUMERIC), (OneHotEncoder(handle_unknown="ignore"), CATEGORICAL))
    return make_pipeline(encode, LogisticRegression(max_iter=1000)).fit(frame[FEATURES], frame[TARGET])


def explain(data, train_rows=25000, explained=5, perturbations=2000):
    """Trains on the first `train_rows` rows and explains the first `explained` of the others; returns the rows,
    the training statistics document and the explainer's response."""
    training, rest = data.iloc[:train_rows], data.iloc[train_rows:]
    model = train(training)
    document = tabular.training_statistics(training, model.classes_, FEATURES, CATEGORICAL)
    stats = TrainingStatsReader(document, SCHEMA).training_stats
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.LIME],
        problem_type=ProblemType.BINARY, parameters={"lime": {"perturbations_count": perturbations}},
        training_stats=stats, features=list(FEATURES), categorical_features=list(CATEGORICAL),
        numeric_features=list(NUMERIC), features_schema=dict(SCHEMA), prediction_column="prediction",
        probability_column="probability")
    rows = rest[FEATURES].head(explained).reset_index(drop=True)
    score = tabular.scoring_function(model, FEATURES)
    rows["prediction"], rows["probability"] = score(rows)
    response = LimeTabularExplainer(config).explain(rows, scoring_fn=score)
    return rows, document, response


def report_lines(rows, response):
    return tabular.report_lines(rows, response, top=4, features=FEATURES)


def main():
    rows, _, response = explain(load())
    print("\n".join(report_lines(rows, response)))


if __name__ == "__main__":
    main()
