"""The metric engine on data the project ships: MetricManager.evaluate with a small run configuration.

Discovery imports every plug-in module of the installed package and runs the configured groups that are
registered; a group that is not installed is skipped (the log says so). The demo also registers a small group of
its own, to show how a host plugs one in. Runs on embedded defaults: a local Spark session, nothing to download.
"""
import json
import os

import pandas as pd
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.measurehub import MetricManager
from servicelocator.lookup import service_provider

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_scored.csv")

RUN_CONFIGURATION = {
    "configuration": {
        "problem_type": "binary",
        "label_column": "prediction",
        "fairness": {
            "metrics_configuration": {"statistical_parity_difference": {"features": [["sex"], ["age"]]}},
            "protected_attributes": [
                {"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]},
                {"feature": "age", "reference_group": [[26, 75]], "monitored_group": [[18, 25]]},
            ],
            "favourable_label": [1],
            "unfavourable_label": [0],
        },
        "approval_summary": {"metrics_configuration": {}},
    }
}


@service_provider(MetricGroup)
class ApprovalSummary(MetricGroup):
    """A host's own group: the share of favourable predictions per value of each protected attribute."""

    def get_measurebundle_type(self):
        return "approval_summary"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, **kwargs):
        fairness = configuration["configuration"]["fairness"]
        label = configuration["configuration"]["label_column"]
        favourable = data_frame[label].isin(fairness["favourable_label"])
        shares = {}
        for attribute in fairness["protected_attributes"]:
            column = attribute["feature"]
            if data_frame[column].dtype == object:
                shares[column] = favourable.groupby(data_frame[column]).mean().round(3).to_dict()
        return shares


def load():
    return pd.read_csv(DATA)


def evaluate_shipped_data(spark=None, metric_aggregator=None):
    """Evaluates the run configuration above on the shipped CSV and returns the nested result (which is also added
    to `metric_aggregator` when one is given)."""
    return MetricManager().evaluate(spark, RUN_CONFIGURATION, load(), {}, metric_aggregator)


def main():
    from local_spark import local_spark

    with local_spark("orvanta-engine-demo") as spark:
        result = evaluate_shipped_data(spark)
    print(json.dumps(result, indent=2, default=str))


if __name__ == "__main__":
    main()
