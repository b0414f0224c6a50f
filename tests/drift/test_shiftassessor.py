import asyncio
import os
import tarfile
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from drift_builds import baseline_config, credit, production_config
from log_records import logged, warnings
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.drift_v2.entity.dataset.payload_data_set import PayloadDataSet
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator
from orvanta.metrics.drift_v2.utils.constants import DataSetType
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager
from orvanta.metrics.drift_v2.utils.shiftarchive import load_archive

from orvanta.metrics.drift_v2.impl import shiftassessor
from orvanta.metrics.drift_v2.utils import shiftarchive as shiftarchive_module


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
    # Values are there, only none in a baseline category: no category in common, not a side without values.
    data = credit(seed=1)
    data.loc[::2, "sex"] = "other"
    data.loc[1::2, "sex"] = None
    production = DriftMetricsEvaluator().fit(configuration=production_config(
        baseline_folder, archive_creation_flag=False), data_frame=data)
    assert production.drift["sex"]["jensen_shannon"] == pytest.approx(1.0)
    assert [(c["category"], c["baseline_count"], c["production_count"])
            for c in production.drift["sex"]["categories"]][0] == ("other", 0, 200)
    assert production.data_quality_issues["sex"].to_dict()["missing"] == 200


def two_categories(folder, rows):
    """The Jensen-Shannon distance of a production column of `rows` against a baseline of 101 "a" and 99 "b"."""
    configuration = {"configuration": {"problem_type": "binary", "feature_columns": ["c"], "categorical_columns": [
        "c"], "drift_v2": {"metrics_configuration": {"archive_dir_path": str(folder)}}}}
    configuration["configuration"]["drift_v2"]["metrics_configuration"]["archive_file_name"] = "baseline.tar.gz"
    DriftMetricsEvaluator().fit(configuration=configuration, data_frame=pd.DataFrame({"c": ["a"] * 101 + ["b"] * 99}))
    return DriftMetricsEvaluator().fit(configuration=production_config(folder), data_frame=pd.DataFrame({"c": rows}))


@pytest.mark.parametrize(
    "rows, baseline_shares, production_shares",
    [(["b"] * 50, [101, 99], [0, 50]),
     (["b"] * 50 + ["x"] * 150, [101, 99, 0], [0, 50, 150]),
     (["b"] * 50 + ["x"] * 100 + ["y"] * 50, [101, 99, 0, 0], [0, 50, 100, 50]),
     (["a"] * 101 + ["b"] * 99 + ["x"] * 200, [101, 99, 0], [101, 99, 200])],
    ids=["seen only", "unseen x", "unseen x and y", "the baseline plus as many unseen"],
)
def test_unseen_categories_count_as_their_own_with_a_baseline_share_of_0(tmp_path, rows, baseline_shares,
                                                                       production_shares):
    from scipy.spatial.distance import jensenshannon

    production = two_categories(tmp_path, rows)
    expected = jensenshannon(baseline_shares, production_shares, base=2)
    assert production.drift["c"]["jensen_shannon"] == pytest.approx(expected, abs=1e-12)
    table = {c["category"]: (c["baseline_count"], c["production_count"]) for c in production.drift["c"]["categories"]}
    assert table == dict(zip(["a", "b", "x", "y"], zip(baseline_shares, production_shares)))
    assert sum(c["contribution_to_distance"] for c in production.drift["c"]["categories"]) == \
        pytest.approx(expected ** 2)
    # What the writer stores reads back.
    loaded = load_archive(str(tmp_path / "production.tar.gz"))
    assert loaded.drift["c"] == production.drift["c"]
    # The baseline's categories first, then the unseen ones in sorted order.
    assert loaded.statistics["c"].fields == production.statistics["c"].fields == ["a", "b", "x", "y"][:len(table)]


def test_the_distance_rises_with_the_unseen_share(tmp_path):
    distances = [two_categories(tmp_path, ["b"] * 50 + ["x"] * unseen).drift["c"]["jensen_shannon"]
                 for unseen in (0, 10, 50, 150, 1000)]
    assert distances == sorted(set(distances)) and distances[0] == pytest.approx(0.5614736, abs=1e-6)


@pytest.mark.parametrize(
    "stored",
    [{"fields": ["a", "b"], "values": [3, 1]},                    # before the count was stored
     {"fields": ["a", "b"], "values": [3, 1], "count": 8}],       # the count held rows outside the fields
    ids=["no count", "count beyond the fields"],
)
def test_categorical_statistics_of_archives_written_before_still_read(stored):
    from orvanta.metrics.drift_v2.entity.statistics.discrete_statistics import DiscreteStatistics

    record = DiscreteStatistics.from_dict(stored)
    total = stored.get("count", 4)
    assert record.fields == ["a", "b"] and record.normalized_values.tolist() == [3 / total, 1 / total]
    assert record.to_dict() == {**stored, "count": total}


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


@pytest.mark.parametrize("side", ["baseline", "production"])
def test_a_range_that_overflows_a_double_fails_the_build_naming_it(baseline_folder, tmp_path, side):
    data = credit(seed=1).assign(income=np.resize([-1e308, 1e308], 400))
    configuration = baseline_config(tmp_path) if side == "baseline" else \
        production_config(baseline_folder, archive_dir_path=str(tmp_path))
    with pytest.raises(ValueError, match=r"^The data's column 'income' holds values too large for its statistics "
                                         r"\(from -1e\+308 to 1e\+308\): its range overflows a double$"):
        DriftMetricsEvaluator().fit(configuration=configuration, data_frame=data)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "values",
    [[1e300] + [50000.0] * 399, [1e308] * 400, [1e200, 0.0] * 200, [1.7e308, 1e307, 3.0, 0.0] * 100,
     [-1e300, 1e300] * 200],
    ids=["one 1e300 among ordinary values", "all 1e308", "spread", "near the largest double", "symmetric"],
)
def test_figures_that_a_double_holds_are_given_however_large_the_values(tmp_path, values):
    import statistics

    built = DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path), data_frame=credit().assign(
        income=values))
    for record in (built.statistics["income"], load_archive(str(tmp_path / "baseline.tar.gz")).statistics["income"]):
        assert record.mean == pytest.approx(statistics.mean(values), rel=1e-12)
        assert record.std == pytest.approx(statistics.pstdev(values), rel=1e-12)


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
    assert distances == sorted(set(distances)) and distances[-1] == pytest.approx(1.0)


# ---- a production column of another kind than its baseline column ----------------------------------------------

def test_a_column_of_booleans_compares_with_booleans(tmp_path):
    rows = np.arange(200)
    DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path), data_frame=credit(rows=200).assign(
        income=rows % 2 == 0))
    assert load_archive(str(tmp_path / "baseline.tar.gz")).statistics["income"].kind == "boolean"
    production = DriftMetricsEvaluator().fit(configuration=production_config(tmp_path),
                                             data_frame=credit(rows=200, seed=1).assign(income=rows % 4 == 0))
    assert 0 < production.drift["income"]["total_variation"] < 1
    with pytest.raises(ValueError, match=r"^The data's column 'income' holds numbers, but its baseline column holds "
                                         "booleans"):
        DriftMetricsEvaluator().fit(configuration=production_config(tmp_path), data_frame=credit(rows=200, seed=1))


OLD_NUMBERS = {"count": 4, "min": 18.0, "max": 79.0, "mean": 40.0, "std": 20.0, "is_integer": True,
               "bin_edges": [18.0, 79.0], "bin_counts": [4.0]}
OLD_ZERO_ONE = {**OLD_NUMBERS, "min": 0.0, "max": 1.0, "mean": 0.5, "std": 0.5, "bin_edges": [0.0, 1.0]}


@pytest.mark.parametrize(
    "stored, values, refused",
    [(OLD_ZERO_ONE, [True, False], None), (OLD_ZERO_ONE, [0, 1], None), (OLD_NUMBERS, [2.5, 7], None),
     (OLD_NUMBERS, [True, False], "booleans"), (OLD_ZERO_ONE, pd.to_datetime(["2024-01-01"]), "dates or times"),
     ({**OLD_NUMBERS, "kind": "number"}, [True], "booleans"), ({**OLD_ZERO_ONE, "kind": "boolean"}, [0, 1], "numbers"),
     ({**OLD_NUMBERS, "kind": "number"}, [None, None], None), ({**OLD_ZERO_ONE, "kind": "number"}, [True], None)],
    ids=["old 0-1 column, booleans", "old 0-1 column, numbers", "old numbers, numbers", "old numbers, booleans",
         "old 0-1 column, datetimes", "numbers, booleans", "booleans, numbers", "no values", "0-1 numbers, booleans"],
)
def test_archives_written_before_the_kind_was_stored_take_what_they_could_have_held(stored, values, refused):
    from orvanta.metrics.drift_v2.entity.statistics.continuous_statistics import ContinuousStatistics

    record = ContinuousStatistics.from_dict(stored)
    series = pd.Series(values, name="flag")
    if refused is None:
        record.check_same_kind(series)
    else:
        with pytest.raises(ValueError, match=rf"^The data's column 'flag' holds {refused}, but its baseline column"):
            record.check_same_kind(series)
