"""Stands in for the drift interval records, which are not part of this system.

A record holds the baseline and production counts and shares of one category or one stretch of the value axis;
records order by how much they say about drift (contribution to the distance, or the gap between the shares).
"""
import functools


@functools.total_ordering
class _Interval:
    def __init__(self):
        self.baseline_count = 0
        self.baseline_percentage = 0.0
        self.production_count = 0
        self.production_percentage = 0.0

    def add_baseline_value(self, absolute_count, percentage):
        self.baseline_count = absolute_count
        self.baseline_percentage = percentage

    def add_production_value(self, absolute_count, percentage):
        self.production_count = absolute_count
        self.production_percentage = percentage

    def _weight(self):
        return abs(float(self.production_percentage) - float(self.baseline_percentage))

    def __eq__(self, other):
        if not isinstance(other, _Interval):
            return NotImplemented
        return self._weight() == other._weight()

    def __lt__(self, other):
        if not isinstance(other, _Interval):
            return NotImplemented
        return self._weight() < other._weight()

    __hash__ = None

    def _counts(self):
        return {
            "baseline_count": int(self.baseline_count),
            "baseline_percentage": float(self.baseline_percentage),
            "production_count": int(self.production_count),
            "production_percentage": float(self.production_percentage),
        }


class DiscreteStatisticsInterval(_Interval):
    def __init__(self, category):
        super().__init__()
        self.category = category
        self.statistical_buffer = None
        self.contribution_to_distance = 0.0

    def _weight(self):
        return float(self.contribution_to_distance)

    def to_dict(self):
        category = self.category.item() if hasattr(self.category, "item") else self.category
        return {"category": category, **self._counts(),
                "contribution_to_distance": float(self.contribution_to_distance)}


class ContinuousStatisticsInterval(_Interval):
    def __init__(self, lower, upper):
        super().__init__()
        self.lower = lower
        self.upper = upper

    def to_dict(self):
        return {"lower": float(self.lower), "upper": float(self.upper), **self._counts()}

    def __repr__(self):
        return (f"ContinuousStatisticsInterval({self.lower}, {self.upper}, baseline={self.baseline_percentage}, "
                f"production={self.production_percentage})")
