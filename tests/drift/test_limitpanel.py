import re
import threading
from collections import OrderedDict
from fractions import Fraction

import numpy as np
import pytest
from orvanta.metrics.drift_v2.utils.constants import ContinuousMetricName, DiscreteMetricName
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBox, ControlBoxManager, effective_limitpanel

from orvanta.metrics.drift_v2.utils import limitpanel


def on_new_thread(function):
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", function()))
    thread.start()
    thread.join()
    return result["value"]


@pytest.mark.parametrize(
    "getter, expected",
    [
        ("get_categorical_multinomial_samples", 10000),
        ("get_continuous_interval_alpha", 0.05),
        ("get_continuous_density_samples", 10000),
        ("get_show_progress_bar", False),
        ("get_enable_accuracy_drift", True),
        ("get_intervals_eligible_for_insights_limit", 3),
        ("get_discrete_outlier_threshold", 0.0005),
        ("get_meta_model_classification_upper_limit", 0.8),
        ("get_concurrent_async_tasks", 5),
        ("get_default_discrete_feature_drift_metric", DiscreteMetricName("jensen_shannon")),
        ("get_default_continuous_feature_drift_metric", ContinuousMetricName("overlap_coefficient")),
        ("get_default_output_drift_metric", ContinuousMetricName("overlap_coefficient")),
    ],
)
def test_a_new_box_answers_the_defaults(getter, expected):
    value = getattr(ControlBox(), getter)()
    assert value == expected and type(value) is type(expected)


def test_every_setting_has_a_getter_and_a_module_default():
    getters = [name for name in vars(ControlBox) if name.startswith("get_")]
    assert len(getters) == 26
    assert limitpanel.INTERVALS_ELIGIBLE_FOR_INSIGHTS_THRESHOLD == 3
    assert limitpanel.DEFAULT_OUTPUT_DRIFT_METRIC == "overlap_coefficient"


def test_merges_accumulate_and_later_values_win():
    box = ControlBox()
    box.set_config_map({"concurrent_async_tasks": 8})
    box.set_config_map({"show_progress_bar": True})
    assert (box.get_concurrent_async_tasks(), box.get_show_progress_bar()) == (8, True)
    box.set_config_map({"concurrent_async_tasks": 2})
    assert (box.get_concurrent_async_tasks(), box.get_show_progress_bar()) == (2, True)


def test_boxes_share_nothing_and_keep_no_reference_to_the_merged_dictionary():
    first, second = ControlBox(), ControlBox()
    settings = {"continuous_density_samples": 64, "unknown_key": "kept"}
    first.set_config_map(settings)
    settings["continuous_density_samples"] = 3
    assert first.get_continuous_density_samples() == 64
    assert first.drift_controls["unknown_key"] == "kept"
    assert second.get_continuous_density_samples() == 10000 and second.drift_controls == {}


def test_a_key_no_getter_reads_is_kept_and_named_in_a_warning():
    box = ControlBox()
    with pytest.warns(UserWarning) as caught:
        box.set_config_map({"concurrent_async_task": 3, "show_progress_bar": True, "colour": "red"})
    assert [str(w.message) for w in caught] == [
        "drift_controls: unknown key 'concurrent_async_task' is ignored; did you mean 'concurrent_async_tasks'?",
        "drift_controls: unknown key 'colour' is ignored"]
    assert box.drift_controls == {"concurrent_async_task": 3, "show_progress_bar": True, "colour": "red"}
    assert (box.get_concurrent_async_tasks(), box.get_show_progress_bar()) == (5, True)


def test_values_come_back_as_stored():
    box = ControlBox()
    box.set_config_map({"concurrent_async_tasks": "7", "continuous_interval_alpha": None})
    assert box.get_concurrent_async_tasks() == "7"
    assert box.get_continuous_interval_alpha() is None


@pytest.mark.parametrize("value, error", [(None, ValueError), ("no_such_metric", ValueError)])
def test_metric_getters_look_the_value_up_in_their_enumeration(value, error):
    box = ControlBox()
    box.set_config_map({"default_output_drift_metric": value})
    with pytest.raises(error):
        box.get_default_output_drift_metric()


@pytest.mark.parametrize("argument", [OrderedDict(a=1), None, [("concurrent_async_tasks", 2)]])
def test_set_config_map_refuses_anything_but_a_dictionary_and_keeps_the_box(argument):
    box = ControlBox()
    box.set_config_map({"concurrent_async_tasks": 3})
    with pytest.raises(TypeError):
        box.set_config_map(argument)
    assert box.drift_controls == {"concurrent_async_tasks": 3}


def test_the_manager_is_one_object_and_a_subclass_gets_its_own():
    assert ControlBoxManager() is ControlBoxManager()

    class Other(ControlBoxManager):
        pass

    assert Other() is Other() and Other() is not ControlBoxManager()
    assert ControlBoxManager().get_thread_local() is ControlBoxManager.thread_local


def test_boxes_are_per_thread(controls):
    mine = controls(concurrent_async_tasks=9)
    manager = ControlBoxManager()
    assert manager.get_limitpanel() is mine
    assert on_new_thread(manager.get_limitpanel) is None

    def install_and_read():
        own = ControlBox()
        manager.set_limitpanel(own)
        return manager.get_limitpanel() is own

    assert on_new_thread(install_and_read)
    assert manager.get_limitpanel() is mine
    manager.set_limitpanel(None)
    assert manager.get_limitpanel() is None


def test_readers_fall_back_to_the_defaults_on_a_thread_without_controls(controls):
    controls(concurrent_async_tasks=9)
    assert effective_limitpanel().get_concurrent_async_tasks() == 9
    assert on_new_thread(lambda: effective_limitpanel().get_concurrent_async_tasks()) == 5


# The getters hand a value back as held; the readers read it through these two.
@pytest.mark.parametrize(
    "value, above_zero, expected",
    [(0.05, True, 0.05), ("0.05", True, 0.05), (" 1 ", True, 1.0), ("1e-2", False, 0.01), (0, False, 0.0),
     (np.float32(0.5), True, 0.5), (np.int64(1), False, 1.0), (Fraction(1, 4), True, 0.25),
     (0, True, None), ("0", True, None), (1.5, False, None), ("nan", False, None), (float("nan"), False, None),
     ("five percent", False, None), (True, False, None), (np.bool_(False), False, None), (None, False, None),
     ([0.05], False, None), (b"0.05", False, None), (10**400, False, None)],
)
def test_a_level_is_a_number_or_its_text_within_its_range(value, above_zero, expected):
    if expected is None:
        between = "greater than 0 and at most 1" if above_zero else "from 0 to 1"
        with pytest.raises(ValueError, match=rf"^The drift control 'some_alpha' must be a number {between}, got "
                                             rf"{re.escape(repr(value))}$"):
            limitpanel.level_control(value, "some_alpha", above_zero=above_zero)
    else:
        got = limitpanel.level_control(value, "some_alpha", above_zero=above_zero)
        assert type(got) is float and got == pytest.approx(expected)


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3), ("3", 3), (" 12 ", 12), ("1e3", 1000), (4.0, 4), ("4.0", 4), (np.int16(7), 7),
     (str(2**70), 2**70), (2, None), ("2", None), (2.5, None), ("2.5", None), ("inf", None), (float("nan"), None),
     ("three", None), (True, None), (None, None), ([5], None), ("1e400", None)],
)
def test_a_whole_number_is_an_integer_or_a_number_or_text_that_holds_one(value, expected):
    if expected is None:
        with pytest.raises(ValueError, match=rf"^The setting 'n' must be an integer of at least 3, got "
                                             rf"{re.escape(repr(value))}$"):
            limitpanel.whole_number(value, "The setting 'n'", 3)
    else:
        got = limitpanel.whole_number(value, "The setting 'n'", 3)
        assert type(got) is int and got == expected
