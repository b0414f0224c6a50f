import copy
import glob
import json
import os

import pytest
from jobdata import FAIRNESS, credit_rows, output_json, output_text, statuses, tables
from orvanta.common.entity.config import DataTable
from orvanta.core.measurehub import MetricManager
from orvanta.core.scoringrun import MetricsEvaluationJob
from orvanta.metrics.explainability.store.explanations_store import ExplanationsStore
from pyspark import StorageLevel

MISSING_CONFIGURATION = "The metric configuration for computing metrics is missing in the argument"
MISSING_TABLE = "The database and/or table for reading training data is missing."


def shap_configuration(**shap):
    return {"prediction": "prediction",
            "explainability": {"metrics_configuration": {"shap": dict({"features": ["income", "age"]}, **shap)}}}


@pytest.fixture
def scored(sqlite, credit):
    sqlite.table("credit", "scored", credit)
    return sqlite


def arguments(tmp_path, metric_configuration, table_list=None, **more):
    return dict({"metric_configuration": metric_configuration, "tables": table_list or tables(),
                 "storage": {"location_type": "sqlite"}, "output_file_path": str(tmp_path / "out")}, **more)


# --- failures: reported once as FAILED, traced, raised; nothing written -------------------------------------------

FAILURES = [
    # metric configuration missing, empty, or not a dictionary
    ({"metric_configuration": None}, Exception, MISSING_CONFIGURATION),
    ({"metric_configuration": {}}, Exception, MISSING_CONFIGURATION),
    ({"metric_configuration": ["fairness"]}, TypeError, "must be a dictionary, not list"),
    # an output path that would put output.json at the file-system root, refused before the table is read
    ({"output_file_path": None}, ValueError, "output_file_path argument is missing"),
    ({"output_file_path": ""}, ValueError, "output_file_path argument is empty"),
    ({"output_file_path": 7}, TypeError, "must be a text, not int"),
    # no training table
    ({"tables": None}, Exception, MISSING_TABLE),
    ({"tables": [{"type": "training", "db": "credit", "table": ""}]}, Exception, MISSING_TABLE),
    # a configured table or database that is not there: named, without the Java stack trace
    ({"tables": tables(training="missing")}, RuntimeError,
     "The training table missing of the database credit could not be read: "),
    ({"tables": tables(db="nowhere")}, RuntimeError, "The training table scored of the database nowhere could not"),
    # unusable settings of the read
    ({"spark_settings": {"max_num_executors": "four", "executor_cores": 2}}, ValueError, "must be a whole number"),
    ({"spark_settings": {"executor_cores": 2}}, ValueError, "needs \"max_num_executors\""),
    # names that would change the SQL text or the database file
    ({"tables": tables(training='scored" WHERE 1=0 --')}, ValueError, "is not a plain identifier"),
    ({"tables": tables(db="../credit")}, ValueError, "is not a plain identifier"),
    ({"metric_configuration": dict(FAIRNESS, prediction="prediction; DROP TABLE scored")}, ValueError,
     "is not a plain identifier"),
    # the metric engine's own checks
    ({"metric_configuration": dict(FAIRNESS, fairness=[])}, Exception, None),
]


@pytest.mark.parametrize("change, error, text", FAILURES)
def test_failures_are_reported_once_and_raised(make_job, scored, tmp_path, change, error, text):
    job = make_job(MetricsEvaluationJob, dict(arguments(tmp_path, FAIRNESS), **change), scored)
    with pytest.raises(error) as raised:
        job.run_job()
    if text:
        assert text in str(raised.value)
    assert statuses(job) == ["STARTED", "FAILED"]
    assert job.statuses[1]["additional_info"] == {"exception": str(raised.value)}
    assert [trace["exception"] for trace in job.traces] == [str(raised.value)]
    assert "\tat " not in job.traces[0]["traceback"]
    assert f"Exception {raised.value} " in job.logger.lines
    assert not os.path.exists(tmp_path / "out")
    # The table is untouched by a refused name.
    assert scored.rows("credit", "SELECT COUNT(*) FROM scored") == [(40,)]


def test_a_failing_plugin_is_reported_with_its_own_error(make_job, scored, tmp_path, explainers):
    configuration = {"explainability": {"metrics_configuration": {"lime": {}, "failing": {}}}}
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, configuration), scored)
    with pytest.raises(ValueError) as raised:
        job.run_job()
    assert raised.value is explainers.FailingExplainer.error
    assert job.statuses[-1] == {"status": "FAILED", "additional_info": {"exception": "the plug-in failed"}}
    assert job.traces[0]["traceback"] and "the plug-in failed" in job.traces[0]["traceback"]
    # The frames the error passed through, down to the plug-in's method, not only its last line.
    assert ", in evaluate\n" in job.traces[0]["traceback"]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_without_a_failed_report(make_job, scored, tmp_path, explainers, monkeypatch, interrupt):
    monkeypatch.setattr(explainers.FailingExplainer, "error", interrupt())
    job = make_job(MetricsEvaluationJob,
                   arguments(tmp_path, {"explainability": {"metrics_configuration": {"failing": {}}}}), scored)
    with pytest.raises(interrupt):
        job.run_job()
    assert statuses(job) == ["STARTED"] and job.traces == []


# --- success -------------------------------------------------------------------------------------------------------

def test_fairness_evaluation_writes_the_result_verbatim(make_job, scored, tmp_path, spark, credit):
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, FAIRNESS), scored)
    assert job.run_job() is None
    assert statuses(job) == ["STARTED", "FINISHED"]
    # The same evaluation on the rows themselves, serialised with json.dumps: same text, same key order, the
    # empty "sources" list kept.
    expected = MetricManager().evaluate(spark, {"configuration": copy.deepcopy(FAIRNESS)}, credit)
    assert output_text(str(tmp_path / "out" / "output.json")) == json.dumps(expected) + "\n"
    assert list(expected["metrics_result"]["fairness"]) == ["statistical_parity_difference", "sources"]
    assert job.logger.lines[0] == "Start Executing Metric Evaluator Job for computing metrics"
    assert job.logger.lines[-1].startswith("####################### Metrics Evaluation Job - End ###")


def test_a_configuration_without_known_groups_writes_an_empty_result(make_job, scored, tmp_path):
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, {"no_such_group": {"metrics_configuration": {}}}),
                   scored)
    job.run_job()
    assert output_json(str(tmp_path / "out")) == {"metrics_result": {}}
    assert statuses(job) == ["STARTED", "FINISHED"]


def test_rows_without_a_prediction_are_left_out(make_job, sqlite, tmp_path, explainers):
    data = credit_rows(10)
    data.loc[[2, 5], "prediction"] = None
    sqlite.table("credit", "scored", data)
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, shap_configuration()), sqlite)
    job.run_job()
    shap = output_json(str(tmp_path / "out"))["metrics_result"]["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == 8


def test_secrets_reach_the_stores_only(make_job, sqlite, tmp_path, explainers, monkeypatch):
    sqlite.table("credit", "scored", credit_rows(10))
    stores = []
    original = ExplanationsStore.__init__

    def spy(self, **kwargs):
        stores.append(kwargs["data_source"].jdbc_conn_props)
        original(self, **kwargs)

    monkeypatch.setattr(ExplanationsStore, "__init__", spy)
    properties = dict(sqlite.properties, password="s3cret-pw", user="monitor", auth_token="t0ken")
    job = make_job(MetricsEvaluationJob,
                   arguments(tmp_path, shap_configuration(), tables(explain_results=("results", "explanations"))),
                   sqlite, properties)
    job.run_job()
    seen = explainers.ShapJobMode.seen[0]["configuration"]
    assert seen["jdbc_connection_properties"] == {"url": sqlite.properties["url"], "user": "monitor"}
    assert job.jdbc_connection_properties["password"] == "s3cret-pw"  # the caller's properties are not changed
    assert not any("s3cret" in line or "t0ken" in line for line in job.logger.lines)
    assert sqlite.rows("results", "SELECT COUNT(*) FROM explanations") == [(10,)]
    assert [store["password"] for store in stores] == ["s3cret-pw"]


def test_keyword_arguments_reach_the_plugins(make_job, scored, tmp_path, explainers):
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, shap_configuration(), data_file_path="/models"),
                   scored)
    job.run_job()
    assert explainers.ShapJobMode.seen[0]["kwargs"] == {"is_job": True, "data_file_path": "/models"}


# --- explanations: stored once, sampled from this run, kept beside plain results -----------------------------------

@pytest.mark.parametrize(
    "shap, explain_table, rows, percent, keys",
    [
        ({}, True, 40, 100, ["local_explanations", "global_explanation"]),
        ({"result_sample_size": 10}, True, 40, 25.0, ["local_explanations", "global_explanation"]),
        ({"result_sample_size": 40}, True, 40, 100, ["local_explanations", "global_explanation"]),
        # every explanation is stored, none comes back into the output
        ({"result_sample_size": 0}, True, 40, 0.0, ["local_explanations", "global_explanation"]),
        ({"explanation_types": ["local_explanation"]}, True, 40, 100, ["local_explanations"]),
        ({"explanation_types": ["global_explanation"]}, True, 40, None, ["global_explanation"]),
        ({}, False, 40, None, ["global_explanation"]),
        # a run that explained nothing asks for everything instead of dividing by zero
        ({}, True, 0, 100, ["local_explanations", "global_explanation"]),
    ],
)
def test_shap_entry(make_job, sqlite, tmp_path, explainers, monkeypatch, shap, explain_table, rows, percent, keys):
    sqlite.table("credit", "scored", credit_rows(rows))
    asked = []
    original = ExplanationsStore.get_explanations

    def spy(self, percent=100):
        asked.append(percent)
        return original(self, percent=percent)

    monkeypatch.setattr(ExplanationsStore, "get_explanations", spy)
    more = {"explain_results": ("results", "explanations")} if explain_table else {}
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, shap_configuration(**shap), tables(**more)), sqlite)
    job.run_job()
    entry = output_json(str(tmp_path / "out"))["metrics_result"]["explainability"]
    assert list(entry) == ["shap"] and list(entry["shap"]) == keys
    assert asked == ([] if percent is None else [percent])
    if "global_explanation" in keys:
        # Counted once: a second evaluation of the frame would double the records.
        assert entry["shap"]["global_explanation"]["total_records"] == rows
    if "local_explanations" in keys:
        local = entry["shap"]["local_explanations"]
        assert len(local) == (rows if percent == 100 else pytest.approx(rows * percent / 100, abs=8 if percent else 0))
        if local:
            assert set(local[0]) == {"record_id", "prediction", "explanation"}
            assert set(local[0]["explanation"]) == {"income", "age"}
    if explain_table:
        assert sqlite.count("results", "explanations") == (rows if "local_explanations" in keys else 0)
    else:
        assert "The explanations result table is not configured. Not initializing explanations store." \
            in job.logger.lines


def test_the_sample_comes_from_this_run_only(make_job, sqlite, tmp_path, explainers):
    sqlite.table("credit", "scored", credit_rows(12))
    for run in range(2):
        job = make_job(MetricsEvaluationJob,
                       arguments(tmp_path, shap_configuration(), tables(explain_results=("results", "explanations"))),
                       sqlite)
        job.run_job()
    local = output_json(str(tmp_path / "out"))["metrics_result"]["explainability"]["shap"]["local_explanations"]
    assert sorted(int(row["record_id"]) for row in local) == list(range(12))
    assert sqlite.rows("results", "SELECT COUNT(*), COUNT(DISTINCT run_id) FROM explanations") == [(24, 2)]


def test_other_explainers_keep_plain_results_and_store_frames(make_job, scored, tmp_path, explainers):
    configuration = shap_configuration()
    configuration["explainability"]["metrics_configuration"].update(lime={}, contrastive={})
    job = make_job(MetricsEvaluationJob,
                   arguments(tmp_path, configuration, tables(explain_results=("results", "explanations"))), scored)
    job.run_job()
    entry = output_json(str(tmp_path / "out"))["metrics_result"]["explainability"]
    assert list(entry) == ["shap", "lime"]
    assert entry["lime"] == [{"id": 1, "weights": {"income": 0.5}}, {}]
    kinds = scored.rows("results", "SELECT explanation FROM explanations WHERE explanation LIKE '%contrastive%'")
    assert len(kinds) == 40


@pytest.mark.parametrize(
    "shap, error, text",
    [
        ({"explanation_types": ["local_explanation", "feature_importance"]}, ValueError, "['feature_importance']"),
        ({"explanation_types": "global_explanation"}, TypeError, "must be a list"),
        ({"result_sample_size": -1}, ValueError, "result_sample_size must be a number of 0 or more, not -1"),
        ({"result_sample_size": "10"}, ValueError, "result_sample_size must be a number of 0 or more"),
    ],
)
def test_bad_shap_parameters(make_job, scored, tmp_path, explainers, shap, error, text):
    job = make_job(MetricsEvaluationJob,
                   arguments(tmp_path, shap_configuration(**shap), tables(explain_results=("results", "out"))),
                   scored)
    with pytest.raises(error, match=None) as raised:
        job.run_job()
    assert text in str(raised.value)
    assert statuses(job) == ["STARTED", "FAILED"]


class StoreFull(Exception):
    pass


def store_then_fail(original):
    def store(self, frame):
        original(self, frame)
        raise StoreFull("the explanations table is full")

    return store


def persisted_rdds(spark):
    return set(dict(spark.sparkContext._jsc.getPersistentRDDs()))


@pytest.mark.parametrize(
    "shap, explain_table, store_fails, error",
    [
        ({}, True, False, None),  # stored
        ({"explanation_types": ["global_explanation"]}, True, False, None),  # counted
        ({}, False, False, None),  # no store: counted
        ({}, True, True, StoreFull),  # the store fails once it has written the rows
        ({"result_sample_size": -1}, True, False, ValueError),  # fails after the store
        ({"explanation_types": "global_explanation"}, True, False, TypeError),  # fails before the frame is read
    ],
)
def test_the_shap_frame_is_released(make_job, scored, tmp_path, spark, explainers, monkeypatch, shap, explain_table,
                                    store_fails, error):
    before = persisted_rdds(spark)
    if store_fails:
        monkeypatch.setattr(ExplanationsStore, "store_explanations",
                            store_then_fail(ExplanationsStore.store_explanations))
    more = {"explain_results": ("results", "explanations")} if explain_table else {}
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, shap_configuration(**shap), tables(**more)), scored)
    if error is None:
        job.run_job()
        assert statuses(job) == ["STARTED", "FINISHED"]
    else:
        with pytest.raises(error):
            job.run_job()
        assert statuses(job) == ["STARTED", "FAILED"]
    # The plug-in handed its frame over persisted; the job, its last user, leaves nothing kept on the session.
    assert explainers.ShapJobMode.seen[0]["frame"].storageLevel == StorageLevel.NONE
    assert persisted_rdds(spark) == before


# --- the table read ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "entry, settings, expected",
    [
        ({"num_partitions": 8}, {"max_num_executors": 2, "executor_cores": 2}, 8),
        ({"num_partitions": "8"}, None, 8),
        ({}, {"max_num_executors": "4", "executor_cores": 2}, 8),
        ({"num_partitions": 0}, None, 1),
        ({}, {}, 1),
        ({}, {"max_num_executors": 2.7, "executor_cores": 3}, 6),
    ],
)
def test_partition_count(make_job, sqlite, entry, settings, expected):
    job = make_job(MetricsEvaluationJob, {"spark_settings": settings}, sqlite)
    table = DataTable(tables=[dict(entry, type="training")], table_type="training")
    count = job._MetricsEvaluationJob__get_num_partitions(table)
    assert count == expected and type(count) is int


@pytest.mark.parametrize("rows, partitions", [(40, 3), (0, 1)])
def test_a_partition_column_without_bounds_splits_the_read(make_job, sqlite, tmp_path, explainers, rows, partitions):
    sqlite.table("credit", "scored", credit_rows(rows))
    entries = [{"type": "training", "db": "credit", "table": "scored", "partition_column": "id", "num_partitions": 3}]
    job = make_job(MetricsEvaluationJob, arguments(tmp_path, shap_configuration(), entries), sqlite)
    job.run_job()
    assert explainers.ShapJobMode.seen[0]["partitions"] == partitions
    shap = output_json(str(tmp_path / "out"))["metrics_result"]["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == rows


# --- output.json ---------------------------------------------------------------------------------------------------

def test_output_is_replaced_verbatim(make_job, sqlite, tmp_path):
    job = make_job(MetricsEvaluationJob, {}, sqlite)
    path = str(tmp_path / "out" / "output.json")
    save = job._MetricsEvaluationJob__save_metric_data
    save(json.dumps({"b": {}, "a": [1, {"z": None, "y": {}}]}), path)
    save(json.dumps({"second": {"empty": {}}}), path)
    assert output_text(path) == '{"second": {"empty": {}}}\n'
    # Nothing is left beside the output once it is swapped in.
    assert os.listdir(tmp_path / "out") == ["output.json"]


class BrokenContext:
    """The job's Spark context, whose write of the new output fails."""

    def __init__(self, context):
        self._jvm, self._jsc = context._jvm, context._jsc

    def parallelize(self, values, slices):
        raise OSError("disk full")


def test_a_failed_output_write_keeps_the_previous_output(make_job, sqlite, tmp_path):
    job = make_job(MetricsEvaluationJob, {}, sqlite)
    path = str(tmp_path / "out" / "output.json")
    save = job._MetricsEvaluationJob__save_metric_data
    save('{"first": 1}', path)
    job.sc = BrokenContext(job.sc)
    with pytest.raises(OSError, match="disk full"):
        save('{"second": 2}', path)
    with pytest.raises(TypeError):
        save({"not": "text"}, path)
    assert output_text(path) == '{"first": 1}\n'


# --- what a killed run leaves -------------------------------------------------------------------------------------

class Killed(BaseException):
    """The end of a process killed at a chosen point: nothing after it runs, nothing catches it."""


class KilledOnceWritten:
    """The job's Spark context, in a process killed once the new output folder is written, before it is swapped in."""

    def __init__(self, context):
        self._jvm, self._jsc, self._context = context._jvm, context._jsc, context

    def parallelize(self, values, slices):
        self._rdd = self._context.parallelize(values, slices)
        return self

    def saveAsTextFile(self, path):
        self._rdd.saveAsTextFile(path)
        raise Killed()


def killed_write(job, text, point):
    """Leaves out/ as a run that writes `text` and is killed at `point` leaves it: while writing its staging folder,
    between moving the old output aside and moving the new one in, or before removing the old one."""
    out = job.arguments["output_file_path"]
    path = os.path.join(out, "output.json")
    earlier = set(glob.glob(os.path.join(out, ".output.json.staging-*")))
    context, job.sc = job.sc, KilledOnceWritten(job.sc)
    with pytest.raises(Killed):
        job._MetricsEvaluationJob__save_metric_data(text, path)
    job.sc = context
    [staging] = set(glob.glob(os.path.join(out, ".output.json.staging-*"))) - earlier
    token = staging.rsplit("-", 1)[1]
    if point != "writing":
        os.rename(path, os.path.join(out, f".output.json.replaced-{token}"))
    if point == "before removal":
        os.rename(staging, path)


# Near misses of the library's own names (another output's, not hidden, not a 32-digit lowercase token, a file) and
# plain entries: a rerun leaves every one of them alone.
UNRELATED = {
    "notes.txt": False, "keep": True, "output.json.staging-" + "a" * 32: True, ".other.json.staging-" + "a" * 32: True,
    ".output.json.staging-" + "A" * 32: True, ".output.json.staging-" + "g" * 32: True,
    ".output.json.staging-" + "a" * 31: True, ".output.json.replaced-" + "a" * 32 + ".old": True,
    ".output.json.replaced-" + "b" * 32: False,
}


def unrelated_entries(out):
    for name, folder in UNRELATED.items():
        if folder:
            os.makedirs(os.path.join(out, name))
        with open(os.path.join(out, name, "x") if folder else os.path.join(out, name), "w") as handle:
            handle.write(name)


def assert_unrelated_kept(out):
    assert sorted(os.listdir(out)) == sorted(["output.json", *UNRELATED])
    for name, folder in UNRELATED.items():
        with open(os.path.join(out, name, "x") if folder else os.path.join(out, name)) as handle:
            assert handle.read() == name


@pytest.mark.parametrize("kills, kept", [
    (["writing"], '{"run": 1}'),
    (["between renames"], '{"run": 1}'),  # the old output is moved back
    (["before removal"], '{"run": 2}'),  # the killed run's output was already in place
    (["before removal", "between renames"], '{"run": 2}'),  # the newest of two old outputs is moved back
    (["writing", "writing", "between renames"], '{"run": 1}'),
], ids=["writing", "between renames", "before removal", "two old outputs", "three kills"])
@pytest.mark.parametrize("rerun_fails", [False, True], ids=["rerun finishes", "rerun fails"])
def test_a_rerun_mends_what_killed_runs_left(make_job, scored, tmp_path, kills, kept, rerun_fails):
    out = str(tmp_path / "out")
    killed = make_job(MetricsEvaluationJob, arguments(tmp_path, FAIRNESS), scored)
    killed._MetricsEvaluationJob__save_metric_data('{"run": 1}', out + "/output.json")
    for run, point in enumerate(kills, start=2):
        killed_write(killed, f'{{"run": {run}}}', point)
    unrelated_entries(out)

    change = {"tables": tables(training="missing")} if rerun_fails else {}
    job = make_job(MetricsEvaluationJob, dict(arguments(tmp_path, FAIRNESS), **change), scored)
    if rerun_fails:
        # The previous complete output is back in place, and stays there, before anything can fail.
        with pytest.raises(RuntimeError, match="could not be read"):
            job.run_job()
        assert output_text(out + "/output.json") == kept + "\n"
    else:
        job.run_job()
        assert list(output_json(out)["metrics_result"]["fairness"]) == ["statistical_parity_difference", "sources"]
    assert_unrelated_kept(out)
