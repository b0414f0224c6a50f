"""Test plug-ins that the batch jobs run through MetricManager in place of the real explainability family (which
steps aside while they are registered): an explainability group, a SHAP plug-in with the job-mode result (a lazy,
persisted Spark frame of local explanations and the accumulator of the global one), a plug-in with a plain
JSON-ready result and one with a frame of local explanations. They give the job each result shape without a model.

Spark pickles the partition function and the accumulator parameter by value (this module is not importable on the
workers)."""
import json

from orvanta.common.utils.providerscanner import load_modules
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.store.explanations_store import ExplanationsStore
from pyspark import AccumulatorParam, StorageLevel, cloudpickle
from servicelocator.lookup import global_lookup, service_provider

cloudpickle.register_pickle_by_value(__import__(__name__))


class GlobalParam(AccumulatorParam):
    """Adds record counts and feature importances of the partitions."""

    def zero(self, value):
        return {"total_records": 0, "features_importance": {"mean_abs": []}}

    def addInPlace(self, first, second):
        total = first["total_records"] + second["total_records"]
        left, right = first["features_importance"]["mean_abs"], second["features_importance"]["mean_abs"]
        merged = [a + b for a, b in zip(left, right)] if left and right else list(left or right)
        return {"total_records": total, "features_importance": {"mean_abs": merged}}


def explain_partition(accumulator, features):
    def compute(rows):
        count, sums = 0, [0.0] * len(features)
        for row in rows:
            values = [float(row[name]) for name in features]
            count += 1
            sums = [s + abs(v) for s, v in zip(sums, values)]
            yield (str(row["id"]), str(row["prediction"]), json.dumps(dict(zip(features, values))))
        accumulator.add({"total_records": count, "features_importance": {"mean_abs": sums}})

    return compute


class ExplainabilityGroup(MetricGroup):
    def get_measurebundle_type(self):
        return "explainability"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, **kwargs):
        from orvanta.common.utils.providerscanner import discover_metrics

        results = {}
        for plugin in discover_metrics(configuration, "explainability"):
            entry = plugin.compute_metrics(spark, configuration, data_frame, evaluation_request, [], **kwargs)
            results[plugin.get_metric_type()] = entry[plugin.get_metric_type()]
        return results


class ShapJobMode(Metric):
    seen = []

    def get_measurebundle_type(self):
        return "explainability"

    def get_metric_type(self):
        return "shap"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        seen = {"configuration": configuration, "kwargs": kwargs, "partitions": data_frame.rdd.getNumPartitions()}
        ShapJobMode.seen.append(seen)
        features = configuration["configuration"]["explainability"]["metrics_configuration"]["shap"].get(
            "features", ["income"])
        accumulator = spark.sparkContext.accumulator(GlobalParam().zero(None), GlobalParam())
        rows = data_frame.rdd.mapPartitions(explain_partition(accumulator, features))
        # Handed over persisted, as the real job mode does, so that a second action does not add to the accumulator
        # again.
        seen["frame"] = spark.createDataFrame(rows, ExplanationsStore.get_explanations_schema()).persist(
            StorageLevel.MEMORY_AND_DISK)
        return {"shap": {"local_explanations": seen["frame"], "global_explanation": accumulator}}


class PlainExplainer(Metric):
    def get_measurebundle_type(self):
        return "explainability"

    def get_metric_type(self):
        return "lime"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        return {"lime": [{"id": 1, "weights": {"income": 0.5}}, {}]}


class FrameExplainer(Metric):
    def get_measurebundle_type(self):
        return "explainability"

    def get_metric_type(self):
        return "contrastive"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        frame = data_frame.selectExpr("cast(id as string) as record_id", "cast(prediction as string) as prediction",
                                      "'{\"kind\": \"contrastive\"}' as explanation")
        return {"contrastive": {"local_explanations": frame}}


class FailingExplainer(Metric):
    error = ValueError("the plug-in failed")

    def get_measurebundle_type(self):
        return "explainability"

    def get_metric_type(self):
        return "failing"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        raise FailingExplainer.error


def group_type(cls):
    try:
        return cls().get_measurebundle_type()
    except Exception:
        return None


def register_all():
    """Sets the real explainability group and plug-ins aside and registers the test ones; returns what undoes it."""
    # Discovery imports the plug-in modules on first use; done here first, so that the real plug-ins are registered
    # (and so set aside) before the job runs, whatever ran before in this process.
    load_modules()
    saved = {contract: global_lookup.providers(contract) for contract in (MetricGroup, Metric)}
    for contract, classes in saved.items():
        for cls in classes:
            if group_type(cls) == "explainability":
                global_lookup.unregister(cls, contract)
    service_provider(MetricGroup)(ExplainabilityGroup)
    for cls in (ShapJobMode, PlainExplainer, FrameExplainer, FailingExplainer):
        service_provider(Metric)(cls)
    ShapJobMode.seen.clear()

    def undo():
        for contract, classes in saved.items():
            for cls in global_lookup.providers(contract):
                global_lookup.unregister(cls, contract)
            for cls in classes:
                global_lookup.register(contract, cls)

    return undo
