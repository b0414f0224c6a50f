import asyncio
import os
import tarfile
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from log_records import logged, warnings
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.drift_v2.entity.dataset.payload_data_set import PayloadDataSet
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator
from orvanta.metrics.drift_v2.utils.constants import DataSetType
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager
from orvanta.metrics.drift_v2.utils.shiftarchive import load_archive

from orvanta.metrics.drift_v2.impl import shiftassessor
from orvanta.metrics.drift_v2.utils import shiftarchive as shiftarchive_module


def credit(rows=400, seed=0, income_shift=0.0, share_female=0.5):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({
        "age": rng.randint(18, 80, rows),
        "income": rng.normal(50000, 8000, rows) + income_shift,
        "sex": rng.choice(["female", "male"], rows, p=[share_female, 1 - share_female]),
        "prediction": rng.randint(0, 2, rows),
        "scoring_timestamp": pd.date_range("2024-01-01", periods=rows, freq="h").astype(str),
    })


def baseline_config(folder, **metrics):
    return {"configuration": {
        "problem_type": "binary", "feature_columns": ["age", "income", "sex"], "categorical_columns": ["sex"],
        "prediction_column": "prediction",
        "drift_v2": {"metrics_configuration": {"archive_dir_path": str(folder), "archive_file_name": "baseline.tar.gz",
                                               **metrics}}}}


def production_config(folder, run_id="run-1", **metrics):
    return {"configuration": {"monitoring_run_id": run_id, "drift_v2": {"metrics_configuration": {
        "archive_dir_path": str(folder), "archive_file_name": "production.tar.gz",
        "baseline_archive_path": str(folder / "baseline.tar.gz"), **metrics}}}}


@pytest.fixture(scope="module")
def baseline_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("drift")
    DriftMetricsEvaluator().fit(configuration=baseline_config(
        folder, drift_controls={"continuous_statistics_plot_samples": 40, "continuous_density_samples": 400}),
        data_frame=credit())
    return folder


@pytest.mark.parametrize(
    "configuration, request_, name",
    [([], {}, "configuration"), ({}, [], "evaluation_request"), ([], [], "configuration"),
     (OrderedDict(), {}, "configuration")],
)
def test_evaluate_checks_argument_types(configuration, request_, name):
    with pytest.raises(TypeError, match=name):
        DriftMetricsEvaluator().evaluate(None, configuration, None, request_)


def test_engine_discovers_the_group_and_files_null_under_drift_v2():
    group = DriftMetricsEvaluator()
    assert group.get_measurebundle_type() == "drift_v2"
    assert group.evaluate(None, None, None, None) is None
    result = MetricManager().evaluate(None, {"configuration": {"drift_v2": {"metrics_configuration": {}}}},
                                      pd.DataFrame({"a": [1]}), {})
    assert result == {"metrics_result": {"drift_v2": None}}


def test_baseline_archive_reads_back(baseline_folder):
    loaded = load_archive(str(baseline_folder / "baseline.tar.gz"))
    assert loaded.type == DataSetType.BASELINE
    assert list(loaded.columns) == ["age", "income", "sex", "prediction"]
    assert loaded.statistics["sex"].fields == ["female", "male"]
    # the configured controls were in force during the build
    assert len(loaded.statistics["income"].bin_counts) == 40
    assert loaded.drift_controls["continuous_density_samples"] == 400


def test_production_build_finds_the_drift_that_is_there(baseline_folder):
    shifted = credit(seed=1, income_shift=15000, share_female=0.85)
    production = DriftMetricsEvaluator().fit(configuration=production_config(baseline_folder), data_frame=shifted)
    assert production.type == DataSetType.PRODUCTION and production.monitoring_run_id == "run-1"
    assert production.drift["income"]["overlap_coefficient"] > 0.4 and production.drift["income"]["intervals"]
    assert production.drift["sex"]["jensen_shannon"] > 0.2
    assert production.drift["age"]["overlap_coefficient"] < 0.2
    # no controls configured: the baseline archive's were used
    assert len(production.statistics["income"].bin_counts) == 40
    reloaded = load_archive(str(baseline_folder / "production.tar.gz"))
    assert reloaded.type == DataSetType.PRODUCTION and reloaded.id == production.id


def missing_text(name):
    return (f"The baseline column {name!r} matches no column of the production data: the production drift data set "
            "has no drift for it. Check the column names.")


def empty_text(note=""):
    return f"The production data has no rows{note}: the production drift data set has no drift figure for any column."


RECORDS_LOGGER = PayloadDataSet.__module__


def record_warnings(caplog):
    """The WARNING messages of the drift records, once it is clear that the builders wrote no record at all."""
    assert logged(caplog, shiftassessor.__name__) == []
    return warnings(caplog, RECORDS_LOGGER)


@pytest.mark.parametrize("missing, as_dict", [(["income"], False), (["age", "sex"], True), ([], False)],
                         ids=["one column of a frame", "two columns of a dict", "every column there"])
def test_a_baseline_column_missing_from_production_is_warned(baseline_folder, caplog, missing, as_dict):
    configuration = production_config(baseline_folder, archive_creation_flag=False)
    complete = credit(seed=1)
    expected = DriftMetricsEvaluator().fit(configuration=configuration, data_frame=complete).drift
    assert record_warnings(caplog) == []
    data = complete.drop(columns=missing)
    production = DriftMetricsEvaluator().fit(configuration=configuration,
                                             data_frame=data.to_dict("list") if as_dict else data)
    assert record_warnings(caplog) == [missing_text(name) for name in missing]
    # The columns that are there have the drift they have with every column there.
    assert production.drift == {name: drift for name, drift in expected.items() if name not in missing}


NO_DRIFT = {"age": {"overlap_coefficient": None, "total_variation": None, "intervals": []},
            "income": {"overlap_coefficient": None, "total_variation": None, "intervals": []},
            "sex": {"jensen_shannon": None, "categories": []},
            "prediction": {"overlap_coefficient": None, "total_variation": None, "intervals": []}}


@pytest.mark.parametrize(
    "data, window, note",
    [(credit().iloc[:0], {}, ""), (credit().iloc[:0].to_dict("list"), {}, ""),
     (credit(), {"start_timestamp": "2030-01-01"}, " in the configured time window")],
    ids=["empty frame", "empty dict", "window after every record"],
)
def test_an_empty_production_window_has_no_drift_figures(baseline_folder, caplog, data, window, note):
    production = DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_file_name="empty.tar.gz", **window), data_frame=data)
    assert record_warnings(caplog) == [empty_text(note)]
    assert production.row_count == 0 and production.drift == NO_DRIFT
    assert list(production.columns) == list(NO_DRIFT)
    assert production.statistics["sex"].values.tolist() == [0, 0] and production.statistics["age"].count == 0
    assert load_archive(str(baseline_folder / "empty.tar.gz")).drift == NO_DRIFT
    # Loading the archive back is no build: nothing more is said.
    assert record_warnings(caplog) == [empty_text(note)]


def test_each_build_warns_once_whoever_runs_the_records(baseline_folder, caplog):
    """The records say what a build leaves out, also without the drift group; builders say nothing."""
    baseline = load_archive(str(baseline_folder / "baseline.tar.gz"))
    data = credit(seed=1).drop(columns=["income"])
    window = {"start_timestamp": None, "end_timestamp": pd.Timestamp("2000-01-01").to_pydatetime()}
    for _ in range(2):
        asyncio.run(PayloadDataSet().initialize(
            data=data, baseline_data_set=baseline, monitoring_run_id="r", record_id_column="scoring_id",
            record_timestamp_column="scoring_timestamp", min_samples=None, max_samples=None, **window))
    expected = [empty_text(" in the configured time window"), missing_text("income")]
    assert record_warnings(caplog) == expected * 2
    caplog.clear()
    DriftMetricsEvaluator().fit(configuration=baseline_config(baseline_folder, archive_creation_flag=False),
                                data_frame=credit(rows=30))
    DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_creation_flag=False, end_timestamp="2000-01-01"), data_frame=data)
    assert record_warnings(caplog) == expected
    assert [r for r in caplog.records if r.name.startswith("orvanta")] == \
        [r for r in caplog.records if r.name == RECORDS_LOGGER]


def test_a_categorical_column_without_values_has_no_distance(baseline_folder, caplog):
    data = credit(seed=1)
    data["sex"] = None
    production = DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_creation_flag=False), data_frame=data)
    assert warnings(caplog) == []
    assert production.drift["sex"] == {"jensen_shannon": None, "categories": []}
    assert production.drift["income"]["overlap_coefficient"] is not None
    assert production.data_quality_issues["sex"].to_dict()["missing"] == 400
    assert "income" not in production.data_quality_issues


def test_categories_the_baseline_never_saw_still_have_a_distance(baseline_folder):
    # Values are there, only none in a baseline category: no shares in common, not a side without values.
    data = credit(seed=1)
    data.loc[::2, "sex"] = "other"
    data.loc[1::2, "sex"] = None
    production = DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_creation_flag=False), data_frame=data)
    # Production shares all 0: each baseline share p contributes p / 2 bits, so the divergence is 1/2.
    assert production.drift["sex"]["jensen_shannon"] == pytest.approx(0.5 ** 0.5)
    assert [c["production_count"] for c in production.drift["sex"]["categories"]] == [0, 0]
    assert production.data_quality_issues["sex"].to_dict()["missing"] == 200


@pytest.mark.parametrize("values", [[np.inf], [-np.inf], [np.inf, -np.inf], [1.0, np.inf], [np.nan, -np.inf]],
                         ids=["inf", "-inf", "both", "finite and inf", "nan and -inf"])
@pytest.mark.parametrize("kind", ["baseline", "production"])
def test_a_numeric_column_with_infinities_fails_the_build_naming_it(baseline_folder, tmp_path, kind, values):
    data = credit(seed=1)
    data["income"] = np.resize(values, len(data))
    configuration = baseline_config(tmp_path) if kind == "baseline" else \
        production_config(baseline_folder, archive_dir_path=str(tmp_path))
    with pytest.raises(ValueError, match=r"^The data's column 'income' holds infinite values: "):
        DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
    assert os.listdir(tmp_path) == []


def contents(data_set):
    """Everything a drift data set holds that its archive keeps, in comparable form."""
    return {"summary": data_set.to_dict(), "type": data_set.type,
            "columns": {name: column.to_dict() for name, column in data_set.columns.items()},
            "statistics": {name: record.to_dict() for name, record in data_set.statistics.items()},
            "operations": {key: (op.file_name, op.to_dict()) for key, op in data_set.operations.items()},
            "drift_controls": data_set.drift_controls}


@pytest.mark.parametrize(
    "kind, data, metrics",
    [("baseline", credit(rows=120), {"drift_controls": {"continuous_statistics_plot_samples": 30}}),
     ("baseline", credit(rows=120), {}),
     ("production", credit(seed=3, income_shift=9000, share_female=0.8), {}),
     ("production", credit(seed=3), {"drift_controls": {"continuous_density_samples": 300}}),
     ("production", credit().iloc[:0], {})],
    ids=["baseline with controls", "baseline", "production", "production with controls", "empty production"],
)
def test_archives_load_back_as_the_data_set_that_was_built(baseline_folder, tmp_path, kind, data, metrics):
    if kind == "baseline":
        configuration = baseline_config(tmp_path, **metrics)
    else:
        configuration = production_config(baseline_folder, run_id="run-7", archive_dir_path=str(tmp_path), **metrics)
    built = DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
    loaded = load_archive(str(tmp_path / f"{kind}.tar.gz"))
    assert type(loaded) is type(built) and loaded.id == built.id
    assert contents(loaded) == contents(built)
    if kind == "production":
        assert (loaded.drift, loaded.baseline_id, loaded.monitoring_run_id) == \
            (built.drift, built.baseline_id, "run-7")
        assert list(loaded.drift) == list(built.drift) and loaded.baseline_id is not None


def test_builds_restore_the_threads_controls(baseline_folder, controls):
    mine = controls(continuous_statistics_plot_samples=7)
    production = DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_creation_flag=False, drift_controls={"continuous_statistics_plot_samples": 12}),
        data_frame=credit(seed=2))
    assert len(production.statistics["income"].bin_counts) == 12
    assert ControlBoxManager().get_limitpanel() is mine


def test_a_baseline_the_reader_would_refuse_is_not_written(tmp_path, monkeypatch):
    existing = tmp_path / "kept"
    DriftMetricsEvaluator().fit(configuration=baseline_config(existing), data_frame=credit(rows=50))
    before = (existing / "baseline.tar.gz").read_bytes()
    monkeypatch.setattr(shiftarchive_module, "MAX_ARCHIVE_MEMBER_BYTES", 300)
    for folder in (tmp_path / "new" / "dir", existing):
        with pytest.raises(ValueError, match=r"'summary.json' declares \d+ bytes, more than the 300 "
                                             r"\(MAX_ARCHIVE_MEMBER_BYTES\)"):
            DriftMetricsEvaluator().fit(configuration=baseline_config(folder), data_frame=credit(rows=50))
    assert not (tmp_path / "new").exists()
    assert os.listdir(existing) == ["baseline.tar.gz"] and (existing / "baseline.tar.gz").read_bytes() == before

    # Lowered, but with room for this data set: the baseline is written and a production build reads it back.
    with tarfile.open(existing / "baseline.tar.gz", "r:gz") as archive:
        largest = max(member.size for member in archive.getmembers())
    monkeypatch.setattr(shiftarchive_module, "MAX_ARCHIVE_MEMBER_BYTES", 2 * largest)
    fits = tmp_path / "fits"
    DriftMetricsEvaluator().fit(configuration=baseline_config(fits), data_frame=credit(rows=50))
    production = DriftMetricsEvaluator().fit(configuration=production_config(fits), data_frame=credit(rows=50, seed=1))
    assert load_archive(str(fits / "production.tar.gz")).id == production.id


@pytest.mark.parametrize("run_id, production", [(None, False), (0, True), ("run-9", True), (False, True)])
def test_only_a_missing_run_id_builds_a_baseline(run_id, production, tmp_path):
    config = {"configuration": {"monitoring_run_id": run_id}}
    expected = (Exception, "baseline archive path is missing") if production else (ValueError, "problem_type")
    with pytest.raises(expected[0], match=expected[1]):
        DriftMetricsEvaluator().fit(configuration=config)


def test_fit_argument_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^The 'configuration' dictionary should contain the 'problem_type'.$"):
        DriftMetricsEvaluator().fit()
    with pytest.raises(TypeError):
        DriftMetricsEvaluator().fit(configuration=None)
    with pytest.raises(TypeError):
        DriftMetricsEvaluator().fit(configuration={}, data=1)
    with pytest.raises(ValueError):
        DriftMetricsEvaluator().fit(configuration={"configuration": {"problem_type": ""}})
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path", [None, "", "absent"])
def test_production_needs_a_baseline_archive_path(path):
    metrics = {} if path == "absent" else {"baseline_archive_path": path}
    config = {"configuration": {"monitoring_run_id": "r", "drift_v2": {"metrics_configuration": metrics}}}
    with pytest.raises(Exception, match="^The baseline archive path is missing from the configuration.$") as caught:
        DriftMetricsEvaluator().fit(configuration=config)
    assert type(caught.value) is Exception


class Recorder:
    """Takes the place of the production data set to show what the build hands to it."""

    seen = {}

    async def initialize(self, **kwargs):
        Recorder.seen = kwargs


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-03-01", "2024-03-01T00:00:00"),
        ("2024-03-01T10", "2024-03-01T10:00:00"),
        ("2024-03-01 10:20", "2024-03-01T10:20:00"),
        ("2024-03-01x10:20:30.123", "2024-03-01T10:20:30.123000"),
        ("2024-03-01T10:20:30.123456+02:00", "2024-03-01T10:20:30.123456+02:00"),
        ("2024-03-01T10:20-05:30:15.000001", "2024-03-01T10:20:00-05:30:15.000001"),
        ("2024-03-01T10:20:30Z", ValueError),
        ("2024-03-01T10:20:30+0200", ValueError),
        ("20240301", ValueError),
        ("2024-3-01", ValueError),
        ("2024-03-01T", ValueError),
        ("2024-03-01T10:20:30.1234", ValueError),
        ("2024-03-01T10:2", ValueError),
        ("2024-02-30", ValueError),
        ("2024-03-01T24:00", ValueError),
        ("2024-03-01T10:00+24:00", ValueError),
        ("٢٠٢٤-03-01", ValueError),
        (20240301, TypeError),
    ],
)
def test_timestamps_follow_the_strict_form(baseline_folder, monkeypatch, text, expected):
    monkeypatch.setattr(shiftassessor, "PayloadDataSet", Recorder)
    config = production_config(baseline_folder, archive_creation_flag=False, start_timestamp=text)
    if isinstance(expected, type):
        with pytest.raises(expected):
            DriftMetricsEvaluator().fit(configuration=config)
    else:
        DriftMetricsEvaluator().fit(configuration=config)
        assert Recorder.seen["start_timestamp"].isoformat() == expected
        assert Recorder.seen["end_timestamp"] is None
        assert (Recorder.seen["record_id_column"], Recorder.seen["record_timestamp_column"]) == \
            ("scoring_id", "scoring_timestamp")


@pytest.mark.parametrize(
    "start, end",
    [("2024-03-02", "2024-03-01"), ("2024-03-01T00:00+00:00", "2024-03-02"), ("2024-03-01T03:00+02:00",
                                                                                "2024-03-01T00:30+00:00")],
)
def test_windows_that_hold_nothing_or_mix_zones_are_refused(baseline_folder, start, end):
    config = production_config(baseline_folder, start_timestamp=start, end_timestamp=end,
                               archive_file_name="never.tar.gz")
    with pytest.raises(ValueError, match="timestamp"):
        DriftMetricsEvaluator().fit(configuration=config, data_frame=credit())
    assert not (baseline_folder / "never.tar.gz").exists()


def test_a_window_selects_the_production_records(baseline_folder):
    config = production_config(baseline_folder, archive_creation_flag=False, start_timestamp="2024-01-02",
                               end_timestamp="2024-01-03T23:59:59")
    assert DriftMetricsEvaluator().fit(configuration=config, data_frame=credit()).row_count == 48


def test_fit_works_where_an_event_loop_is_running(tmp_path):
    async def notebook_cell():
        return DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path), data_frame=credit(rows=50))

    data_set = asyncio.run(notebook_cell())
    assert data_set.row_count == 50 and (tmp_path / "baseline.tar.gz").exists()


def test_a_concurrency_of_zero_fails_the_build_instead_of_hanging(tmp_path):
    with pytest.raises(ValueError, match="concurrent_async_tasks"):
        DriftMetricsEvaluator().fit(configuration=baseline_config(
            tmp_path, drift_controls={"concurrent_async_tasks": 0}), data_frame=credit(rows=20))
    assert not (tmp_path / "baseline.tar.gz").exists()


def test_drift_controls_that_are_not_a_dictionary_are_refused(tmp_path):
    with pytest.raises(TypeError, match="drift_controls"):
        DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path, drift_controls=[1]), data_frame=credit())
