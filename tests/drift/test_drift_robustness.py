"""Every entry point of the drift modules, called with arbitrary values: a result or a Python exception, never a
crash of the interpreter and never SystemError (the mark of a C-level error left pending)."""
import asyncio
import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import strategies as st
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBox, ControlBoxManager
from robustness_values import DICTS, FIELDS, VALUES, draw_args, mostly, robustness_test

from orvanta.metrics.drift_v2.utils import backgroundtasks, driftmoments, shiftarchive

ARRAYS = st.one_of(st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=6).map(np.array), VALUES)
PAIRED = st.one_of(st.fixed_dictionaries({"x": ARRAYS, "f1": ARRAYS, "f2": ARRAYS}), DICTS)
TEXTS = st.one_of(st.text(max_size=40), st.sampled_from(["2024-01-01", "2024-01-01T10:00+01:00", "2024-01-01T"]),
                  VALUES)


class Record:
    """A statistics record whose every attribute is an arbitrary value."""

    def __init__(self, data):
        self.normalized_values = data.draw(ARRAYS)
        self.fields = data.draw(VALUES)
        self.kde = type("Kde", (), {"bw": data.draw(VALUES)})()
        self.count, self.bin_width, self.is_integer = draw_args(data, VALUES, VALUES, VALUES)
        self.values = [data.draw(VALUES) for _ in range(3)]

    def get_element_by_index(self, i):
        return type("Entry", (), {"value": self.values[0], "normalized_value": self.values[1],
                                  "statistical_buffer": self.values[2]})()

    def get_combined_min(self, other):
        return self.values[0]

    def get_combined_max(self, other):
        return self.values[1]

    def compute_density_values(self, x):
        return self.values[2]


@pytest.fixture(scope="module", autouse=True)
def in_a_scratch_folder(tmp_path_factory):
    """Builds may write archives where an arbitrary configuration says: keep them in a folder of their own, with a
    real baseline archive for production builds to load."""
    folder = tmp_path_factory.mktemp("robust")
    previous = os.getcwd()
    os.chdir(folder)
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 5.0], "b": ["x", "y", "x", "x"]})
    DriftMetricsEvaluator().fit(configuration={"configuration": {
        "problem_type": "binary", "feature_columns": ["a", "b"], "categorical_columns": ["b"],
        "drift_v2": {"metrics_configuration": {"archive_file_name": "base.tar.gz"}}}}, data_frame=frame)
    yield
    os.chdir(previous)
    ControlBoxManager().set_limitpanel(None)


def with_controls(data):
    box = ControlBox()
    box.set_config_map(data.draw(st.dictionaries(st.sampled_from(
        ["continuous_density_samples", "continuous_interval_alpha", "concurrent_async_tasks", "show_progress_bar"]),
        VALUES, max_size=2)))
    ControlBoxManager().set_limitpanel(box)


def production(data):
    metrics = {"baseline_archive_path": data.draw(mostly(st.just("base.tar.gz"))), "archive_creation_flag": False,
               "start_timestamp": data.draw(TEXTS), "end_timestamp": data.draw(st.one_of(st.none(), TEXTS)),
               "min_samples": data.draw(VALUES)}
    configuration = {"configuration": {"monitoring_run_id": "r", "drift_v2": {"metrics_configuration": metrics}}}
    DriftMetricsEvaluator().fit(None, configuration, data.draw(st.one_of(VALUES, st.just(pd.DataFrame({"a": [1.0]})))))


def run(coroutine):
    try:
        return asyncio.run(coroutine)
    finally:
        coroutine.close()


TARGETS = {
    "ControlBox.set_config_map": lambda d: ControlBox().set_config_map(d.draw(DICTS)),
    "ControlBox getters": lambda d: [getattr(ControlBox(), name)() for name in dir(ControlBox)
                                     if name.startswith("get_") and with_controls(d) is None],
    "ControlBoxManager.set_limitpanel": lambda d: ControlBoxManager().set_limitpanel(d.draw(VALUES)),
    "get_elementwise_contribution": lambda d: driftmoments.get_elementwise_contribution(Record(d), Record(d)),
    "get_jensen_shannon_distance": lambda d: driftmoments.get_jensen_shannon_distance(d.draw(ARRAYS)),
    "get_significant_categories": lambda d: driftmoments.get_significant_categories(Record(d), Record(d),
                                                                                    d.draw(ARRAYS)),
    "compute_paired_density": lambda d: with_controls(d) or driftmoments.compute_paired_density(Record(d), Record(d)),
    "get_overlap_coefficient": lambda d: driftmoments.get_overlap_coefficient(d.draw(PAIRED)),
    "get_total_variation": lambda d: driftmoments.get_total_variation(d.draw(PAIRED)),
    "get_significant_intervals": lambda d: with_controls(d) or driftmoments.get_significant_intervals(
        Record(d), Record(d), d.draw(PAIRED), d.draw(mostly(st.sampled_from(["both", "baseline_greater"])))),
    "convert_to_interval_object": lambda d: driftmoments.convert_to_interval_object(d.draw(VALUES)),
    "add_file": lambda d: shiftarchive.add_file(*draw_args(d, VALUES, VALUES)),
    "create_archive": lambda d: shiftarchive.create_archive(Record(d), d.draw(mostly(st.just(
        {"configuration": {"drift_v2": {"metrics_configuration": {"archive_file_name": "x.tar.gz"}}}})))),
    "load_archive": lambda d: shiftarchive.load_archive(d.draw(mostly(st.sampled_from(["base.tar.gz", "missing"])))),
    "get_logging_params": lambda d: shiftarchive.get_logging_params(**d.draw(FIELDS)),
    "gather_with_concurrency": lambda d: with_controls(d) or run(backgroundtasks.gather_with_concurrency(
        *d.draw(st.lists(VALUES, max_size=3)))),
    "asyncify_fn": lambda d: run(backgroundtasks.asyncify_fn(d.draw(mostly(st.just(len))), d.draw(VALUES))),
    "DriftMetricsEvaluator.evaluate": lambda d: DriftMetricsEvaluator().evaluate(*draw_args(d, VALUES, DICTS, VALUES,
                                                                                            DICTS)),
    "DriftMetricsEvaluator.fit": lambda d: DriftMetricsEvaluator().fit(*draw_args(d, VALUES, DICTS, VALUES)),
    "production build": production,
}

test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=40)
