"""Stands in for the numeric column statistics of the drift entity records, which are not part of this system.

A histogram of the column and a Gaussian kernel density built from it (bin centres weighted by their counts).
"""
from types import SimpleNamespace

import numpy as np


class ContinuousStatistics:
    def __init__(self, count, minimum, maximum, mean, std, is_integer, bin_edges, bin_counts):
        self.count = int(count)
        self.min = float(minimum)
        self.max = float(maximum)
        self.mean = float(mean)
        self.std = float(std)
        self.is_integer = bool(is_integer)
        self.bin_edges = np.asarray(bin_edges, dtype=np.float64)
        self.bin_counts = np.asarray(bin_counts, dtype=np.float64)
        self.bin_width = float(self.bin_edges[1] - self.bin_edges[0]) if len(self.bin_edges) > 1 else 0.0
        scott = 1.06 * self.std * self.count ** (-0.2) if self.count else 0.0
        self.kde = SimpleNamespace(bw=max(scott, self.bin_width / 2))

    @classmethod
    def from_series(cls, series, bins=100):
        values = series.dropna().to_numpy(dtype=np.float64)
        if len(values) == 0:
            return cls(0, 0.0, 0.0, 0.0, 0.0, False, [0.0, 1.0], [0.0])
        lowest, highest = values.min(), values.max()
        # NumPy's own refusal names no column, and the build may hold many.
        if not (np.isfinite(lowest) and np.isfinite(highest)):
            raise ValueError(f"The data's column {series.name!r} holds infinite values: a numeric column's "
                             "statistics take finite numbers only (a missing value may be NaN)")
        counts, edges = np.histogram(values, bins=int(bins))
        return cls(len(values), lowest, highest, values.mean(), values.std(),
                   bool(np.all(np.mod(values, 1) == 0)), edges, counts)

    def get_combined_min(self, other):
        return min(self.min, other.min)

    def get_combined_max(self, other):
        return max(self.max, other.max)

    def compute_density_values(self, x):
        x = np.asarray(x, dtype=np.float64)
        total = self.bin_counts.sum()
        bw = self.kde.bw
        if total == 0 or bw <= 0:
            return np.zeros(len(x))
        centres = (self.bin_edges[:-1] + self.bin_edges[1:]) / 2
        weights = self.bin_counts / total
        density = np.zeros(len(x))
        for centre, weight in zip(centres[weights > 0], weights[weights > 0]):
            density += weight * np.exp(-0.5 * ((x - centre) / bw) ** 2)
        return density / (bw * np.sqrt(2 * np.pi))

    def to_dict(self):
        return {"count": self.count, "min": self.min, "max": self.max, "mean": self.mean, "std": self.std,
                "is_integer": self.is_integer, "bin_edges": self.bin_edges.tolist(),
                "bin_counts": self.bin_counts.tolist()}

    @classmethod
    def from_dict(cls, value):
        return cls(value["count"], value["min"], value["max"], value["mean"], value["std"], value["is_integer"],
                   value["bin_edges"], value["bin_counts"])
