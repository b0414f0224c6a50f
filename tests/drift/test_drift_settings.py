"""The drift builds' settings: keys the drift group does not read, drift controls as numbers or their texts, and the
errors that say what to fix."""
import os
import warnings as python_warnings

import numpy as np
import pandas as pd
import pytest
from drift_builds import baseline_config, credit, production_config
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBox
from orvanta.metrics.drift_v2.utils.shiftarchive import load_archive

# ---- settings the drift group does not read ----------------------------------------------------------------------

def nested(metrics=None, section=None, **body):
    """A baseline configuration whose drift_v2 section holds `section` besides metrics_configuration, and whose
    "configuration" body holds `body` besides its own keys."""
    return {"configuration": {"problem_type": "binary", "feature_columns": ["age"], "drift_v2": {
        "metrics_configuration": {"archive_creation_flag": False, **(metrics or {})}, **(section or {})}, **body}}


NO_FEATURE = ("The drift baseline describes no feature column: 'feature_columns' in the 'configuration' body is "
              "missing or empty, so later production data sets can show no feature drift.")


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
        # The body is every group's: only keys spelt nearly as one the drift group reads are named.
        (nested(monitoring_runid="r"),
         "configuration: unknown key 'monitoring_runid' is ignored; did you mean 'monitoring_run_id'?"),
        (nested(categorical_column=["age"]),
         "configuration: unknown key 'categorical_column' is ignored; did you mean 'categorical_columns'?"),
        ({"configuration": {"problem_type": "binary", "feature_column": ["age"], "drift_v2": {
            "metrics_configuration": {"archive_creation_flag": False}}}},
         ["configuration: unknown key 'feature_column' is ignored; did you mean 'feature_columns'?", NO_FEATURE]),
        ({"configuration": {"problem_type": "binary", "drift_v2": {"metrics_configuration": {
            "archive_creation_flag": False}}}}, NO_FEATURE),
        (nested(feature_columns=[]), NO_FEATURE),
        ({"configuration": {"monitoring_run_id": "r", "record_timestamp_colum": "at", "drift_v2": {
            "metrics_configuration": {"baseline_archive_path": None}}}},
         "configuration: unknown key 'record_timestamp_colum' is ignored; did you mean 'record_timestamp_column'?"),
    ],
    ids=["max_samples", "drift control", "section", "nothing close", "production", "monitoring_run_id",
         "categorical_columns", "feature_columns", "no feature_columns", "empty feature_columns", "production body"],
)
def test_a_key_the_drift_group_does_not_read_is_named_in_a_warning(configuration, message):
    with pytest.warns(UserWarning) as caught:
        try:
            DriftMetricsEvaluator().fit(configuration=configuration, data_frame=credit(rows=20))
        except Exception as error:  # the production case has no archive to read: the warning came first
            assert "baseline archive path is missing" in str(error)
    expected = message if isinstance(message, list) else [message]
    assert [str(w.message) for w in caught if w.category is UserWarning] == expected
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


def test_the_keys_of_other_groups_in_the_configuration_body_pass_without_a_warning():
    body = {"protected_attributes": [{"feature": "sex"}], "favourable_label": [1], "label": "y", "record_id": "id",
            "model_type": "binary", "timestamp_column": "at", "feature_names": ["age"], "input_data_type": "structured",
            "fairness": {}, "explainability": {}}
    with python_warnings.catch_warnings():
        python_warnings.simplefilter("error", UserWarning)
        built = DriftMetricsEvaluator().fit(configuration=nested(**body), data_frame=credit(rows=20))
    assert list(built.columns) == ["age"]


def test_a_baseline_archives_unknown_controls_are_named_once_when_the_baseline_is_built(tmp_path):
    with pytest.warns(UserWarning, match="drift_controls: unknown key 'shiny'"):
        DriftMetricsEvaluator().fit(configuration=baseline_config(tmp_path, drift_controls={"shiny": 1}),
                                    data_frame=credit(rows=40))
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
        ("baseline", {"drift_controls": {"discrete_buffer_alpha": "nan"}}, None, ValueError,
         r"^The drift control 'discrete_buffer_alpha' must be a number greater than 0 and at most 1, got 'nan'$"),
        ("baseline", {"drift_controls": {"discrete_buffer_alpha": "0"}}, None, ValueError,
         r"'discrete_buffer_alpha' must be a number greater than 0 and at most 1, got '0'$"),
        ("baseline", {"drift_controls": {"discrete_buffer_alpha": True}}, None, ValueError,
         r"'discrete_buffer_alpha' must be a number greater than 0 and at most 1, got True$"),
        ("production", {"drift_controls": {"continuous_interval_alpha": "1.5"}}, None, ValueError,
         r"^The drift control 'continuous_interval_alpha' must be a number from 0 to 1, got '1.5'$"),
        ("production", {"drift_controls": {"continuous_density_samples": "1"}}, None, ValueError,
         r"^The drift control 'continuous_density_samples' must be an integer of at least 2, got '1'$"),
        ("production", {"drift_controls": {"continuous_density_samples": "12.5"}}, None, ValueError,
         r"'continuous_density_samples' must be an integer of at least 2, got '12.5'$"),
        ("production", {}, credit(seed=1).assign(income=pd.date_range("2024-01-01", periods=400, freq="D")),
         ValueError, r"^The data's column 'income' holds dates or times, but its baseline column holds numbers: "
                     r"drift compares a column only with one of its own kind$"),
        ("production", {}, credit(seed=1).assign(income=np.arange(400) % 2 == 0), ValueError,
         r"^The data's column 'income' holds booleans, but its baseline column holds numbers"),
        ("baseline", {"drift_controls": {"continuous_statistics_plot_samples": 10**20}}, None, ValueError,
         r"^The drift control 'continuous_statistics_plot_samples' must be an integer of at most 1152921504606846975, "
         r"the most values an array holds, got 100000000000000000000$"),
        ("production", {"drift_controls": {"continuous_density_samples": np.uint64(10**19)}}, None, ValueError,
         r"^The drift control 'continuous_density_samples' must be an integer of at most 1152921504606846975, "
         r"the most values an array holds, got (np.uint64\()?10000000000000000000\)?$"),
        ("production", {}, credit(seed=1).assign(sex=np.arange(400) % 3), ValueError,
         r"^The data's column 'sex' holds numbers, but its baseline column holds text: drift compares a column only "
         r"with one of its own kind$"),
        ("production", {}, credit(seed=1).assign(sex=np.arange(400) % 2 == 0), ValueError,
         r"^The data's column 'sex' holds booleans, but its baseline column holds text"),
        ("production", {}, credit(seed=1).assign(sex=pd.date_range("2024-01-01", periods=400, freq="D")),
         ValueError, r"^The data's column 'sex' holds dates or times, but its baseline column holds text"),
    ],
    ids=["feature_columns text", "categorical_columns number", "prediction_column list", "max_samples text",
         "max_samples negative", "plot samples 0", "buffer alpha nan", "ragged dict", "min_samples text",
         "interval alpha text", "timestamps that are not", "text in a numeric column", "buffer alpha text nan",
         "buffer alpha text 0", "buffer alpha boolean", "interval alpha text above 1", "density samples text 1",
         "density samples text not whole", "datetimes in a numeric column", "booleans in a numeric column",
         "plot samples no array holds", "density samples no array holds", "numbers in a text column",
         "booleans in a text column", "datetimes in a text column"],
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


@pytest.mark.parametrize(
    "make, expected",
    [
        (DriftMetricsEvaluator, "DriftMetricsEvaluator()"),
        (lambda: ControlBox(), "ControlBox(drift_controls={})"),
        (lambda: box_of({"concurrent_async_tasks": 2}), "ControlBox(drift_controls={'concurrent_async_tasks': 2})"),
    ],
    ids=["group", "empty box", "box"],
)
def test_the_group_and_its_controls_print_as_what_they_hold(make, expected):
    assert repr(make()) == expected


def box_of(settings):
    box = ControlBox()
    box.set_config_map(settings)
    return box


def test_fit_says_what_to_pass_and_what_comes_back():
    doc = DriftMetricsEvaluator.fit.__doc__
    for named in ("monitoring_run_id", "problem_type", "feature_columns", "baseline_archive_path", "data_frame",
                  "Returns", "drift"):
        assert named in doc, named


# ---- drift controls held as texts of numbers -------------------------------------------------------------------

TEXT_CONTROLS = {"discrete_buffer_alpha": "0.05", "continuous_interval_alpha": " 0.05 ",
                 "continuous_density_samples": "400", "continuous_statistics_plot_samples": "4e1",
                 "concurrent_async_tasks": "2"}
NUMBER_CONTROLS = {"discrete_buffer_alpha": 0.05, "continuous_interval_alpha": 0.05,
                   "continuous_density_samples": 400, "continuous_statistics_plot_samples": 40,
                   "concurrent_async_tasks": 2}


def drift_of(data_set):
    return {name: statistics.to_dict() for name, statistics in data_set.statistics.items()}, \
        getattr(data_set, "drift", None)


@pytest.mark.parametrize("key", list(TEXT_CONTROLS))
def test_a_control_held_as_the_text_of_a_number_reads_as_that_number(tmp_path, key):
    """Hosts and archives written before hold controls as texts: a baseline built with them serves a production
    build that reads them from its archive, with the figures the numbers give."""
    built = {}
    for kind, controls in [("text", {**NUMBER_CONTROLS, key: TEXT_CONTROLS[key]}), ("number", NUMBER_CONTROLS)]:
        folder = tmp_path / kind
        baseline = DriftMetricsEvaluator().fit(configuration=baseline_config(folder, drift_controls=controls),
                                               data_frame=credit())
        assert load_archive(str(folder / "baseline.tar.gz")).drift_controls[key] == controls[key]
        production = DriftMetricsEvaluator().fit(configuration=production_config(folder),
                                                 data_frame=credit(seed=1, income_shift=4000))
        built[kind] = (drift_of(baseline)[0], drift_of(production))
    assert built["text"] == built["number"]


# ---- drift controls held as NumPy numbers ----------------------------------------------------------------------

NUMPY_CONTROLS = {"discrete_buffer_alpha": np.float64(0.05), "continuous_interval_alpha": np.float32(0.01),
                  "continuous_density_samples": np.int64(400), "continuous_statistics_plot_samples": np.int32(40),
                  "concurrent_async_tasks": np.uint8(2), "show_progress_bar": np.bool_(False)}


def test_controls_held_as_numpy_numbers_are_read_and_archived_as_those_numbers(tmp_path):
    """A control read from a frame or computed is a NumPy number: the build reads it, the archive stores the number
    it holds, and a production build that reads the stored controls gives the figures the plain numbers give."""
    built = {}
    for kind, controls in [("numpy", NUMPY_CONTROLS), ("plain", {k: v.item() for k, v in NUMPY_CONTROLS.items()})]:
        folder = tmp_path / kind
        baseline = DriftMetricsEvaluator().fit(configuration=baseline_config(folder, drift_controls=controls),
                                               data_frame=credit())
        stored = load_archive(str(folder / "baseline.tar.gz")).drift_controls
        assert stored == {key: value.item() for key, value in NUMPY_CONTROLS.items()}
        assert [type(value) for value in stored.values()] == [float, float, int, int, int, bool]
        production = DriftMetricsEvaluator().fit(configuration=production_config(folder),
                                                 data_frame=credit(seed=1, income_shift=4000))
        built[kind] = (drift_of(baseline)[0], drift_of(production))
    assert built["numpy"] == built["plain"]
    assert NUMPY_CONTROLS["continuous_density_samples"].dtype == np.int64  # the caller's values are left as they were


def test_booleans_compare_with_a_baseline_column_of_0_and_1(baseline_folder):
    """The baseline's "prediction" holds the integers 0 and 1; production predictions held as booleans are those
    two values, and give the figures their integers give."""
    data = credit(seed=1)
    drift = {}
    for kind, prediction in [("integers", data["prediction"]), ("booleans", data["prediction"] == 1)]:
        production = DriftMetricsEvaluator().fit(configuration=production_config(
            baseline_folder, archive_creation_flag=False), data_frame=data.assign(prediction=prediction))
        drift[kind] = production.drift["prediction"]
    assert drift["booleans"] == drift["integers"] and 0 < drift["booleans"]["overlap_coefficient"] <= 1


@pytest.mark.parametrize(
    "baseline, production, refused",
    [
        (["0", "1"], [0, 1], None),           # every value's text is a baseline category: compared as it
        (["0", "1"], [0, 1, 2], "numbers"),  # 2 would be a category of its own that no text ever equals
        ([1, 2], [1, 2, 3], None),           # numbers against numbers: a new one is a new category
        ([True, False], ["yes"], "text"),
        (["a", 1], [2.5], None),              # a baseline of several kinds tells no kind
    ],
    ids=["codes as text", "a new code", "numbers", "text for booleans", "mixed baseline"],
)
def test_a_categorical_column_of_another_kind_is_refused_where_its_values_are_new(baseline, production, refused):
    from orvanta.metrics.drift_v2.entity.statistics.discrete_statistics import DiscreteStatistics

    record = DiscreteStatistics.from_series(pd.Series(baseline * 30))
    series = pd.Series(production, name="sex")
    unseen = sorted(set(series.astype(str)) - set(record.fields))
    if refused is None:
        record.check_same_kind(series, unseen)
    else:
        with pytest.raises(ValueError, match=rf"^The data's column 'sex' holds {refused}, but its baseline column"):
            record.check_same_kind(series, unseen)
    assert DiscreteStatistics.from_dict(record.to_dict()).kind == record.kind
