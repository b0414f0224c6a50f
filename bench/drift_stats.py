"""Drift statistics against NumPy, SciPy, statsmodels and pandas on the same arrays, then both drift builds.

Run with the worktree's interpreter: `.venv/bin/python bench/drift_stats.py` (or `make bench`). Every comparison
checks the results first, then prints the first-call and the warm (best of several) time of each side and the
ratio peer / ours.
"""
import os
import shutil
import tempfile
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator
from orvanta.metrics.drift_v2.utils.constants import SignificantIntervalMode
from scipy.spatial.distance import jensenshannon
from scipy.stats import chi2
from statsmodels.stats.multitest import multipletests

from orvanta.metrics.drift_v2.utils import driftmoments as dm

ALPHA = 0.05


def timed(function, repeats):
    start = time.perf_counter()
    result = function()
    first = time.perf_counter() - start
    warm = first
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        warm = min(warm, time.perf_counter() - start)
    return first, warm, result


def report(name, size, ours, peer):
    print(f"{name:<24}{size:>10}{ours[0] * 1e3:>11.2f}{ours[1] * 1e3:>11.2f}{peer[0] * 1e3:>11.2f}"
          f"{peer[1] * 1e3:>11.2f}{peer[1] / ours[1]:>9.1f}x")


def header(title):
    print(f"\n{title}")
    print(f"{'statistic':<24}{'size':>10}{'ours 1st':>11}{'ours warm':>11}{'peer 1st':>11}{'peer warm':>11}"
          f"{'ratio':>10}")
    print(f"{'':<24}{'':>10}{'(ms)':>11}{'(ms)':>11}{'(ms)':>11}{'(ms)':>11}")


def bench_jensen_shannon():
    header("Jensen-Shannon distance in bits (peer: scipy.spatial.distance.jensenshannon)")
    rng = np.random.default_rng(0)
    for size in (10**2, 10**4, 10**6):
        p, q = rng.random(size), rng.random(size)
        p, q = p / p.sum(), q / q.sum()
        base, prod = SimpleNamespace(normalized_values=p), SimpleNamespace(normalized_values=q)
        ours = timed(lambda: dm.get_jensen_shannon_distance(dm.get_elementwise_contribution(base, prod)), 5)
        peer = timed(lambda: jensenshannon(p, q, base=2), 5)
        assert abs(ours[2] - peer[2]) < 1e-9, (ours[2], peer[2])
        report("jensen_shannon", size, ours, peer)


def bench_overlap_and_variation():
    header("Overlap coefficient and total variation (peer: NumPy)")
    rng = np.random.default_rng(1)
    for size in (10**4, 10**6):
        x = np.linspace(0, 1, size)
        paired = {"x": x, "f1": rng.random(size), "f2": rng.random(size)}
        f1, f2 = paired["f1"], paired["f2"]

        def numpy_overlap():
            if np.array_equal(f1, f2):
                return 0.0
            return 1 - np.sum(np.minimum(f1, f2) * (x[1] - x[0]))

        def numpy_variation():
            return np.sum(np.abs(f1 - f2)) / (np.sum(f1) + np.sum(f2))

        for name, ours_fn, peer_fn in [("overlap_coefficient", dm.get_overlap_coefficient, numpy_overlap),
                                       ("total_variation", dm.get_total_variation, numpy_variation)]:
            ours = timed(lambda: ours_fn(paired), 5)
            peer = timed(peer_fn, 5)
            assert abs(ours[2] - peer[2]) < 1e-9 * max(1.0, abs(peer[2])), (ours[2], peer[2])
            report(name, size, ours, peer)


class Column(SimpleNamespace):
    pass


def peer_intervals(baseline, production, paired):
    """The same test and assembly written with NumPy, SciPy, statsmodels and pandas."""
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


def bench_intervals():
    header("Significant intervals: test and assembly (peer: NumPy, SciPy chi2.sf, statsmodels, pandas)")
    for size in (10**4, 10**5, 10**6):
        x = np.linspace(-4, 6, size)
        f1 = np.exp(-0.5 * x ** 2) / np.sqrt(2 * np.pi)
        f2 = 0.7 * np.exp(-0.5 * (x - 1) ** 2) / np.sqrt(2 * np.pi) + 0.3 * np.exp(-0.5 * (x - 3) ** 2) / np.sqrt(2 * np.pi)
        baseline = Column(kde=SimpleNamespace(bw=0.2), count=20000, bin_width=0.1, is_integer=False)
        production = Column(kde=SimpleNamespace(bw=0.25), count=5000, bin_width=0.1, is_integer=False)
        paired = {"x": x, "f1": f1, "f2": f2}
        ours = timed(lambda: dm.get_significant_intervals(baseline, production, paired, SignificantIntervalMode.BOTH), 3)
        peer = timed(lambda: peer_intervals(baseline, production, paired), 3)
        assert summary(ours[2]) == summary(peer[2]) and ours[2], (summary(ours[2]), summary(peer[2]))
        report(f"intervals ({len(ours[2])} found)", size, ours, peer)


def bench_builds(rows=10**6, columns=20):
    print(f"\nBaseline and production builds, {rows} rows x {columns} columns (archives written to a temporary folder)")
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
    categorical = [c for c in frame if frame[c].dtype == object]
    folder = tempfile.mkdtemp(prefix="drift-bench-")
    try:
        metrics = {"archive_dir_path": folder, "archive_file_name": "baseline.tar.gz", "drift_controls": {}}
        configuration = {"configuration": {"problem_type": "regression", "feature_columns": list(frame),
                                           "categorical_columns": categorical,
                                           "drift_v2": {"metrics_configuration": metrics}}}
        start = time.perf_counter()
        DriftMetricsEvaluator().fit(configuration=configuration, data_frame=frame)
        baseline_time = time.perf_counter() - start
        production_config = {"configuration": {"monitoring_run_id": "bench", "drift_v2": {"metrics_configuration": {
            "archive_dir_path": folder, "archive_file_name": "production.tar.gz",
            "baseline_archive_path": os.path.join(folder, "baseline.tar.gz")}}}}
        start = time.perf_counter()
        production = DriftMetricsEvaluator().fit(configuration=production_config, data_frame=shifted)
        production_time = time.perf_counter() - start
        drifted = sorted(c for c, d in production.drift.items() if d.get("intervals"))
        print(f"baseline build {baseline_time:.2f} s, production build {production_time:.2f} s; "
              f"columns with significant intervals: {drifted}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    bench_jensen_shannon()
    bench_overlap_and_variation()
    bench_intervals()
    bench_builds()
