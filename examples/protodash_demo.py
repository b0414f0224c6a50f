"""Prototype explanations: the training applicants most like an applicant, among those with the same outcome.

A scikit-learn model (the one of examples/lime_tabular_demo.py) decides the credit applications of
examples/data/credit_fairness.csv. ProtoDash needs no scoring function: for each explained applicant it picks a few
weighted training rows whose outcome is the model's decision for that applicant, and says per feature how close
each prototype comes (1: the same value). docs/protodash.md describes the settings and the result. Runs on
embedded defaults: nothing to download, no Spark.
"""

from example_logging import warnings_only
from lime_tabular_demo import FEATURES, TARGET, load, train
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer


def explain(data, train_rows=300, explained=3, prototypes=3):
    """Trains on the first `train_rows` rows, which are also the prototypes' pool, and explains `explained` of the
    others; returns (rows, result)."""
    training, rest = data.iloc[:train_rows], data.iloc[train_rows:]
    model = train(training)
    rows = rest[FEATURES].head(explained).reset_index(drop=True)
    rows["prediction"] = model.predict(rows[FEATURES])
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.PROTODASH],
        problem_type=ProblemType.BINARY, training_data=training[FEATURES + [TARGET]], features=list(FEATURES),
        label_column=TARGET, prediction_column="prediction",
        parameters={"protodash": {"prototype_count": prototypes}})
    return rows, ProtoDashExplainer(config).explain(rows)


def report_lines(rows, explanations):
    lines = ["Prototypes, heaviest first, with their weight and per feature how close they come (1 = same value):"]
    for index, explanation in enumerate(explanations):
        values = ", ".join(f"{name} {rows.loc[index, name]}" for name in FEATURES)
        lines.append(f"Applicant {index + 1} ({values}): decided {rows.loc[index, 'prediction']}")
        if "error_msg" in explanation:
            lines.append(f"  not explained: {explanation['error_msg']}")
            continue
        fields = explanation["prototypes"]["fields"]
        for prototype, closeness in zip(explanation["prototypes"]["values"], explanation["feature_weights"]["values"]):
            row = dict(zip(fields, prototype))
            shown = ", ".join(f"{name} {row[name]:g}" if isinstance(row[name], float) else f"{name} {row[name]}"
                              for name in FEATURES)
            near = ", ".join(f"{name} {value:.2f}" for name, value in zip(explanation["feature_weights"]["fields"],
                                                                          closeness))
            lines.append(f"  weight {row['Weights']:.2f}: {shown} ({row[TARGET]}); closeness {near}")
    return lines


def main():
    rows, explanations = explain(load())
    print("\n".join(report_lines(rows, explanations)))


if __name__ == "__main__":
    warnings_only()
    main()
