"""Fairness kernels against fairlearn on the same in-memory arrays, and the subset scan on local Spark.

Run with `make bench` (fairlearn is installed in a benchmark environment of its own, never in the test one).
Prints rows per second, the speed ratio (fairlearn time / ours) and the largest difference between the results.
"""
import os
import sys
import time

import numpy as np
from fairloom.fairness.metrics import _kernels

SIZES = (10**5, 10**6, 10**7)
GROUPS = (2, 8)


def best_time(function, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def make_arrays(rows, groups, seed=0):
    rng = np.random.default_rng(seed)
    group = rng.integers(0, groups, rows).astype(np.int64)
    # Selection and error rates that differ by group, so that the measures are not trivially equal.
    bias = 0.3 + 0.4 * group / max(groups - 1, 1)
    y_true = (rng.random(rows) < 0.5).astype(np.float64)
    y_pred = (rng.random(rows) < bias).astype(np.float64)
    return group, y_true, y_pred


def ours_parity(group, y_pred, groups):
    totals, favourable = _kernels.group_rates(group, y_pred, groups)
    rates = favourable / totals
    return float(rates.max() - rates.min())


def ours_rates_by_group(group, y_true, y_pred, groups):
    c = _kernels.group_confusion(group, y_true, y_pred, groups)  # tp, fp, tn, fn
    tp, fp, tn, fn = c[:, 0], c[:, 1], c[:, 2], c[:, 3]
    return np.column_stack([fp / (fp + tn), fn / (fn + tp), (tp + fp) / c.sum(axis=1)])


def bench_kernels():
    from fairlearn.metrics import (
        MetricFrame,
        demographic_parity_difference,
        false_negative_rate,
        false_positive_rate,
        selection_rate,
    )

    print(f"{'measure':<22}{'rows':>10}{'groups':>7}{'ours rows/s':>14}{'fairlearn rows/s':>18}{'ratio':>8}"
          f"{'max |diff|':>12}")
    for rows in SIZES:
        repeats = 5 if rows <= 10**6 else 2
        for groups in GROUPS:
            group, y_true, y_pred = make_arrays(rows, groups)
            t_ours, ours = best_time(lambda: ours_parity(group, y_pred, groups), repeats)
            t_peer, peer = best_time(
                lambda: demographic_parity_difference(y_true, y_pred, sensitive_features=group), repeats)
            print(f"{'demographic parity':<22}{rows:>10}{groups:>7}{rows / t_ours:>14.3g}{rows / t_peer:>18.3g}"
                  f"{t_peer / t_ours:>8.1f}{abs(ours - peer):>12.2g}")

            t_ours, ours = best_time(lambda: ours_rates_by_group(group, y_true, y_pred, groups), repeats)

            def peer_frame():
                frame = MetricFrame(metrics={"fpr": false_positive_rate, "fnr": false_negative_rate,
                                             "selection": selection_rate},
                                    y_true=y_true, y_pred=y_pred, sensitive_features=group)
                return frame.by_group[["fpr", "fnr", "selection"]].to_numpy()

            t_peer, peer = best_time(peer_frame, max(1, repeats // 2))
            print(f"{'rates by group':<22}{rows:>10}{groups:>7}{rows / t_ours:>14.3g}{rows / t_peer:>18.3g}"
                  f"{t_peer / t_ours:>8.1f}{np.max(np.abs(ours - peer)):>12.2g}")


def bench_scan():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import pandas as pd
    from fairloom.fairness.metrics.mdscan.mdss.MDSS import MDSS
    from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli import Bernoulli
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[4]").appName("fairness-bench").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "8").config("spark.driver.memory", "4g")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    rows = 10**6
    print(f"\n{'subset scan':<22}{'rows':>10}{'dims':>7}{'cells':>8}{'scan s':>9}{'rows/s':>10}"
          f"{'search only s':>15}  subset found")
    rng = np.random.default_rng(1)
    for dims in (4, 5, 6):
        columns = {f"d{i}": rng.integers(0, 5, rows) for i in range(dims)}
        planted = (columns["d0"] == 1) & (columns["d1"] >= 3)
        outcome = (rng.random(rows) < np.where(planted, 0.45, 0.3)).astype(np.int64)
        frame = pd.DataFrame({k: v.astype(str) for k, v in columns.items()})
        frame["y"] = outcome
        frame["p"] = 0.3
        sdf = spark.createDataFrame(frame).cache()
        sdf.count()
        scanner = MDSS(Bernoulli(direction="positive"))
        start = time.perf_counter()
        subset, _ = scanner.scan(data=sdf, outcomes_column="y", expectations_column="p", penalty=1.0, num_iters=5)
        elapsed = time.perf_counter() - start
        cells = sdf.groupBy(*columns).count().count()
        # The C++ search alone, on the cells the scan compressed to.
        agg = frame.groupby(list(columns)).agg(n=("y", "size"), o=("y", "sum")).reset_index()
        codes = np.column_stack([agg[c].astype(int).to_numpy() for c in columns]).astype(np.int32)
        t_search, _ = best_time(lambda: _kernels.subset_scan(
            codes, np.full(dims, 5, dtype=np.int32), agg["n"].to_numpy(float), agg["o"].to_numpy(float),
            np.full(len(agg), 0.3), "Bernoulli", True, 0.2, 1.0, 5, 0), 3)
        print(f"{'MDSS Bernoulli':<22}{rows:>10}{dims:>7}{cells:>8}{elapsed:>9.2f}{rows / elapsed:>10.3g}"
              f"{t_search:>15.4f}  {subset}")
        sdf.unpersist()
    spark.stop()


if __name__ == "__main__":
    bench_kernels()
    bench_scan()
