"""Mean individual disparity computation and plug-in."""

import os
import re
import sys

import pytest
from orvanta.common.utils.faultcodes import ArgumentsError, ClientError
from orvanta.metrics.fairness.impl.persongapplug import MeanIndividualDisparityEvaluator
from orvanta.metrics.fairness.metrics.personequityscores import mean_individual_disparity

from orvanta.metrics.fairness.impl import persongapplug

SCHEMA = "o array<double>, p array<double>"


@pytest.mark.parametrize(
    "rows, expected",
    [
        # Row one flips (the 0.5 tie goes to the first class) and moves 0.75 -> 0.5; row two keeps class 1,
        # 0.875 -> 0.625.
        ([([0.25, 0.75], [0.5, 0.5]), ([0.875, 0.125], [0.625, 0.375])], {"predictions": 0.5, "scores": 0.25}),
        ([([0.25, 0.75], [0.25, 0.75]), ([0.5, 0.5], [0.5, 0.5])], {"predictions": 0.0, "scores": 0.0}),
        # Rows with an empty or null score array say nothing about a flip and are left out.
        ([([0.25, 0.75], [0.5, 0.5]), ([], [0.5, 0.5]), ([0.5, 0.5], []), (None, [1.0])],
         {"predictions": 1.0, "scores": 0.25}),
        # The perturbed array is too short for the original top class: flipped, but no score change.
        ([([0.25, 0.75], [1.0]), ([0.5, 0.5], [0.5, 0.5])], {"predictions": 0.5, "scores": 0.0}),
        ([], {"predictions": None, "scores": None}),
    ],
)
def test_mean_individual_disparity(spark, rows, expected):
    frame = spark.createDataFrame(rows, SCHEMA)
    result = mean_individual_disparity(frame, "o", "p")
    assert result == expected
    assert all(v is None or type(v) is float for v in result.values())
    assert frame.columns == ["o", "p"]


def test_column_names_that_are_no_plain_identifiers(spark):
    frame = spark.createDataFrame([([0.25, 0.75], [0.5, 0.5])], "`orig scores` array<double>, `p.e``rt` array<double>")
    assert mean_individual_disparity(frame, "orig scores", "p.e`rt") == {"predictions": 1.0, "scores": 0.25}


def configuration(parameters):
    return {"configuration": {"fairness": {"metrics_configuration": {"mean_individual_disparity": parameters}}}}


def test_plug_in_converts_text_columns_and_pandas_input(spark, records):
    import pandas as pd

    frame = pd.DataFrame({"o": ["[0.25, 0.75]", "[0.875, 0.125]", "not a list"],
                          "p": ["[0.5, 0.5]", "[0.625, 0.375]", "[1.0]"]})
    result = MeanIndividualDisparityEvaluator().evaluate(
        spark, configuration({"original_scores_column": "o", "perturbed_scores_column": "p"}), frame)
    assert result == {"mean_individual_disparity": [{"predictions": 0.5, "scores": 0.25}]}
    assert records("orvanta.metrics.fairness.impl.persongapplug") == [
        ("INFO", "Mean Individual Disparity is {'predictions': 0.5, 'scores': 0.25}")]


def test_plug_in_reads_numpy_scores_of_pandas_input_on_each_session(spark_each):
    import numpy as np
    import pandas as pd

    frame = pd.DataFrame({"o": [np.array([0.25, 0.75]), np.array([0.875, 0.125])],
                          "p": [np.array([0.5, 0.5]), np.array([0.625, 0.375])]})
    result = MeanIndividualDisparityEvaluator().evaluate(
        spark_each, configuration({"original_scores_column": "o", "perturbed_scores_column": "p"}), frame)
    assert result == {"mean_individual_disparity": [{"predictions": 0.5, "scores": 0.25}]}


def test_plug_in_pandas_input_needs_a_session():
    import pandas as pd

    with pytest.raises(ValueError, match="argument 'spark' is None: .* pass the SparkSession as 'spark'"):
        MeanIndividualDisparityEvaluator().evaluate(
            None, configuration({"original_scores_column": "o", "perturbed_scores_column": "p"}),
            pd.DataFrame({"o": [[0.5, 0.5]], "p": [[0.5, 0.5]]}))


@pytest.mark.parametrize(
    "parameters, error, text",
    [
        ({"original_scores_column": "o"}, ArgumentsError,
         "Both original_scores_column and perturbed_scores_column is required to run mean_individual_disparity"),
        # One column against itself would always report perfect fairness.
        ({"original_scores_column": "o", "perturbed_scores_column": "o"}, ArgumentsError,
         "original_scores_column and perturbed_scores_column must name two different columns"),
        ({"original_scores_column": "", "perturbed_scores_column": "p"}, ArgumentsError,
         "\nColumn  not found in DataFrame.\n"),
        ({"original_scores_column": "n", "perturbed_scores_column": "p"}, ArgumentsError,
         "\nColumn n does not have the required data type array and can not convert it to required data type.\n"),
    ],
)
def test_plug_in_errors(spark, parameters, error, text):
    frame = spark.createDataFrame([([0.5, 0.5], [0.5, 0.5], 1.0)], SCHEMA + ", n double")
    with pytest.raises(error) as raised:
        MeanIndividualDisparityEvaluator().evaluate(spark, configuration(parameters), frame)
    assert str(raised.value) == text


def test_computation_failure_becomes_a_client_error(spark, monkeypatch):
    def failing(*args):
        raise RuntimeError("spark said no")

    # The plug-in's computation: mean_individual_disparity's with the count of unequal score lists.
    monkeypatch.setattr(persongapplug, "disparity_and_unequal_lists", failing)
    frame = spark.createDataFrame([([0.5, 0.5], [0.5, 0.5])], SCHEMA)
    with pytest.raises(ClientError, match="^spark said no$"):
        MeanIndividualDisparityEvaluator().evaluate(
            spark, configuration({"original_scores_column": "o", "perturbed_scores_column": "p"}), frame)


def test_plug_in_configuration_lookups(spark):
    frame = spark.createDataFrame([([0.5, 0.5], [0.5, 0.5])], SCHEMA)
    with pytest.raises(KeyError, match="fairness"):
        MeanIndividualDisparityEvaluator().evaluate(spark, {"configuration": {"other": {}}}, frame)
    with pytest.raises(TypeError):
        MeanIndividualDisparityEvaluator().evaluate(spark, {}, frame)
    with pytest.raises(AttributeError):
        MeanIndividualDisparityEvaluator().evaluate(spark, configuration(None), frame)


# Runs in a child interpreter whose Spark workers start the base interpreter, which has neither this package nor the
# driver's environment: the text columns are parsed by the library's code on the workers, which cannot import it.
WORKERS_WITHOUT_PACKAGE = r'''
import pandas as pd
from pyspark.sql import SparkSession
from orvanta.common.utils.faultcodes import ClientError
from orvanta.metrics.fairness.impl.persongapplug import MeanIndividualDisparityEvaluator

spark = SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false").getOrCreate()
spark.sparkContext.setLogLevel("OFF")
frame = pd.DataFrame({"o": ["[0.25, 0.75]"], "p": ["[0.5, 0.5]"]})
configuration = {"configuration": {"fairness": {"metrics_configuration": {"mean_individual_disparity": {
    "original_scores_column": "o", "perturbed_scores_column": "p"}}}}}
try:
    MeanIndividualDisparityEvaluator().evaluate(spark, configuration, frame)
except ClientError as error:
    print("RAISED " + str(error))
'''


# The advice follows what the driver told the workers: a variable that names the wrong interpreter is named with it
# (setting it again would change nothing); an unset one is to be set.
@pytest.mark.parametrize("named, expected", [
    (True, ["the workers run {base}, which PYSPARK_PYTHON named", "Point PYSPARK_PYTHON to an interpreter that has"]),
    (False, ["(python3 from their PATH, as PYSPARK_PYTHON is not set). Set PYSPARK_PYTHON to an interpreter that has"]),
])
def test_workers_without_the_package_get_a_message_that_names_pyspark_python(bare_workers, named, expected):
    message = bare_workers(WORKERS_WITHOUT_PACKAGE, named=named)[0]
    assert message.startswith("RAISED The Python of the Spark workers cannot import 'orvanta' (ModuleNotFoundError on "
                              "an executor): "), message
    for fragment in expected:
        assert fragment.format(base=sys._base_executable) in message, message
    # The driver is the child interpreter, started by this one's path, which it may have written otherwise
    # ("tests/../.venv/bin/python" as ".venv/bin/python"): the same file.
    driver = re.search(r"the driver runs (\S+)\)", message)
    assert driver and os.path.samefile(driver.group(1), sys.executable) and "docs/cluster.md" in message, message
    assert ("Point" in message) == named, message


# Score lists of different lengths compare one class's score with another's: refused, showing the first such row the
# evaluation meets with every column (which one, among several, depends on how Spark splits the rows). Rows with an
# empty list stay left out, as above.
def shown_row(i, original, perturbed):
    """The text of one refused row: `original` and `perturbed` are the score lists as JSON."""
    return (f'{{"id":{i},"o":{original},"p":{perturbed}}} '
            f"({original.count(',') + 1} original against {perturbed.count(',') + 1} perturbed scores)")


@pytest.mark.parametrize("rows, shown", [
    ([(1, [0.25, 0.75], [0.125, 0.25, 0.625]), (2, [0.5, 0.5], [0.5, 0.5]), (3, [], [0.5, 0.5, 0.0])],
     [shown_row(1, "[0.25,0.75]", "[0.125,0.25,0.625]")]),
    ([(i, [0.5, 0.5], [1.0]) for i in range(5)], [shown_row(i, "[0.5,0.5]", "[1.0]") for i in range(5)]),
], ids=["one row", "several rows"])
@pytest.mark.parametrize("as_text", [False, True], ids=["array columns", "text columns"])
def test_score_lists_of_different_lengths_are_refused(spark_each, rows, shown, as_text):
    import pandas as pd
    from orvanta.core.measurehub import MetricManager

    frame = pd.DataFrame(rows, columns=["id", "o", "p"])
    if as_text:
        frame[["o", "p"]] = frame[["o", "p"]].map(str)
    run = {"configuration": {"fairness": {"metrics_configuration": {"mean_individual_disparity": {
        "original_scores_column": "o", "perturbed_scores_column": "p"}}}}}
    with pytest.raises(ArgumentsError) as raised:
        MetricManager().evaluate(spark_each, run, frame)
    prefix = ("mean_individual_disparity: original_scores_column 'o' and perturbed_scores_column 'p' hold score lists "
              "of different lengths; each row needs one score per class in both, in the same class order. A row: ")
    message = str(raised.value)
    assert message.startswith(prefix) and message[len(prefix):] in shown, message


def test_the_check_of_unequal_lists_starts_no_spark_job_of_its_own(spark, monkeypatch):
    # With the computation replaced, the evaluation's only Spark work would be a check of its own.
    import pandas as pd
    from orvanta.core.measurehub import MetricManager

    monkeypatch.setattr(persongapplug, "disparity_and_unequal_lists",
                        lambda frame, original, perturbed: ({"predictions": 0.0, "scores": 0.0}, 0, None))
    frame = pd.DataFrame({"o": [[0.5, 0.5], [0.5, 0.5]], "p": [[0.5, 0.5], [1.0]]})
    run = {"configuration": {"fairness": {"metrics_configuration": {"mean_individual_disparity": {
        "original_scores_column": "o", "perturbed_scores_column": "p"}}}}}
    context = spark.sparkContext
    context.setJobGroup("unequal-lists-check", "the evaluation's own jobs")
    try:
        result = MetricManager().evaluate(spark, run, frame)
        started = context.statusTracker().getJobIdsForGroup("unequal-lists-check")
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    assert started == []
    assert result["metrics_result"]["fairness"]["mean_individual_disparity"] == [{"predictions": 0.0, "scores": 0.0}]


def test_unequal_lists_are_found_in_the_computations_own_jobs_without_a_failed_task(spark):
    # The refusal comes from a count in the computation's one aggregation: no task fails on purpose, so nothing but
    # the ArgumentsError (no Spark ERROR block, no Java stack) reaches the caller, and no job is added for it.
    from orvanta.core.measurehub import MetricManager

    run = {"configuration": {"fairness": {"metrics_configuration": {"mean_individual_disparity": {
        "original_scores_column": "o", "perturbed_scores_column": "p"}}}}}
    context = spark.sparkContext
    tracker = context.statusTracker()

    def jobs_of(group, perturbed):
        frame = spark.createDataFrame([([0.5, 0.5], [0.5, 0.5]), ([0.25, 0.75], perturbed)], SCHEMA)
        context.setJobGroup(group, "the evaluation's own jobs")
        try:
            MetricManager().evaluate(spark, run, frame)
        finally:
            context.setLocalProperty("spark.jobGroup.id", None)
            jobs = [tracker.getJobInfo(job) for job in tracker.getJobIdsForGroup(group)]
        return jobs

    equal = jobs_of("equal-lists", [0.5, 0.5])
    with pytest.raises(ArgumentsError, match=r"hold score lists of different lengths; .* A row: "
                                             r'\{"o":\[0.25,0.75\],"p":\[1.0\]\} \(2 original against 1 '
                                             r"perturbed scores\)$"):
        jobs_of("unequal-lists", [1.0])
    unequal = [tracker.getJobInfo(job) for job in tracker.getJobIdsForGroup("unequal-lists")]
    assert len(unequal) == len(equal) > 0
    assert all(job.status == "SUCCEEDED" for job in unequal)
    stages = [tracker.getStageInfo(stage) for job in unequal for stage in job.stageIds]
    assert all(stage is None or stage.numFailedTasks == 0 for stage in stages)
