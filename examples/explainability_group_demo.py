"""Four explainers in one evaluation: LIME, kernel SHAP, contrastive and prototype explanations of iris flowers
through MetricManager.evaluate.

The run configuration names each explainer under "explainability" -> "metrics_configuration"; the scoring
function, the SHAP background rows and the prototypes' training rows are keyword arguments of evaluate. The result
holds one entry per explainer, and json.dumps takes it whole. docs/explainability-group.md describes the run
configuration. Runs on embedded defaults: nothing to download, no Spark (a pandas frame needs no session).
"""

import json

from contrastive_demo import FEATURES, SCHEMA, load, scoring_function, train
from example_logging import warnings_only
from lime_tabular_demo import training_statistics
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader


def run_configuration(training_stats, class_labels, perturbations=300):
    return {"configuration": {
        "problem_type": "multiclass",
        "input_data_type": "structured",
        "features": list(FEATURES),
        "categorical_features": [],
        "numeric_features": list(FEATURES),
        "features_schema": dict(SCHEMA),
        "prediction_column": "prediction",
        "probability_column": "probability",
        "label_column": "species",                       # the prototypes' training label column
        "training_statistics": training_stats,           # typed by TrainingStatsReader
        "explainability": {"metrics_configuration": {
            "lime": {"perturbations_count": perturbations, "features_count": 2},
            "shap": {"algorithm": "kernel", "perturbations_count": perturbations, "class_labels": class_labels},
            "contrastive": {},
            "protodash": {"prototype_count": 2},
        }},
    }}


def evaluate(data, train_rows=120, explained=3):
    """Trains on the first `train_rows` flowers and explains `explained` of the others with all four explainers;
    returns (rows, the explainability group's result)."""
    training, rest = data.iloc[:train_rows], data.iloc[train_rows:]
    model = train(training)
    score = scoring_function(model)
    labels = [str(c) for c in model.classes_]
    stats = TrainingStatsReader(training_statistics(training, labels, FEATURES, []), SCHEMA).training_stats
    rows = rest[FEATURES].head(explained).reset_index(drop=True)
    rows["prediction"], rows["probability"] = score(rows)
    result = MetricManager().evaluate(None, run_configuration(stats, labels), rows, scoring_fn=score,
                                      background_data=training[FEATURES], training_data=training)
    return rows, result["metrics_result"]["explainability"]


def report_lines(rows, group):
    lines = [f"Entries of the explainability result: {', '.join(group)}"]
    for index in range(len(rows)):
        lines.append(f"Flower {index + 1}: {rows.loc[index, 'prediction']}")
        lime = group["lime"]["local_explanations"][index]["predictions"][0]
        lines.append("  lime: " + ", ".join(f"{f['feature_name']} {f['weight']:+.2f}"
                                            for f in lime["explanation_features"]))
        shap = group["shap"]["local_explanations"][index]
        k = shap["class_labels"].index(shap["prediction"])
        lines.append("  shap: " + ", ".join(f"{name} {value:+.3f}" for name, value in
                                            zip(shap["feature_names"], shap["shap_values"][k])))
        negative = group["contrastive"]["local_explanations"][index]["pertinent_negative"]
        changed = [f"{f['feature_name']} {f['feature_value']}" for f in negative["features"] if f["importance"] > 0]
        lines.append(f"  contrastive: becomes {negative['prediction']} with {', '.join(changed)}")
        prototypes = group["protodash"][index]
        best = dict(zip(prototypes["prototypes"]["fields"], prototypes["prototypes"]["values"][0]))
        lines.append("  protodash: heaviest prototype " + ", ".join(f"{name} {best[name]:g}" for name in FEATURES)
                     + f" (weight {best['Weights']:.2f})")
    lines.append(f"json.dumps takes the whole result: {len(json.dumps(group))} characters")
    return lines


def main():
    rows, group = evaluate(load())
    print("\n".join(report_lines(rows, group)))


if __name__ == "__main__":
    warnings_only()
    main()
