import os
import pickle
import stat

import job_transformers
import pytest
from job_transformers import TP, TPSD
from jobdata import FAIRNESS, statuses, tables
from orvanta.core.trainingrun import FitTransformerJob
from orvanta.metrics.fairness.store.fairness_store import FairnessStore

from orvanta.metrics.fairness.transformers import transformer as transformer_module
from orvanta.metrics.fairness.transformers import utils as definitions


@pytest.fixture
def known(monkeypatch):
    """The factory and the transformer definition know the test transformers (and only them)."""
    mapping = dict(job_transformers.KNOWN)
    monkeypatch.setattr(transformer_module, "get_all_classes", lambda base: dict(mapping))
    monkeypatch.setattr(definitions, "get_all_classes", lambda base: dict(mapping))
    return mapping


@pytest.fixture
def scored(sqlite, credit):
    sqlite.table("credit", "scored", credit)
    return sqlite


def fit_configuration(*names):
    configuration = dict(FAIRNESS)
    configuration["fairness"] = dict(FAIRNESS["fairness"], metrics_configuration={
        name: {"params": {"doc_colname": "text"}} for name in names})
    return configuration


def arguments(tmp_path, metric_configuration, table_list=None, **more):
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    return dict({"metric_configuration": metric_configuration, "storage": {"location_type": "sqlite"},
                 "tables": table_list if table_list is not None else tables(fairness_results=("results", "fairness")),
                 "output_file_path": str(out)}, **more)


@pytest.mark.parametrize("kind, checkpoint_kept", [(TPSD, True), (TP, False)])
def test_text_transformer_frames_are_stored(make_job, scored, tmp_path, known, kind, checkpoint_kept):
    properties = dict(scored.properties, password="s3cret-pw")
    job = make_job(FitTransformerJob, arguments(tmp_path, fit_configuration(kind)), scored, properties)
    checkpoint = tmp_path / "out" / "sparkCheckpoints"
    checkpoint.mkdir()
    assert job.run_job() is None
    assert statuses(job) == ["STARTED", "FINISHED"]
    rows = scored.rows("results", "SELECT * FROM fairness ORDER BY id")
    assert len(rows) == 40
    # Arrays reach the table as JSON text.
    assert rows[0][1] in ('["male","person"]', '["female","person"]', "male applicant", "female applicant")
    assert checkpoint.exists() == checkpoint_kept
    assert job.logger.lines.count(f"Fairness Metric type: {kind}") == 1
    assert "Listing the tables ['training: credit.scored', 'fairness_results: results.fairness']" in job.logger.lines
    assert not any("s3cret" in line for line in job.logger.lines)
    assert not (tmp_path / "out" / "transformer.pkl").exists()


def test_the_first_text_type_among_the_keys_is_chosen(make_job, scored, tmp_path, known):
    configuration = fit_configuration("statistical_parity_difference", TP, TPSD)
    job = make_job(FitTransformerJob, arguments(tmp_path, configuration), scored)
    job.run_job()
    assert [line for line in job.logger.lines if line.startswith("Fairness Metric type")] == [
        f"Fairness Metric type: {TP}"]
    assert scored.rows("results", "SELECT perturbed FROM fairness WHERE id = 0") == [("male applicant",)]


def test_a_fitted_transformer_is_pickled_into_a_new_private_file(make_job, scored, tmp_path, known):
    job = make_job(FitTransformerJob, arguments(tmp_path, fit_configuration("ScorePostprocessor")), scored)
    path = tmp_path / "out" / "transformer.pkl"
    victim = tmp_path / "elsewhere"
    victim.write_text("not to be touched")
    path.symlink_to(victim)
    job.run_job()
    assert statuses(job) == ["STARTED", "FINISHED"]
    assert victim.read_text() == "not to be touched"
    assert not path.is_symlink() and stat.S_IMODE(path.stat().st_mode) == 0o600
    with open(path, "rb") as handle:
        fitted = pickle.load(handle)
    assert type(fitted) is job_transformers.ScorePostprocessor
    assert fitted.mean_income == pytest.approx(scored_mean_income(scored))
    assert fitted.kwargs == {"checkpoint_dir": str(tmp_path / "out") + "/sparkCheckpoints"}
    assert sorted(os.listdir(tmp_path / "out")) == ["transformer.pkl"]
    assert f"Saving fitted transformer as {path}" in job.logger.lines


def scored_mean_income(location):
    return location.rows("credit", "SELECT AVG(income) FROM scored")[0][0]


FAILURES = [
    ({"metric_configuration": {}}, None, Exception,
     "The metric configuration for computing metrics is missing in the argument"),
    ({"output_file_path": ""}, None, ValueError, "output_file_path argument is empty"),
    ({}, "NothingFitted", Exception, "Fail to fit transformer"),
    # a training table that is not there: named with its database, without the Java stack trace
    ({"tables": tables(training="missing", fairness_results=("results", "fairness"))}, TPSD, RuntimeError,
     "The training table missing of the database credit could not be read: "),
    # a text transformer frame with nowhere to go
    ({"tables": tables()}, TPSD, Exception, "The fairness results table is not configured"),
    # the pickle's folder does not exist (the job creates none)
    ({"output_file_path": "/nonexistent/orvanta/out"}, "ScorePostprocessor", FileNotFoundError, "No such file"),
    # a configuration without any transformer: the engine's own message, not a crash on a missing dictionary
    ({"metric_configuration": {"problem_type": "binary"}}, None, Exception,
     "There is no valid transformer definition found"),
    ({"metric_configuration": {"fairness": {"metrics_configuration": [TP]}}}, None, TypeError,
     "must be a dictionary, not list"),
]


@pytest.mark.parametrize("change, kind, error, text", FAILURES)
def test_failures_are_reported_once_and_raised(make_job, scored, tmp_path, known, change, kind, error, text):
    job = make_job(FitTransformerJob, dict(arguments(tmp_path, fit_configuration(kind or TPSD)), **change), scored)
    with pytest.raises(error) as raised:
        job.run_job()
    assert text in str(raised.value)
    assert statuses(job) == ["STARTED", "FAILED"]
    assert job.statuses[1]["additional_info"] == {"exception": str(raised.value)}
    assert [trace["exception"] for trace in job.traces] == [str(raised.value)]
    assert "\tat " not in job.traces[0]["traceback"]
    assert scored.count("results", "fairness") == 0


@pytest.mark.parametrize("kind, checkpoint_kept", [(TPSD, True), (TP, False)])
def test_a_text_result_that_is_no_spark_frame_is_pickled(make_job, scored, tmp_path, known, kind, checkpoint_kept):
    known[kind] = job_transformers.PandasText
    job = make_job(FitTransformerJob, arguments(tmp_path, fit_configuration(kind)), scored)
    job.run_job()
    assert statuses(job) == ["STARTED", "FINISHED"]
    with open(tmp_path / "out" / "transformer.pkl", "rb") as handle:
        assert pickle.load(handle).to_dict("list") == {"id": [1]}
    assert scored.count("results", "fairness") == 0
    assert (tmp_path / "out" / "sparkCheckpoints").exists() == checkpoint_kept


def read_only_store(self, frame):
    raise OSError("the fairness results table is read-only")


@pytest.mark.parametrize("change, transformer, store, error, text", [
    # the transformed frame has nowhere to go
    ({"tables": tables()}, None, None, Exception, "The fairness results table is not configured"),
    # the store's write fails
    ({}, None, read_only_store, OSError, "read-only"),
    # the fit fails, or gives nothing, after it checkpointed
    ({}, job_transformers.BrokenPerturbations, None, RuntimeError, "the perturbation failed"),
    ({}, job_transformers.NoPerturbations, None, Exception, "Fail to fit transformer"),
])
def test_a_failed_counterfactual_run_leaves_no_checkpoint_folder(make_job, scored, tmp_path, known, monkeypatch,
                                                                 change, transformer, store, error, text):
    if transformer:
        known[TP] = transformer
    if store:
        monkeypatch.setattr(FairnessStore, "store_fairness_results", store)
    job = make_job(FitTransformerJob, dict(arguments(tmp_path, fit_configuration(TP)), **change), scored)
    with pytest.raises(error, match=text):
        job.run_job()
    assert statuses(job) == ["STARTED", "FAILED"]
    assert not (tmp_path / "out" / "sparkCheckpoints").exists()


def test_data_of_the_fitting_job_is_not_filtered_by_prediction(make_job, sqlite, tmp_path, known):
    from jobdata import credit_rows

    data = credit_rows(10)
    data.loc[[1, 2], "prediction"] = None
    sqlite.table("credit", "scored", data)
    job = make_job(FitTransformerJob, arguments(tmp_path, fit_configuration(TPSD)), sqlite)
    job.run_job()
    assert sqlite.count("results", "fairness") == 10


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_without_a_failed_report(make_job, scored, tmp_path, known, monkeypatch, interrupt):
    monkeypatch.setattr(job_transformers.Interrupted, "interrupt", interrupt)
    job = make_job(FitTransformerJob, arguments(tmp_path, fit_configuration("Interrupted")), scored)
    with pytest.raises(interrupt):
        job.run_job()
    assert statuses(job) == ["STARTED"] and job.traces == []
