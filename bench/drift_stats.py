"""Drift statistics against NumPy, SciPy, statsmodels and pandas on the same arrays, then both drift builds.

Run from bench/ with the worktree's interpreter: `../.venv/bin/python drift_stats.py` (or `make bench`). Every
comparison prints the first call (in a fresh process) and the warm calls of each side, the ratios ours / peer (above
1: slower) and the largest difference of the results (bench/benchlib.py measures, compares and reports).
"""
import os
import shutil
import tempfile
from types import SimpleNamespace

import benchlib
import numpy as np
import pandas as pd
from orvanta.metrics.drift_v2.utils.constants import SignificantIntervalMode

from orvanta.metrics.drift_v2.utils import driftmoments as dm

ALPHA = 0.05


def jensen_shannon(side, size):
    rng = np.random.default_rng(0)
    p, q = rng.random(size), rng.random(size)
    p, q = p / p.sum(), q / q.sum()
    if side == "ours":
        base, prod = SimpleNamespace(normalized_values=p), SimpleNamespace(normalized_values=q)
        return lambda: dm.get_jensen_shannon_distance(dm.get_elementwise_contribution(base, prod))
    from scipy.spatial.distance import jensenshannon

    return lambda: jensenshannon(p, q, base=2)


def overlap_and_variation(side, size, statistic):
    rng = np.random.default_rng(1)
    x = np.linspace(0, 1, size)
    paired = {"x": x, "f1": rng.random(size), "f2": rng.random(size)}
    f1, f2 = paired["f1"], paired["f2"]
    if side == "ours":
        ours = dm.get_overlap_coefficient if statistic == "overlap_coefficient" else dm.get_total_variation
        return lambda: ours(paired)

    def numpy_overlap():
        if np.array_equal(f1, f2):
            return 0.0
        return 1 - np.sum(np.minimum(f1, f2) * (x[1] - x[0]))

    def numpy_variation():
        return np.sum(np.abs(f1 - f2)) / (np.sum(f1) + np.sum(f2))
    return numpy_overlap if statistic == "overlap_coefficient" else numpy_variation


def bench_statistics():
    benchlib.header("Jensen-Shannon distance in bits (peer: scipy.spatial.distance.jensenshannon)")
    for size in (10**2, 10**4, 10**6):
        benchlib.measure(f"jensen_shannon {size}", jensen_shannon, ["ours", "scipy"], {"size": size})
    benchlib.header("Overlap coefficient and total variation (peer: NumPy)")
    for size in (10**4, 10**6):
        for statistic in ("overlap_coefficient", "total_variation"):
            benchlib.measure(f"{statistic} {size}", overlap_and_variation, ["ours", "numpy"],
                             {"size": size, "statistic": statistic}, tolerance=1e-9)


class Column(SimpleNamespace):
    pass


def peer_intervals(baseline, production, paired):
    """The same test and assembly written with NumPy, SciPy, statsmodels and pandas."""
    from scipy.stats import chi2
    from statsmodels.stats.multitest import multipletests

    f1, f2, x = paired["f1"], paired["f2"], paired["x"]
    if np.array_equal(f1, f2) or x[0] == x[-1]:
        return []
    rk = (4 * np.pi) ** -0.5
    diff = f1 - f2
    var = (f1 / (baseline.count * baseline.kde.bw) + f2 / (production.count * production.kde.bw)) * rk
    usable = var > 0
    significant = np.full(len(x), np.nan)
    p = chi2.sf(diff[usable] ** 2 / var[usable], df=1)
    significant[usable] = multipletests(pvals=p, is_sorted=False, method="simes-hochberg", alpha=ALPHA)[0].astype(int)
    rows = [(significant == 1) & (diff > 0), (significant == 1) & (diff < 0)]
    records = []
    dx = x[1] - x[0]
    mid = x[:-1] + 0.5 * dx
    lower = np.concatenate([[x[0] - 0.5 * dx], mid])
    upper = np.concatenate([mid, [x[-1] + 0.5 * dx]])
    for row in rows:
        if not row.any():
            continue
        index = np.flatnonzero(row)
        gaps = np.concatenate([[0], np.diff(index)])
        threshold = production.bin_width / dx if production.bin_width > dx else 1
        starts = np.concatenate([[0], np.flatnonzero(gaps > threshold)])
        ends = np.concatenate([starts[1:] - 1, [len(index) - 1]])
        first, last = index[starts], index[ends]
        lo, hi = lower[first], upper[last]
        if baseline.is_integer and production.is_integer:
            lo, hi = np.floor(lo) + 0.5, np.floor(hi) + 0.5
            keep = lo < hi
            lo, hi, first, last = lo[keep], hi[keep], first[keep], last[keep]
        a1 = np.array([f1[a:b + 1].sum() * dx for a, b in zip(first, last)])
        a2 = np.array([f2[a:b + 1].sum() * dx for a, b in zip(first, last)])
        t1, t2 = f1.sum() * dx, f2.sum() * dx
        table = pd.DataFrame({"lower": lo, "upper": hi,
                              "baseline_percentage": a1 / t1 if t1 else np.zeros(len(a1)),
                              "production_percentage": a2 / t2 if t2 else np.zeros(len(a2))})
        table["baseline_observations"] = np.round(table["baseline_percentage"] * baseline.count).astype(int)
        table["production_observations"] = np.round(table["production_percentage"] * production.count).astype(int)
        records.extend(dm.convert_to_interval_object(row) for row in table.itertuples())
    return sorted(records, reverse=True)


def summary(records):
    return [(round(r.lower, 9), round(r.upper, 9), r.baseline_count, r.production_count) for r in records]


def intervals(side, size):
    x = np.linspace(-4, 6, size)
    f1 = np.exp(-0.5 * x ** 2) / np.sqrt(2 * np.pi)
    f2 = 0.7 * np.exp(-0.5 * (x - 1) ** 2) / np.sqrt(2 * np.pi) + 0.3 * np.exp(-0.5 * (x - 3) ** 2) / np.sqrt(2 * np.pi)
    baseline = Column(kde=SimpleNamespace(bw=0.2), count=20000, bin_width=0.1, is_integer=False)
    production = Column(kde=SimpleNamespace(bw=0.25), count=5000, bin_width=0.1, is_integer=False)
    paired = {"x": x, "f1": f1, "f2": f2}
    if side == "ours":
        return lambda: dm.get_significant_intervals(baseline, production, paired, SignificantIntervalMode.BOTH)
    # The peer's imports are its entry point: done before the call, as ours are.
    from scipy.stats import chi2  # noqa: F401
    from statsmodels.stats.multitest import multipletests  # noqa: F401

    return lambda: peer_intervals(baseline, production, paired)


def same_intervals(ours, peer):
    return bool(ours) and summary(ours) == summary(peer)


def bench_intervals():
    benchlib.header("Significant intervals: test and assembly (peer: NumPy, SciPy chi2.sf, statsmodels, pandas)")
    for size in (10**4, 10**5, 10**6):
        benchlib.measure(f"intervals {size}", intervals, ["ours", "numpy+scipy"], {"size": size},
                         check=same_intervals, note=lambda m: f"{len(m.value['ours'])} intervals found")


def build_frames(rows=10**6, columns=20):
    rng = np.random.default_rng(2)
    data = {}
    for i in range(columns):
        if i % 4 == 3:
            data[f"c{i}"] = rng.choice(["a", "b", "c", "d", "e"], rows)
        else:
            data[f"c{i}"] = rng.normal(i, 1 + i % 3, rows)
    frame = pd.DataFrame(data)
    shifted = frame.copy()
    for i in range(0, columns, 4):
        shifted[f"c{i}"] = shifted[f"c{i}"] + 0.3
    return frame, shifted


def build(side, folder):
    """side: "baseline" (fits the baseline archive) or "production" (fits against it, written first if missing)."""
    from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator

    frame, shifted = build_frames()
    categorical = [c for c in frame if frame[c].dtype == object]
    metrics = {"archive_dir_path": folder, "archive_file_name": "baseline.tar.gz", "drift_controls": {}}
    baseline_config = {"configuration": {"problem_type": "regression", "feature_columns": list(frame),
                                         "categorical_columns": categorical,
                                         "drift_v2": {"metrics_configuration": metrics}}}
    if side == "baseline":
        return lambda: (DriftMetricsEvaluator().fit(configuration=baseline_config, data_frame=frame), None)[1]
    if not os.path.exists(os.path.join(folder, "baseline.tar.gz")):
        DriftMetricsEvaluator().fit(configuration=baseline_config, data_frame=frame)
    production_config = {"configuration": {"monitoring_run_id": "bench", "drift_v2": {"metrics_configuration": {
        "archive_dir_path": folder, "archive_file_name": "production.tar.gz",
        "baseline_archive_path": os.path.join(folder, "baseline.tar.gz")}}}}

    def production():
        fitted = DriftMetricsEvaluator().fit(configuration=production_config, data_frame=shifted)
        return sorted(c for c, d in fitted.drift.items() if d.get("intervals"))
    return production


def bench_builds():
    folder = tempfile.mkdtemp(prefix="drift-bench-")
    try:
        benchlib.header("Baseline and production builds, 1000000 rows x 20 columns, archives written to a temporary "
                        "folder (no peer)")
        benchlib.measure("baseline build", build, ["baseline"], {"folder": folder})
        benchlib.measure("production build", build, ["production"], {"folder": folder},
                         note=lambda m: f"columns with significant intervals: {m.value['production']}")
    finally:
        shutil.rmtree(folder)


def main():
    bench_statistics()
    bench_intervals()
    bench_builds()


if __name__ == "__main__":
    benchlib.run(main)
