"""Custom quality metrics on the shipped credit decisions (examples/data/credit_fairness.csv): two plug-ins of the
example's own (the share of decisions that equal the true outcome, per group; the share of favourable decisions)
run by the custom quality group next to the two samples that ship with the library, which return fixed numbers.

The custom quality group is not run by MetricManager.evaluate: a host creates the evaluator and calls it
(docs/custom-quality.md). Runs on pandas alone: no Spark, nothing to download.
"""
import os

import pandas as pd
from orvanta.core.metric import Metric
from orvanta.metrics.custom_quality_metric.impl.custom_quality_metrics import CustomQualityMetric
from orvanta.metrics.custom_quality_metric.impl.usergradeassessor import CustomQualityMetricEvaluator
from servicelocator.lookup import service_provider

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_fairness.csv")

RUN_CONFIGURATION = {"configuration": {"custom_quality_metric": {"metrics_configuration": {
    "decision_accuracy": {"label_column": "label", "prediction_column": "prediction", "by": "sex"},
    "approval_rate": {"prediction_column": "prediction", "favourable": "good"},
    "userhitrate": {},
    "usercurvescore": {},
}}}}


def settings(configuration, metric_type):
    return configuration["configuration"]["custom_quality_metric"]["metrics_configuration"][metric_type]


@service_provider(Metric)
class DecisionAccuracy(CustomQualityMetric):
    """Share of decisions that equal the true outcome: overall and, with "by", per value of that column."""

    def get_metric_type(self):
        return "decision_accuracy"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        wanted = settings(configuration, self.get_metric_type())
        hits = data_frame[wanted["label_column"]] == data_frame[wanted["prediction_column"]]
        value = {"all": float(hits.mean())}
        if wanted.get("by"):
            value.update({str(group): float(share) for group, share in hits.groupby(data_frame[wanted["by"]]).mean()
                          .items()})
        sources.append({"metric": self.get_metric_type(), "rows": len(data_frame)})
        return {self.get_metric_type(): value}


@service_provider(Metric)
class ApprovalRate(CustomQualityMetric):
    """Share of favourable decisions."""

    def get_metric_type(self):
        return "approval_rate"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        wanted = settings(configuration, self.get_metric_type())
        return {self.get_metric_type(): float((data_frame[wanted["prediction_column"]] == wanted["favourable"]).mean())}


def evaluate_quality(data=None):
    data = pd.read_csv(DATA) if data is None else data
    return CustomQualityMetricEvaluator().evaluate(None, RUN_CONFIGURATION, data)["custom_quality_metric"]


def report_lines(result):
    metrics = result["metrics"]
    accuracy = metrics["decision_accuracy"]
    lines = [f"decision_accuracy (decisions equal to the true outcome): {accuracy['all']:.1%} of all rows; "
             + ", ".join(f"{group} {share:.1%}" for group, share in accuracy.items() if group != "all"),
             f"approval_rate (favourable decisions): {metrics['approval_rate']:.1%}",
             f"userhitrate (a sample, fixed number): {metrics['userhitrate']}",
             f"usercurvescore (a sample, fixed number): {metrics['usercurvescore']}",
             "sources the plug-ins reported: " + "; ".join(f"{s['metric']} over {s['rows']} rows"
                                                            for s in result["sources"])]
    return lines


def main():
    print("Custom quality metrics of the shipped credit decisions")
    print("\n".join(report_lines(evaluate_quality())))


if __name__ == "__main__":
    main()
