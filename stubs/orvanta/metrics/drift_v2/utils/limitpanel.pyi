from __future__ import annotations
import _thread
from numbers import Integral
from numbers import Real
import numpy as np
from orvanta.metrics.drift_v2.utils.constants import ContinuousMetricName
from orvanta.metrics.drift_v2.utils.constants import DiscreteMetricName
import threading as threading
import typing
__all__: list[str] = ['CONCURRENT_ASYNC_TASKS', 'CONTINUOUS_DENSITY_SAMPLES', 'CONTINUOUS_INTERVAL_ALPHA', 'CONTINUOUS_STATISTICS_PLOT_SAMPLES', 'ContinuousMetricName', 'ControlBox', 'ControlBoxManager', 'DEFAULT_CONTINUOUS_FEATURE_DRIFT_METRIC', 'DEFAULT_DISCRETE_FEATURE_DRIFT_METRIC', 'DEFAULT_OUTPUT_DRIFT_METRIC', 'DISCRETE_BUFFER_ALPHA', 'DISCRETE_CONTINUOUS_OPERATION_THRESHOLD', 'DISCRETE_DISCRETE_OPERATION_THRESHOLD', 'DISCRETE_MULTINOMIAL_SAMPLES', 'DISCRETE_OUTLIER_THRESHOLD', 'DiscreteMetricName', 'ENABLE_ACCURACY_DRIFT', 'ENABLE_DATA_QUALITY', 'INSIGHT_SIGNIFICANCE_THRESHOLD', 'INTERVALS_ELIGIBLE_FOR_INSIGHTS_THRESHOLD', 'INTERVAL_COUNT_INSIGHTS_THRESHOLD', 'Integral', 'META_MODEL_BALANCE_DATA_FORCE', 'META_MODEL_BASE_ACCURACY_THRESHOLD', 'META_MODEL_CLASSIFICATION_LOWER_LIMIT', 'META_MODEL_CLASSIFICATION_UPPER_LIMIT', 'META_MODEL_OPTIMISE_FORCE', 'MODEL_SCORE_BATCH_SIZE', 'Real', 'SHOW_PROGRESS_BAR', 'SINGLE_COLUMN_OPERATION_LIMIT', 'Singleton', 'TWO_COLUMN_OPERATION_LIMIT', 'effective_limitpanel', 'level_control', 'np', 'threading', 'whole_number']
class ControlBox:
    """
    One set of drift controls; a setting left out answers its default.
    """
    def __init__(self):
        ...
    def __repr__(self):
        ...
    def get_categorical_multinomial_samples(self):
        ...
    def get_concurrent_async_tasks(self):
        ...
    def get_continuous_density_samples(self):
        ...
    def get_continuous_interval_alpha(self):
        ...
    def get_continuous_statistics_plot_samples(self):
        ...
    def get_default_continuous_feature_drift_metric(self):
        ...
    def get_default_discrete_feature_drift_metric(self):
        ...
    def get_default_output_drift_metric(self):
        ...
    def get_discrete_buffer_alpha(self):
        ...
    def get_discrete_continuous_operation_threshold(self):
        ...
    def get_discrete_discrete_operation_threshold(self):
        ...
    def get_discrete_outlier_threshold(self):
        ...
    def get_enable_accuracy_drift(self):
        ...
    def get_enable_data_quality(self):
        ...
    def get_insights_significance_threshold(self):
        ...
    def get_interval_count_insights_threshold(self):
        ...
    def get_intervals_eligible_for_insights_limit(self):
        ...
    def get_meta_model_balance_data_force(self):
        ...
    def get_meta_model_base_accuracy_threshold(self):
        ...
    def get_meta_model_classification_lower_limit(self):
        ...
    def get_meta_model_classification_upper_limit(self):
        ...
    def get_meta_model_optimise_force(self):
        ...
    def get_model_score_batch_size(self):
        ...
    def get_show_progress_bar(self):
        ...
    def get_single_column_operation_limit(self):
        ...
    def get_two_column_operation_limit(self):
        ...
    def set_config_map(self, drift_controls):
        """
        Merges the given settings into the box; keys not given keep their values. A key that no getter reads is kept, with a UserWarning that names it.
        """
class Singleton(type):
    """
    Metaclass: one instance per class built with it.
    """
    @classmethod
    def __call__(cls, *args, **kwargs):
        ...
    @classmethod
    def __init__(cls, name, bases, attrs, **kwargs):
        ...
class ControlBoxManager:
    """
    Keeps the current drift controls of each thread.
    """
    _instance = None
    thread_local: typing.ClassVar[_thread._local]
    def get_limitpanel(self):
        """
        The calling thread's drift controls, or None when none were installed.
        """
    def get_thread_local(self):
        ...
    def set_limitpanel(self, limitpanel_obj):
        """
        Installs the given box as the calling thread's drift controls.
        """
def effective_limitpanel():
    """
    The calling thread's drift controls, or a new box of defaults when the thread has none.
    """
def level_control(value, key, above_zero = False):
    """
    The drift control `key`'s `value` as a level: a number, or a text that holds one, from 0 to 1 (above 0 when `above_zero`). Anything else, NaN and booleans included, is a ValueError naming the control.
    """
def whole_number(value, what, minimum, array_length = False):
    """
    `value` as an int: an integer (NumPy's too), or a float or text that holds one, of at least `minimum`, and with `array_length` no more than an array of doubles holds. Anything else, booleans included, is a ValueError that starts with `what` ("The drift control 'x'", "The setting 'y'") and names the value given.
    """
CONCURRENT_ASYNC_TASKS: int = 5
CONTINUOUS_DENSITY_SAMPLES: int = 10000
CONTINUOUS_INTERVAL_ALPHA: float = 0.05
CONTINUOUS_STATISTICS_PLOT_SAMPLES: int = 100
DEFAULT_CONTINUOUS_FEATURE_DRIFT_METRIC: str = 'overlap_coefficient'
DEFAULT_DISCRETE_FEATURE_DRIFT_METRIC: str = 'jensen_shannon'
DEFAULT_OUTPUT_DRIFT_METRIC: str = 'overlap_coefficient'
DISCRETE_BUFFER_ALPHA: float = 0.05
DISCRETE_CONTINUOUS_OPERATION_THRESHOLD: float = 0.01
DISCRETE_DISCRETE_OPERATION_THRESHOLD: float = 0.01
DISCRETE_MULTINOMIAL_SAMPLES: int = 10000
DISCRETE_OUTLIER_THRESHOLD: float = 0.0005
ENABLE_ACCURACY_DRIFT: bool = True
ENABLE_DATA_QUALITY: bool = True
INSIGHT_SIGNIFICANCE_THRESHOLD: float = 0.1
INTERVALS_ELIGIBLE_FOR_INSIGHTS_THRESHOLD: int = 3
INTERVAL_COUNT_INSIGHTS_THRESHOLD: float = 0.01
META_MODEL_BALANCE_DATA_FORCE: bool = False
META_MODEL_BASE_ACCURACY_THRESHOLD: float = 0.15
META_MODEL_CLASSIFICATION_LOWER_LIMIT: float = 0.2
META_MODEL_CLASSIFICATION_UPPER_LIMIT: float = 0.8
META_MODEL_OPTIMISE_FORCE: bool = False
MODEL_SCORE_BATCH_SIZE: int = 10000
SHOW_PROGRESS_BAR: bool = False
SINGLE_COLUMN_OPERATION_LIMIT: int = 100
TWO_COLUMN_OPERATION_LIMIT: int = 10
