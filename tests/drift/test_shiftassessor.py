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


# ---- columns without values, values too large, categories the baseline never saw ---------------------------------

NO_FIGURES = {"count": 0, "min": None, "max": None, "mean": None, "std": None}


@pytest.mark.parametrize("data", [credit(rows=30).iloc[:0], credit(rows=30).assign(income=np.nan)],
                         ids=["no rows", "all missing"])
@pytest.mark.parametrize("kind", ["baseline", "production"])
def test_a_numeric_column_without_values_has_no_figures(baseline_folder, tmp_path, kind, data):
    configuration = baseline_config(tmp_path) if kind == "baseline" else \
        production_config(baseline_folder, archive_dir_path=str(tmp_path))
    built = DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
    loaded = load_archive(str(tmp_path / f"{kind}.tar.gz"))
    for data_set in (built, loaded):
        figures = data_set.statistics["income"].to_dict()
        assert {key: figures[key] for key in NO_FIGURES} == NO_FIGURES
        assert repr(data_set.statistics["income"]) == "ContinuousStatistics(count=0, no values)"


def test_an_archive_that_stored_zeros_for_a_column_without_values_reads_as_none():
    from orvanta.metrics.drift_v2.entity.statistics.continuous_statistics import ContinuousStatistics

    stored = {"count": 0, "min": 0.0, "max": 0.0, "mean": 0.0, "std": 0.0, "is_integer": False,
              "bin_edges": [0.0, 1.0], "bin_counts": [0.0]}
    record = ContinuousStatistics.from_dict(stored)
    assert (record.min, record.max, record.mean, record.std, record.count) == (None, None, None, None, 0)


@pytest.mark.parametrize(
    "side, values, figure",
    [("production", "one 1e308", "standard deviation"), ("baseline", [1e308], "mean"),
     ("production", [-1e308, 1e308], "range"), ("baseline", [1e200, 0.0], "standard deviation")],
    ids=["one huge value", "mean", "range", "spread"],
)
def test_values_too_large_for_a_columns_statistics_fail_the_build_naming_it(baseline_folder, tmp_path, side, values,
                                                                             figure):
    data = credit(seed=1)
    if values == "one 1e308":
        data.loc[0, "income"] = 1e308
    else:
        data["income"] = np.resize(values, len(data))
    configuration = baseline_config(tmp_path) if side == "baseline" else \
        production_config(baseline_folder, archive_dir_path=str(tmp_path))
    with pytest.raises(ValueError, match=r"^The data's column 'income' holds values too large for its statistics "
                                         rf"\(from .+ to .+\): its {figure} overflows a double$"):
        DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
    assert os.listdir(tmp_path) == []


def test_a_column_of_one_value_beyond_two_to_the_53_has_a_histogram(tmp_path):
    built = DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path), data_frame=credit(rows=20).assign(
        income=1e17))
    income = built.statistics["income"]
    assert (income.min, income.max, income.bin_counts.sum()) == (1e17, 1e17, 20) and income.bin_width > 0


def test_a_range_no_double_holds_across_both_sides_fails_the_production_build(tmp_path):
    DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path), data_frame=credit(rows=1).assign(
        income=-1e308))
    with pytest.raises(ValueError, match=r"^The column 'income' spans -1e\+308 to 1e\+308 across the baseline and production: a "
                                         r"range wider than a double holds"):
        DriftMetricsEvaluator().fit(configuration=production_config(tmp_path),
                                    data_frame=credit(rows=1, seed=1).assign(income=1e308))
    assert not (tmp_path / "production.tar.gz").exists()


def test_rows_of_categories_the_baseline_never_saw_count_in_the_production_shares(baseline_folder, tmp_path):
    distances = []
    for other in (0, 30, 120, 150):
        data = credit(rows=150, seed=1)
        data["sex"] = (["other"] * other + ["female", "male", "male"] * 50)[:150]
        data.loc[data.index[:3], "sex"] = None  # missing values count in no share
        configuration = production_config(baseline_folder, archive_dir_path=str(tmp_path),
                                          archive_file_name=f"other-{other}.tar.gz")
        production = DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
        with_value = 150 - 3
        for category in production.drift["sex"]["categories"]:
            assert category["production_percentage"] == category["production_count"] / with_value
        loaded = load_archive(str(tmp_path / f"other-{other}.tar.gz"))
        assert loaded.statistics["sex"].normalized_values.tolist() == \
            production.statistics["sex"].normalized_values.tolist()
        distances.append(production.drift["sex"]["jensen_shannon"])
    # More rows outside the baseline's categories, more drift: all of them, no category in common.
    assert distances == sorted(set(distances)) and distances[-1] == pytest.approx(0.5 ** 0.5)


# ---- settings the drift group does not read ----------------------------------------------------------------------

def nested(metrics=None, section=None):
    """A baseline configuration whose drift_v2 section holds `section` besides metrics_configuration."""
    return {"configuration": {"problem_type": "binary", "feature_columns": ["age"], "drift_v2": {
        "metrics_configuration": {"archive_creation_flag": False, **(metrics or {})}, **(section or {})}}}


@pytest.mark.parametrize(
    "configuration, message",
    [
        (nested({"maximum_samples": 10}),
         "drift_v2.metrics_configuration: unknown key 'maximum_samples' is ignored; did you mean 'max_samples'?"),
        (nested({"drift_controls": {"continuous_density_sample": 50}}),
         "drift_controls: unknown key 'continuous_density_sample' is ignored; did you mean "
         "'continuous_density_samples'?"),
        (nested(section={"metric_configuration": {}}),
         "drift_v2: unknown key 'metric_configuration' is ignored; did you mean 'metrics_configuration'?"),
        (nested({"colour": "red"}), "drift_v2.metrics_configuration: unknown key 'colour' is ignored"),
        ({"configuration": {"monitoring_run_id": "r", "drift_v2": {"metrics_configuration": {
            "baseline_archive_path": None, "start_timestmp": "2024-01-01"}}}},
         "drift_v2.metrics_configuration: unknown key 'start_timestmp' is ignored; did you mean 'start_timestamp'?"),
    ],
    ids=["max_samples", "drift control", "section", "nothing close", "production"],
)
def test_a_key_the_drift_group_does_not_read_is_named_in_a_warning(configuration, message):
    with pytest.warns(UserWarning) as caught:
        try:
            DriftMetricsEvaluator().fit(configuration=configuration, data_frame=credit(rows=20))
        except Exception as error:  # the production case has no archive to read: the warning came first
            assert "baseline archive path is missing" in str(error)
    assert [str(w.message) for w in caught if w.category is UserWarning] == [message]
    assert caught[0].filename == __file__


def test_every_key_the_drift_group_reads_passes_without_a_warning(baseline_folder, tmp_path, recwarn):
    from orvanta.metrics.drift_v2.utils.limitpanel import ControlBox

    controls = {name[len("get_"):]: getattr(ControlBox(), name)() for name in vars(ControlBox)
                if name.startswith("get_")}
    controls = {key: getattr(value, "value", value) for key, value in controls.items()}
    controls["continuous_density_samples"] = 300
    metrics = {"max_samples": 300, "min_samples": 10, "archive_creation_flag": True,
               "archive_dir_path": str(tmp_path), "archive_file_name": "all.tar.gz", "drift_controls": controls}
    DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path, **metrics), data_frame=credit())
    metrics.update(archive_file_name="all-production.tar.gz", baseline_archive_path=str(tmp_path / "all.tar.gz"),
                   start_timestamp="2024-01-01", end_timestamp="2024-02-01")
    DriftMetricsEvaluator().fit(configuration=production_config(tmp_path, **metrics), data_frame=credit(seed=1))
    assert [str(w.message) for w in recwarn if w.category is UserWarning] == []
    assert len(controls) == 26


def test_a_baseline_archives_unknown_controls_are_named_once_when_the_baseline_is_built(tmp_path):
    with pytest.warns(UserWarning, match="drift_controls: unknown key 'shiny'"):
        DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path, drift_controls={"shiny": 1}),
                                    data_frame=credit(rows=40))
    import warnings as python_warnings

    with python_warnings.catch_warnings():
        python_warnings.simplefilter("error", UserWarning)
        production = DriftMetricsEvaluator().fit(configuration=production_config(tmp_path),
                                                 data_frame=credit(rows=40, seed=1))
    assert production.row_count == 40


# ---- errors that say what to fix --------------------------------------------------------------------------------

def with_body(**body):
    configuration = baseline_config("unused", archive_creation_flag=False)
    configuration["configuration"].update(body)
    return configuration


@pytest.mark.parametrize(
    "kind, configuration, data, error, message",
    [
        ("baseline", with_body(feature_columns="age"), None, TypeError,
         r"^The configuration's 'feature_columns' must be a list of column names, got str 'age'$"),
        ("baseline", with_body(categorical_columns=3), None, TypeError, r"'categorical_columns' .* got int 3"),
        ("baseline", with_body(prediction_column=["prediction"]), None, TypeError, r"'prediction_column' must name"),
        ("baseline", {"max_samples": "many"}, None, ValueError,
         r"^The setting 'max_samples' must be an integer of at least 0, got 'many'$"),
        ("baseline", {"max_samples": -1}, None, ValueError, r"'max_samples' .* got -1$"),
        ("baseline", {"drift_controls": {"continuous_statistics_plot_samples": 0}}, None, ValueError,
         r"^The drift control 'continuous_statistics_plot_samples' must be an integer of at least 1, got 0$"),
        ("baseline", {"drift_controls": {"discrete_buffer_alpha": float("nan")}}, None, ValueError,
         r"^The drift control 'discrete_buffer_alpha' must be a number greater than 0 and at most 1, got nan$"),
        ("baseline", {}, {"age": [1, 2], "income": [1.0]}, ValueError,
         r"^The drift data, a dict of columns, does not make a table: "),
        ("production", {"min_samples": "x"}, None, ValueError, r"^The setting 'min_samples' must be an integer"),
        ("production", {"drift_controls": {"continuous_interval_alpha": "x"}}, None, ValueError,
         r"^The drift control 'continuous_interval_alpha' must be a number from 0 to 1, got 'x'$"),
        ("production", {"start_timestamp": "2024-01-01"}, credit(seed=1).assign(scoring_timestamp="soon"), ValueError,
         r"^The record_timestamp_column 'scoring_timestamp' must hold timestamps for the configured time window"),
        ("production", {}, credit(seed=1).assign(income="high"), ValueError,
         r"^The data's column 'income' must hold numbers, as its baseline column is numeric"),
    ],
    ids=["feature_columns text", "categorical_columns number", "prediction_column list", "max_samples text",
         "max_samples negative", "plot samples 0", "buffer alpha nan", "ragged dict", "min_samples text",
         "interval alpha text", "timestamps that are not", "text in a numeric column"],
)
def test_bad_settings_and_data_name_what_to_fix(baseline_folder, tmp_path, kind, configuration, data, error,
                                                message):
    if kind == "production":
        configuration = production_config(baseline_folder, archive_dir_path=str(tmp_path), **configuration)
    elif "configuration" not in configuration:
        configuration = baseline_config(tmp_path, **configuration)
    data = credit(seed=1, income_shift=5000) if data is None else data
    with pytest.raises(error, match=message):
        DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
    assert os.listdir(tmp_path) == []


# ---- help and printing ------------------------------------------------------------------------------------------

def test_data_sets_and_their_statistics_print_short(baseline_folder):
    production = DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_creation_flag=False), data_frame=credit(seed=1))
    baseline = load_archive(str(baseline_folder / "baseline.tar.gz"))
    assert repr(baseline) == (f"DriftDataSet(type='baseline', id={baseline.id!r}, rows=400, "
                              "columns=['age', 'income', 'sex', 'prediction'])")
    assert repr(production) == (f"PayloadDataSet(type='production', id={production.id!r}, rows=400, columns=['age', "
                                f"'income', 'sex', 'prediction'], baseline_id={baseline.id!r}, "
                                "monitoring_run_id='run-1')")
    assert repr(production.statistics["sex"]) == "DiscreteStatistics(count=400, categories=['female', 'male'])"
    income = production.statistics["income"]
    assert repr(income) == (f"ContinuousStatistics(count=400, min={income.min:.6g}, max={income.max:.6g}, "
                            f"mean={income.mean:.6g}, std={income.std:.6g})")


def test_fit_says_what_to_pass_and_what_comes_back():
    doc = DriftMetricsEvaluator.fit.__doc__
    for named in ("monitoring_run_id", "problem_type", "feature_columns", "baseline_archive_path", "data_frame",
                  "Returns", "drift"):
        assert named in doc, named
