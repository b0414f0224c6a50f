"""What a new user runs first: a structured log record, result dictionaries merged by a Spark accumulator, and
the metric engine evaluating a run configuration on data shipped in examples/data.

Runs on embedded defaults: a local Spark session and nothing to download.
"""

from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.mapsummer import DictParam
from orvanta.common.utils.tracewriter import MetricLogger
from engine_demo import evaluate_shipped_data
from fairness_demo import evaluate_fairness
from jobs_demo import run_evaluation_job
from local_spark import local_spark

logger = MetricLogger(__name__)


def accumulate_results(spark):
    """Two evaluation results merged the way MetricManager.evaluate adds them to a host's accumulator."""
    accumulator = spark.sparkContext.accumulator({}, DictParam())
    accumulator.add({"metrics_result": {"fairness": {"statistical_parity_difference": 0.25, "label": "first"}}})
    accumulator.add({"metrics_result": {"fairness": {"statistical_parity_difference": 0.5, "label": "second"}}})
    return accumulator.value


def main():
    start = DateTimeUtil.current_milli_time()
    with local_spark("orvanta-demo") as spark:
        merged = accumulate_results(spark)
        evaluated = spark.sparkContext.accumulator({}, DictParam())
        evaluate_shipped_data(spark, evaluated)
        evaluated = evaluated.value
        fairness = evaluate_fairness(spark)
    print("accumulated:", merged)
    print("evaluated:", evaluated)
    print("fairness of the shipped credit decisions:", fairness)
    run_evaluation_job()
    # One JSON object per record on standard error, with the time the demo took.
    logger.log_info("Demo finished", start_time=start, groups=sorted(merged["metrics_result"]))


if __name__ == "__main__":
    main()
