"""Contrastive anomaly explanations: which features would have to differ for an unexpected target to be likely.

A ridge regression learns disease progression from scikit-learn's bundled diabetes data (features already centred
and scaled). The held-out patients whose observed progression lies furthest from the prediction are explained:
per patient, the change of each feature that would make the observed value likely under the model (features
whose change is zero are left out). docs/anomaly.md describes the settings and the result. Runs on embedded
defaults: nothing to download, no Spark.
"""

import numpy as np
from example_logging import warnings_only
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge


def load():
    diabetes = load_diabetes(as_frame=True)
    return diabetes.frame, list(diabetes.feature_names)


def scoring_function(model, features):
    """What the attribution calls: a 2-D float array (rows x features, in the configured order) in, the model's
    predictions out (the second item is not read)."""

    def score(rows, *meta):
        return model.predict(np.asarray(rows, dtype=float)), None

    return score


def explain(frame, features, train_rows=350, explained=3):
    """Trains on the first `train_rows` rows and explains the `explained` held-out rows with the largest residuals;
    returns (rows, result)."""
    training, rest = frame.iloc[:train_rows], frame.iloc[train_rows:]
    # Fitted on plain arrays: the attribution scores arrays, not frames.
    model = Ridge(alpha=0.1).fit(training[features].to_numpy(), training["target"].to_numpy())
    rows = rest.copy()
    rows["prediction"] = model.predict(rows[features].to_numpy())
    residuals = rows["target"] - rows["prediction"]
    parameters = {"sigma_yf": float(residuals.std()),                      # the scale of the model's errors
                  "x_scales": rows[features].std(axis=0).tolist()}          # one scale per feature
    rows = rows.loc[residuals.abs().sort_values(ascending=False).index[:explained]].reset_index(drop=True)
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE_ANAMOLY],
        problem_type=ProblemType.REGRESSION, features=list(features), label_column="target",
        prediction_column="prediction", parameters={"contrastive_anamoly": parameters})
    return rows, ContrastiveAnomalyExplainer(config).explain(rows, scoring_fn=scoring_function(model, features))


def report_lines(rows, explanations, top=3):
    lines = ["Per patient, the feature changes (in the data's scaled units) that would make the observed "
             "progression likely, largest first:"]
    for index, attribution in enumerate(explanations):
        observed, predicted = rows.loc[index, "target"], rows.loc[index, "prediction"]
        ranked = sorted(attribution.items(), key=lambda pair: -abs(pair[1]))
        shown = ", ".join(f"{name} {rows.loc[index, name]:.3f} changed by {change:+.3f}"
                          for name, change in ranked[:top])
        lines.append(f"Patient {index + 1}: observed {observed:.0f}, predicted {predicted:.0f}; {shown}")
    return lines


def main():
    rows, explanations = explain(*load())
    print("\n".join(report_lines(rows, explanations)))


if __name__ == "__main__":
    warnings_only()
    main()
