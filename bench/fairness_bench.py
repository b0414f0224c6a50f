"""The fairness group as users run it, against Fairlearn on the same rows; then the subset scan on local Spark.

Product path: `MetricManager.evaluate` with statistical parity difference, smoothed empirical differential fairness
and four group performance measures, on a pandas frame and on a Spark frame read from parquet. Peer: one Fairlearn
`MetricFrame` per protected attribute (it factorises the raw group columns itself, as ours does) plus Fairlearn's
`demographic_parity_difference`, starting from the same pandas frame. Every value is compared.

Run with `make bench` (Fairlearn lives in a benchmark environment of its own). `--large` adds 5e6 rows, which takes
several minutes on a shared machine (Fairlearn alone needs about 90 s per call there).
Prints seconds (first call, best warm call), the ratio Fairlearn / ours, Spark jobs per evaluation, the largest
difference between the values, and the peak resident memory of the driver (Python) and of the JVM. `--jobs` lists
each job of an evaluation (the action that started it): the counting plug-ins share one aggregation.
The subset scan (after one warm-up scan of a small frame) is timed against the same scan with its cells collected
as rows and coded in Python; results and coded cells are compared, and the coding step is timed on its own.
"""
import logging
import math
import os
import resource
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd

# The library logs every step at INFO; a benchmark shows only warnings and errors, as a quiet production set-up would.
_quiet = logging.StreamHandler()
_quiet.setLevel(logging.WARNING)
logging.basicConfig(handlers=[_quiet], format="%(message)s")

SIZES = (10**5, 10**6)
LARGE = 5 * 10**6
WARM_REPEATS = 2
# `--jobs` lists every Spark job of one evaluation under its row: the action's call site and the task counts.
LIST_JOBS = "--jobs" in sys.argv[1:]
MEASURES = ("false_negative_rate_difference", "false_positive_rate_difference", "average_odds_difference",
            "error_rate_ratio")
PROTECTED = [
    {"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]},
    {"feature": "race", "reference_group": ["A"], "monitored_group": ["B", "C", "D"]},
]
SED_SETS = (("sex",), ("race",), ("sex", "race"))


def configuration():
    metrics = {
        "statistical_parity_difference": {"features": [["sex"], ["race"]]},
        "smoothed_empirical_differential": {"features": [list(s) for s in SED_SETS]},
        "performance_measures": {m: {"features": [["sex"], ["race"]], "predict_column": "prediction"}
                                 for m in MEASURES},
    }
    return {"configuration": {"problem_type": "binary", "label_column": "label", "fairness": {
        "metrics_configuration": metrics, "protected_attributes": PROTECTED,
        "favourable_label": ["good"], "unfavourable_label": ["bad"]}}}


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    sex = np.where(rng.random(rows) < 0.45, "female", "male")
    race = rng.choice(np.array(["A", "B", "C", "D"]), rows, p=[0.5, 0.2, 0.2, 0.1])
    # Outcome and prediction rates differ by group, so that no measure is trivially zero.
    base = 0.55 - 0.1 * (sex == "female") - 0.05 * (race != "A")
    label = rng.random(rows) < base
    flip = rng.random(rows) < np.where(race == "A", 0.15, 0.25)
    prediction = label ^ flip
    return pd.DataFrame({
        "sex": sex, "race": race, "age": rng.integers(18, 80, rows),
        "label": np.where(label, "good", "bad"), "prediction": np.where(prediction, "good", "bad"),
    })


def ours_values(result):
    fairness = result["metrics_result"]["fairness"]
    values = {}
    for entry in fairness["statistical_parity_difference"]:
        for feature, value in entry.items():
            values[("spd", feature)] = value
    for entry in fairness["smoothed_empirical_differential"]:
        for key, value in entry.items():
            values[("sed", key)] = value
    for measure, by_feature in fairness["performance_measures"].items():
        for feature, value in by_feature.items():
            values[(measure, feature)] = value
    return values


def fairlearn_values(frame):
    from fairlearn.metrics import (
        MetricFrame,
        count,
        demographic_parity_difference,
        false_negative_rate,
        false_positive_rate,
        selection_rate,
        true_positive_rate,
    )

    # Float outcomes: the fastest input Fairlearn takes (int8 arrays take it several times longer).
    y_true = (frame["label"] == "good").to_numpy(np.float64)
    y_pred = (frame["prediction"] == "good").to_numpy(np.float64)
    values = {}
    for attribute in PROTECTED:
        feature = attribute["feature"]
        reference = frame[feature].isin(attribute["reference_group"]).to_numpy()
        side = np.where(reference, "reference", "monitored")
        # Parity of the label column (the configured outcome) between the two sides.
        parity = MetricFrame(metrics={"selection": selection_rate}, y_true=y_true, y_pred=y_true,
                             sensitive_features=side).by_group["selection"]
        values[("spd", feature)] = parity["monitored"] - parity["reference"]
        gap = demographic_parity_difference(y_true, y_true, sensitive_features=side)
        assert math.isclose(gap, abs(values[("spd", feature)]), abs_tol=1e-12)
        errors = MetricFrame(metrics={"fpr": false_positive_rate, "fnr": false_negative_rate,
                                      "tpr": true_positive_rate, "error": lambda t, p: float(np.mean(t != p))},
                             y_true=y_true, y_pred=y_pred, sensitive_features=side).by_group
        u, p = errors.loc["monitored"], errors.loc["reference"]
        values[("false_negative_rate_difference", feature)] = u["fnr"] - p["fnr"]
        values[("false_positive_rate_difference", feature)] = u["fpr"] - p["fpr"]
        values[("average_odds_difference", feature)] = 0.5 * ((u["fpr"] - p["fpr"]) + (u["tpr"] - p["tpr"]))
        values[("error_rate_ratio", feature)] = u["error"] / p["error"]
    for names in SED_SETS:
        groups = MetricFrame(metrics={"n": count, "rate": selection_rate}, y_true=y_true, y_pred=y_true,
                             sensitive_features=frame[list(names)]).by_group.dropna()
        n = groups["n"].to_numpy(float)
        favourable = groups["rate"].to_numpy(float) * n
        fav = np.log((favourable + 1.0) / (n + 2.0))
        unf = np.log((n - favourable + 1.0) / (n + 2.0))
        epsilon = max(fav.max() - fav.min(), unf.max() - unf.min())
        values[("sed", ",".join(names))] = math.exp(-epsilon)
    return values


def largest_difference(ours, peer):
    if set(ours) != set(peer):
        return float("inf")
    return max(abs(ours[k] - peer[k]) for k in ours)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def first_and_warm(function):
    first, result = timed(function)
    warm = min(timed(function)[0] for _ in range(WARM_REPEATS))
    return first, warm, result


class JobCounter:
    """Spark jobs started by one call, counted through the status tracker under a job group of its own."""

    def __init__(self, spark):
        self.context = spark.sparkContext
        self.calls = 0
        self.last = []

    def __call__(self, function):
        self.calls += 1
        group = f"fairness-bench-{self.calls}"
        self.context.setJobGroup(group, group)
        try:
            function()
        finally:
            self.context.setLocalProperty("spark.jobGroup.id", None)
        self.last = sorted(self.context.statusTracker().getJobIdsForGroup(group))
        return len(self.last)

    def describe(self):
        """One line per job of the last call: its stages' call sites (file:line of the action) and task counts."""
        tracker = self.context.statusTracker()
        lines = []
        for job in self.last:
            info = tracker.getJobInfo(job)
            stages = [tracker.getStageInfo(s) for s in (info.stageIds if info else [])]
            # A job that reads a shuffle written by the job before it lists that stage too (skipped, not rerun).
            sites = ", ".join(f"{s.name.rsplit('/', 1)[-1]} ({s.numTasks} tasks)" for s in stages if s)
            lines.append(f"  job {job}: {sites}")
        return lines


def peak_memory_mb(spark):
    driver = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    jvm_pid = spark._jvm.java.lang.ProcessHandle.current().pid()
    jvm = float("nan")
    if jvm_pid != os.getpid():
        with open(f"/proc/{jvm_pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    jvm = int(line.split()[1]) / 1024
    return driver, jvm


def local_spark():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    # 5e6 rows of a pandas frame go to the JVM as Arrow batches: 4 GB of heap is plenty for them.
    spark = (SparkSession.builder.master("local[4]").appName("fairness-bench").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "8").config("spark.driver.memory", "4g")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def bench_product(spark, sizes):
    from orvanta.core.measurehub import MetricManager

    manager = MetricManager()
    config = configuration()
    jobs = JobCounter(spark)
    folder = tempfile.mkdtemp(prefix="fairness-bench-")
    print(f"{'fairness group':<16}{'rows':>9}{'first s':>9}{'warm s':>9}{'fairlearn first':>17}{'fairlearn warm':>16}"
          f"{'ratio first':>13}{'ratio warm':>12}{'jobs':>6}{'max |diff|':>12}{'driver MB':>11}{'JVM MB':>9}")
    try:
        for rows in sizes:
            frame = make_frame(rows)
            p_first, p_warm, peer = first_and_warm(lambda: fairlearn_values(frame))
            path = os.path.join(folder, f"rows{rows}.parquet")
            spark.createDataFrame(frame).write.parquet(path)
            inputs = (("pandas", lambda: frame), ("spark parquet", lambda: spark.read.parquet(path)))
            for name, source in inputs:
                first, warm, result = first_and_warm(lambda: manager.evaluate(spark, config, source()))
                count = jobs(lambda: manager.evaluate(spark, config, source()))
                diff = largest_difference(ours_values(result), peer)
                driver, jvm = peak_memory_mb(spark)
                print(f"{name:<16}{rows:>9}{first:>9.2f}{warm:>9.2f}{p_first:>17.2f}{p_warm:>16.2f}"
                      f"{p_first / first:>13.1f}{p_warm / warm:>12.1f}{count:>6}{diff:>12.2g}{driver:>11.0f}"
                      f"{jvm:>9.0f}")
                if LIST_JOBS:
                    print("\n".join(jobs.describe()))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def scan_cells_coded(module, cells, width, arrow):
    """Collects the scan's cells (as Arrow batches, or as rows like before) and times the coding step alone."""
    import pyarrow as pa

    if arrow:
        table = pa.Table.from_batches(cells._collect_as_arrow())
        seconds, coded = timed(lambda: module._code_arrow(table, cells.schema, width, "Bernoulli"))
    else:
        rows = cells.collect()
        seconds, coded = timed(lambda: module._code_rows(rows, width, "Bernoulli"))
    codes, values, count, observed, expectation = coded
    # Cells come in Spark's order: sort them so that both collections compare.
    table = np.column_stack([codes, count, observed, expectation])
    return seconds, values, table[np.lexsort(table.T[::-1])]


def bench_scan(spark):
    import importlib

    from fairloom.fairness.metrics import _kernels
    from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli import Bernoulli

    scan_module = importlib.import_module("fairloom.fairness.metrics.mdscan.mdss.MDSS")
    scanner = scan_module.MDSS(Bernoulli(direction="positive"))

    def as_rows(scan):
        """The same scan with the cells collected as rows and coded in Python, as before."""
        def run():
            arrow_codable = scan_module._arrow_codable
            scan_module._arrow_codable = lambda dtype: False
            try:
                return scan()
            finally:
                scan_module._arrow_codable = arrow_codable
        return run

    def first_and_warm_pair(scan, peer):
        """First call of each on this frame, then warm calls interleaved, the best of each kept."""
        first, result = timed(scan)
        p_first, p_result = timed(peer)
        warm, p_warm = math.inf, math.inf
        for _ in range(WARM_REPEATS):
            warm = min(warm, timed(scan)[0])
            p_warm = min(p_warm, timed(peer)[0])
        return first, warm, result, p_first, p_warm, p_result

    rows = 10**6
    print("\nsubset scan: first call on each frame (after one warm-up scan of a small frame) and the best warm call;"
          " peer: the same scan with the cells collected as rows and coded in Python; coding: the cells' value coding"
          " alone")
    warm_up = spark.createDataFrame(pd.DataFrame({"a": ["x", "y"] * 50, "y": [0, 1] * 50, "p": 0.5}))

    def warm_up_scan():
        return scanner.scan(data=warm_up, outcomes_column="y", expectations_column="p", penalty=1.0, num_iters=1)

    warm_up_scan()
    as_rows(warm_up_scan)()
    print(f"{'subset scan':<22}{'rows':>10}{'dims':>7}{'cells':>8}{'first s':>9}{'warm s':>9}{'rows first':>11}"
          f"{'rows warm':>10}{'ratio':>7}{'coding s':>10}{'row coding':>11}{'same':>6}{'search s':>10}  subset found")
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

        def scan():
            return scanner.scan(data=sdf, outcomes_column="y", expectations_column="p", penalty=1.0, num_iters=5)

        first, warm, (subset, score), r_first, r_warm, (r_subset, r_score) = first_and_warm_pair(scan, as_rows(scan))
        cells = scan_module._cells(sdf, list(columns), "y", "p", "Bernoulli")
        t_code, values, table = scan_cells_coded(scan_module, cells, dims, True)
        t_rows, r_values, r_table = scan_cells_coded(scan_module, cells, dims, False)
        same = (subset == r_subset and math.isclose(score, r_score, rel_tol=1e-12) and values == r_values
                and np.array_equal(table, r_table))
        # The C++ search alone, on the cells the scan compressed to.
        agg = frame.groupby(list(columns)).agg(n=("y", "size"), o=("y", "sum")).reset_index()
        codes = np.column_stack([agg[c].astype(int).to_numpy() for c in columns]).astype(np.int32)
        t_search = min(timed(lambda: _kernels.subset_scan(
            codes, np.full(dims, 5, dtype=np.int32), agg["n"].to_numpy(float), agg["o"].to_numpy(float),
            np.full(len(agg), 0.3), "Bernoulli", True, 0.2, 1.0, 5, 0))[0] for _ in range(3))
        print(f"{'MDSS Bernoulli':<22}{rows:>10}{dims:>7}{len(table):>8}{first:>9.2f}{warm:>9.2f}{r_first:>11.2f}"
              f"{r_warm:>10.2f}{r_warm / warm:>7.2f}{t_code:>10.4f}{t_rows:>11.4f}{str(same):>6}{t_search:>10.4f}"
              f"  {subset}")
        sdf.unpersist()


if __name__ == "__main__":
    spark = local_spark()
    try:
        bench_product(spark, SIZES + ((LARGE,) if "--large" in sys.argv[1:] else ()))
        bench_scan(spark)
    finally:
        spark.stop()
