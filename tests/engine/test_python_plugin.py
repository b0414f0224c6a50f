"""The Python plug-in of docs/plugins.md: a metric and the group that runs it, on pandas and on Spark frames."""

import pandas as pd
import pytest
from orvanta.common.utils.providerscanner import discover_metrics
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric


class RowCountMetric(Metric):
    def get_measurebundle_type(self):
        return "quality"

    def get_metric_type(self):
        return "row_count"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        return {self.get_metric_type(): data_frame.count() if hasattr(data_frame, "rdd") else len(data_frame)}


class QualityGroup(MetricGroup):
    def get_measurebundle_type(self):
        return "quality"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, **kwargs):
        results = {}
        for metric in discover_metrics(configuration, self.get_measurebundle_type()):
            results.update(metric.compute_metrics(spark, configuration, data_frame, evaluation_request))
        return results


@pytest.mark.parametrize("metrics, expected", [({"row_count": {}}, {"row_count": 3}), ({"other": {}}, {})])
def test_python_group_runs_the_configured_python_metric(register, spark, metrics, expected):
    register(RowCountMetric)
    register(QualityGroup)
    run = {"configuration": {"quality": {"metrics_configuration": metrics}}}
    frame = pd.DataFrame({"a": [1, 2, 3]})
    assert MetricManager().evaluate(None, run, frame) == {"metrics_result": {"quality": expected}}
    assert MetricManager().evaluate(spark, run, spark.createDataFrame(frame))["metrics_result"]["quality"] == expected
