"""Test transformers that the fitting job runs through MetricManager until the real fairness transformers land,
known to the factory under the names of the two text transformer types and of a score post-processor."""
import os

import pandas as pd
from orvanta.common.utils.constants import FairnessMetricType
from orvanta.metrics.fairness.transformers.transformer import VEQTransformer
from pyspark.sql import functions as F

TPSD = FairnessMetricType.TPSD.value
TP = FairnessMetricType.TP.value


class TextAttributes(VEQTransformer):
    """Returns the frame with an array column, as the attribute extraction does."""

    def __init__(self, **params):
        self.params = params

    def fit_transform(self, spark, data_frame, **kwargs):
        return data_frame.select("id", F.array(F.col("sex"), F.lit("person")).alias("attributes"))


class TextPerturbations(TextAttributes):
    """Checkpoints into the folder it is given, as the counterfactual text generation does."""

    def fit_transform(self, spark, data_frame, checkpoint_dir=None, **kwargs):
        os.makedirs(checkpoint_dir, exist_ok=True)
        with open(os.path.join(checkpoint_dir, "state"), "w") as handle:
            handle.write("checkpoint")
        return data_frame.select("id", F.concat(F.col("sex"), F.lit(" applicant")).alias("perturbed"))


class PandasText(TextPerturbations):
    """Checkpoints, then returns a pandas frame instead of a Spark one."""

    def fit_transform(self, spark, data_frame, checkpoint_dir=None, **kwargs):
        super().fit_transform(spark, data_frame, checkpoint_dir=checkpoint_dir)
        return pd.DataFrame({"id": [1]})


class BrokenPerturbations(TextPerturbations):
    """Checkpoints, then fails."""

    def fit_transform(self, spark, data_frame, checkpoint_dir=None, **kwargs):
        super().fit_transform(spark, data_frame, checkpoint_dir=checkpoint_dir)
        raise RuntimeError("the perturbation failed")


class NoPerturbations(TextPerturbations):
    """Checkpoints, then returns nothing."""

    def fit_transform(self, spark, data_frame, checkpoint_dir=None, **kwargs):
        super().fit_transform(spark, data_frame, checkpoint_dir=checkpoint_dir)


class ScorePostprocessor(VEQTransformer):
    def __init__(self, **params):
        self.params = params

    def fit(self, spark, data_frame, columns=None, **kwargs):
        self.mean_income = data_frame.agg(F.mean("income")).first()[0]
        self.kwargs = kwargs
        return self


class NothingFitted(ScorePostprocessor):
    def fit(self, spark, data_frame, columns=None, **kwargs):
        return None


KNOWN = {TPSD: TextAttributes, TP: TextPerturbations, "scorepostprocessor": ScorePostprocessor,
         "nothingfitted": NothingFitted}


class Interrupted(ScorePostprocessor):
    interrupt = KeyboardInterrupt

    def fit(self, spark, data_frame, columns=None, **kwargs):
        raise Interrupted.interrupt()


KNOWN["interrupted"] = Interrupted
