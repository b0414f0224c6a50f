"""SHAP attributions: kernel SHAP of a credit model through its scoring function, tree SHAP of a forest.

Kernel SHAP: a scikit-learn pipeline learns the true outcome of examples/data/credit_fairness.csv from four columns;
the explainer knows the model only through the scoring function and a background sample of its training rows.
Tree SHAP: a random forest learns disease progression from scikit-learn's bundled diabetes data, and the explainer
reads the trees themselves. Each prints the rows' attributions and the mean absolute attribution per feature
(docs/shap.md). Runs on embedded defaults: nothing to download, no Spark.
"""

from example_logging import warnings_only
from lime_tabular_demo import CATEGORICAL, FEATURES, NUMERIC, SCHEMA, load, scoring_function, train
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer
from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer
from sklearn.datasets import load_diabetes
from sklearn.ensemble import RandomForestRegressor


def kernel_shap(data, train_rows=300, explained=3, perturbations=200):
    """Trains on the first `train_rows` rows and explains `explained` of the others; returns (rows, response)."""
    training, rest = data.iloc[:train_rows], data.iloc[train_rows:]
    model = train(training)
    score = scoring_function(model)
    rows = rest[FEATURES].head(explained).reset_index(drop=True)
    predictions, probabilities = score(rows)
    rows["prediction"], rows["probability"] = predictions, probabilities
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.SHAP],
        problem_type=ProblemType.BINARY, features=list(FEATURES), categorical_features=list(CATEGORICAL),
        numeric_features=list(NUMERIC), features_schema=dict(SCHEMA), prediction_column="prediction",
        probability_column="probability",
        # Called directly, the kernel explainer reads its scoring function and background data from its parameters
        # (through MetricManager.evaluate they are keyword arguments: docs/explainability-group.md).
        parameters={"shap": {"algorithm": "kernel", "scoring_fn": score, "background_data": training,
                             "class_labels": [str(c) for c in model.classes_],
                             "perturbations_count": perturbations, "aggregation_methods": ["mean_abs", "max_abs"]}})
    return rows, ShapKernelExplainer(config).explain(rows)


def tree_shap(explained=3):
    """A forest on the diabetes data (first 400 rows); returns (rows, response) for `explained` held-out rows."""
    diabetes = load_diabetes(as_frame=True)
    features = list(diabetes.feature_names)
    frame = diabetes.frame
    training, rest = frame.iloc[:400], frame.iloc[400:]
    model = RandomForestRegressor(n_estimators=30, max_depth=4, random_state=0).fit(training[features],
                                                                                     training["target"])
    rows = rest[features].head(explained).reset_index(drop=True)
    rows["prediction"] = model.predict(rows[features])
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.SHAP],
        problem_type=ProblemType.REGRESSION, features=features, numeric_features=features,
        prediction_column="prediction",
        parameters={"shap": {"algorithm": "tree", "model": model, "background_data": training[features]}})
    return rows, ShapTreeExplainer(config).explain(rows)


def shown_value(text):
    """A prediction's text form, a number shortened."""
    try:
        return f"{float(text):.1f}"
    except ValueError:
        return text


def report_lines(title, response, top=3):
    """Per row the features with the largest attributions, then the mean absolute attribution per feature."""
    lines = [title]
    for index, local in enumerate(response["local_explanations"]):
        labels = local["class_labels"] or ["value"]
        # Classification: the attributions of the decided class; regression: the one output.
        k = labels.index(local["prediction"]) if local["prediction"] in labels else 0
        pairs = sorted(zip(local["feature_names"], local["shap_values"][k], local["feature_values"]),
                       key=lambda pair: -abs(pair[1]))
        shown = ", ".join(f"{name} = {value:g}: {attribution:+.3f}" if isinstance(value, float)
                          else f"{name} = {value}: {attribution:+.3f}" for name, attribution, value in pairs[:top])
        lines.append(f"  row {index + 1}: prediction {shown_value(local['prediction'])}, base value "
                     f"{local['base_values'][k]:.3f}; {shown}")
    summary = response["global_explanation"]
    for k, importances in enumerate(summary["features_importance"]["mean_abs"]):
        label = summary["class_labels"][k] if summary["class_labels"] else "value"
        ranked = sorted(zip(summary["feature_names"], importances), key=lambda pair: -pair[1])
        lines.append(f"  mean absolute attribution over {summary['total_records']} rows, {label}: "
                     + ", ".join(f"{name} {value:.3f}" for name, value in ranked[:top]))
    return lines


def main():
    rows, response = kernel_shap(load())
    print("\n".join(report_lines("Kernel SHAP: credit decisions (a row's attributions add up to its probability "
                                 "minus the base value)", response)))
    rows, response = tree_shap()
    print("\n".join(report_lines("Tree SHAP: diabetes progression (attributions add up to the prediction minus the "
                                 "base value)", response)))


if __name__ == "__main__":
    warnings_only()
    main()
