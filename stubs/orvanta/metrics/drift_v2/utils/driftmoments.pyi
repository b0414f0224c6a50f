from __future__ import annotations
from collections import namedtuple
from importlib._bootstrap import Pandas as _IntervalRow
import numpy as np
from orvanta.metrics.drift_v2.entity.statistics.interval import ContinuousStatisticsInterval
from orvanta.metrics.drift_v2.entity.statistics.interval import DiscreteStatisticsInterval
from orvanta.metrics.drift_v2.utils.constants import SignificantIntervalMode
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager
from orvanta.metrics.drift_v2.utils.limitpanel import effective_limitpanel
from orvanta.metrics.drift_v2.utils.limitpanel import level_control
from orvanta.metrics.drift_v2.utils.limitpanel import whole_number
__all__: list[str] = ['ContinuousStatisticsInterval', 'ControlBoxManager', 'DiscreteStatisticsInterval', 'SignificantIntervalMode', 'compute_paired_density', 'convert_to_interval_object', 'effective_limitpanel', 'get_elementwise_contribution', 'get_jensen_shannon_distance', 'get_overlap_coefficient', 'get_significant_categories', 'get_significant_intervals', 'get_total_variation', 'level_control', 'namedtuple', 'np', 'whole_number']
def __getattr__(name):
    ...
def compute_paired_density(baseline, production):
    """
    The grid over the combined range (continuous_density_samples points) and both densities on it.
    """
def convert_to_interval_object(row, /):
    """
    A ContinuousStatisticsInterval record from one row of the intervals table.
    """
def get_elementwise_contribution(baseline, production):
    """
    Each category's term of the Jensen-Shannon divergence between the two share vectors, in bits.
    """
def get_jensen_shannon_distance(elementwise_contribution, /):
    """
    The Jensen-Shannon distance: the square root of the summed contributions.
    """
def get_overlap_coefficient(paired_density, /):
    """
    One minus the area the two density curves share.
    """
def get_significant_categories(baseline, production, elementwise_contribution):
    """
    One interval record per category with both sides' counts and shares, in descending record order.
    """
def get_significant_intervals(baseline, production, paired_density, mode = ...):
    """
    Intervals of the value axis where the two densities differ significantly, sorted in descending order.
    """
def get_total_variation(paired_density, /):
    """
    Summed absolute difference of the densities relative to their summed values.
    """
_orvanta_deferred: dict
