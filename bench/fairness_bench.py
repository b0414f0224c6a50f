"""The fairness group as users run it, against Fairlearn on the same rows; then the subset scan on local Spark.

Product path: `MetricManager.evaluate` with statistical parity difference, smoothed empirical differential fairness
and four group performance measures, on a pandas frame and on a Spark frame read from parquet. Peer: one Fairlearn
`MetricFrame` per protected attribute (it factorises the raw group columns itself, as ours does), starting from the
same pandas frame and computing each value once. Every value is compared.

Run with `make bench` (Fairlearn lives in a benchmark environment of its own). `--large` adds 5e6 rows, which takes
several minutes on a shared machine (Fairlearn alone needs about 90 s per call there); `--no-scan` leaves out the subset
scan.
Prints the first call (in a fresh process, with its Spark session started before it) and the warm calls (minimum
and median), the ratios ours / Fairlearn (above 1: slower), the largest difference between the values, Spark jobs
per evaluation, round trips through Spark's gateway per evaluation (each costs a fraction of a millisecond on the
driver) and the peak resident memory of the driver (Python) and of the JVM; bench/benchlib.py measures,
compares and reports. `--jobs` lists each job of an evaluation (the action that started it): the counting
plug-ins share one aggregation.
The subset scan is timed against the same scan with its cells collected as rows and coded in Python; results and
coded cells are compared, and the coding step and the C++ search are timed on their own.
"""
import logging
import math
import os
import resource
import shutil
import sys
import tempfile
import threading
import time

import benchlib
import numpy as np
import pandas as pd

# The library logs every step at INFO; a benchmark shows only warnings and errors, as a quiet production set-up would.
_quiet = logging.StreamHandler()
_quiet.setLevel(logging.WARNING)
logging.basicConfig(handlers=[_quiet], format="%(message)s")

SIZES = (10**5, 10**6)
LARGE = 5 * 10**6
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
    """Each value once, with the least Fairlearn work: one MetricFrame per protected attribute for the parity and the
    four performance measures, one per attribute set for the smoothed differential."""
    from fairlearn.metrics import MetricFrame, count, false_positive_rate, selection_rate, true_positive_rate

    # Float outcomes: the fastest input Fairlearn takes (int8 arrays take it several times longer).
    y_true = (frame["label"] == "good").to_numpy(np.float64)
    y_pred = (frame["prediction"] == "good").to_numpy(np.float64)
    values = {}
    for attribute in PROTECTED:
        feature = attribute["feature"]
        reference = frame[feature].isin(attribute["reference_group"]).to_numpy()
        side = np.where(reference, "reference", "monitored")
        # "base": the favourable rate of the label column (the configured outcome), for the parity difference. The
        # false negative rate is 1 - TPR: no second confusion matrix per group.
        groups = MetricFrame(metrics={"base": lambda t, p: float(np.mean(t)), "fpr": false_positive_rate,
                                      "tpr": true_positive_rate, "error": lambda t, p: float(np.mean(t != p))},
                             y_true=y_true, y_pred=y_pred, sensitive_features=side).by_group
        u, p = groups.loc["monitored"], groups.loc["reference"]
        values[("spd", feature)] = u["base"] - p["base"]
        values[("false_negative_rate_difference", feature)] = (1.0 - u["tpr"]) - (1.0 - p["tpr"])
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


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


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


class RoundTrips:
    """Commands that one call sends to Spark's JVM from this thread, each a round trip through the gateway (the
    gateway's finalizer thread, which releases dropped handles whenever it runs, is left out: the count repeats)."""

    def __call__(self, function):
        from py4j.java_gateway import GatewayClient

        real, caller, sent = GatewayClient.send_command, threading.get_ident(), [0]

        def counting(client, *args, **kwargs):
            if threading.get_ident() == caller:
                sent[0] += 1
            return real(client, *args, **kwargs)

        GatewayClient.send_command = counting
        try:
            function()
        finally:
            GatewayClient.send_command = real
        return sent[0]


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


def product(side, rows, path):
    """side: "pandas" or "spark parquet" (ours, through MetricManager.evaluate) or "fairlearn"."""
    frame = make_frame(rows)
    if side == "fairlearn":
        import fairlearn.metrics  # noqa: F401  (the peer's entry point, imported before the call as ours is)

        return lambda: fairlearn_values(frame)
    from orvanta.core.measurehub import MetricManager

    spark = local_spark()
    manager, config = MetricManager(), configuration()
    source = (lambda: frame) if side == "pandas" else (lambda: spark.read.parquet(path))
    return lambda: ours_values(manager.evaluate(spark, config, source()))


def bench_product(spark, sizes):
    from orvanta.core.measurehub import MetricManager

    manager = MetricManager()
    config = configuration()
    jobs = JobCounter(spark)
    trips = RoundTrips()
    folder = tempfile.mkdtemp(prefix="fairness-bench-")
    benchlib.header("fairness group (MetricManager.evaluate on a pandas frame and on a Spark frame read from parquet) "
                    "against Fairlearn on the pandas frame", case_width=14, side_width=15)
    try:
        for rows in sizes:
            frame = make_frame(rows)
            path = os.path.join(folder, f"rows{rows}.parquet")
            spark.createDataFrame(frame).write.parquet(path)
            benchlib.measure(f"{rows} rows", product, ["pandas", "spark parquet", "fairlearn"],
                             {"rows": rows, "path": path}, ours=2)
            inputs = (("pandas", lambda: frame), ("spark parquet", lambda: spark.read.parquet(path)))
            for name, source in inputs:
                count = jobs(lambda: manager.evaluate(spark, config, source()))
                sent = trips(lambda: manager.evaluate(spark, config, source()))
                print(f"  {name}: {count} Spark jobs and {sent} gateway round trips per evaluation")
                if LIST_JOBS:
                    print("\n".join(jobs.describe()))
            driver, jvm = peak_memory_mb(spark)
            print(f"  peak resident memory so far: driver {driver:.0f} MB, JVM {jvm:.0f} MB")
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


SCAN_ROWS = 10**6
_scan_frames = {}


def scan_frame(spark, dims):
    """The scan's rows (a planted subset with a higher outcome rate) as pandas and as a cached Spark frame."""
    if dims not in _scan_frames:
        rng = np.random.default_rng(dims)
        columns = {f"d{i}": rng.integers(0, 5, SCAN_ROWS) for i in range(dims)}
        planted = (columns["d0"] == 1) & (columns["d1"] >= 3)
        outcome = (rng.random(SCAN_ROWS) < np.where(planted, 0.45, 0.3)).astype(np.int64)
        frame = pd.DataFrame({k: v.astype(str) for k, v in columns.items()})
        frame["y"] = outcome
        frame["p"] = 0.3
        sdf = spark.createDataFrame(frame).cache()
        sdf.count()
        _scan_frames[dims] = frame, sdf
    return _scan_frames[dims]


def scan_module():
    import importlib

    return importlib.import_module("fairloom.fairness.metrics.mdscan.mdss.MDSS")


def subset_scan(side, dims):
    """side: "arrow" (the scan as it is) or "rows" (the same scan with the cells collected as rows and coded in
    Python, as before)."""
    from fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli import Bernoulli

    module = scan_module()
    scanner = module.MDSS(Bernoulli(direction="positive"))
    _, sdf = scan_frame(local_spark(), dims)

    def scan():
        return scanner.scan(data=sdf, outcomes_column="y", expectations_column="p", penalty=1.0, num_iters=5)
    if side == "arrow":
        return scan

    def as_rows():
        arrow_codable = module._arrow_codable
        module._arrow_codable = lambda dtype: False
        try:
            return scan()
        finally:
            module._arrow_codable = arrow_codable
    return as_rows


def same_scan(ours, peer):
    (subset, score), (r_subset, r_score) = ours, peer
    return subset == r_subset and math.isclose(score, r_score, rel_tol=1e-12)


def bench_scan(spark):
    from fairloom.fairness.metrics import _kernels

    module = scan_module()
    benchlib.header(f"subset scan, MDSS Bernoulli, {SCAN_ROWS} rows; peer: the same scan with the cells collected as "
                    "rows and coded in Python", case_width=14)
    for dims in (4, 5, 6):
        measured = benchlib.measure(f"{dims} dims", subset_scan, ["arrow", "rows"], {"dims": dims}, check=same_scan)
        frame, sdf = scan_frame(spark, dims)
        columns = [f"d{i}" for i in range(dims)]
        cells = module._cells(sdf, columns, "y", "p", "Bernoulli")
        t_code, values, table = scan_cells_coded(module, cells, dims, True)
        t_rows, r_values, r_table = scan_cells_coded(module, cells, dims, False)
        if not (values == r_values and np.array_equal(table, r_table)):
            benchlib.fail(f"subset scan, {dims} dims: the cells coded from Arrow differ from those coded from rows")
        # The C++ search alone, on the cells the scan compressed to.
        agg = frame.groupby(columns).agg(n=("y", "size"), o=("y", "sum")).reset_index()
        codes = np.column_stack([agg[c].astype(int).to_numpy() for c in columns]).astype(np.int32)
        t_search = min(timed(lambda: _kernels.subset_scan(
            codes, np.full(dims, 5, dtype=np.int32), agg["n"].to_numpy(float), agg["o"].to_numpy(float),
            np.full(len(agg), 0.3), "Bernoulli", True, 0.2, 1.0, 5, 0))[0] for _ in range(benchlib.WARM_RUNS))
        print(f"  {len(table)} cells; coding alone {benchlib.seconds_text(t_code)} (from rows "
              f"{benchlib.seconds_text(t_rows)}); C++ search alone {benchlib.seconds_text(t_search)} (best of "
              f"{benchlib.WARM_RUNS}); subset found {measured.value['arrow'][0]}")
        sdf.unpersist()
        del _scan_frames[dims]


def main():
    spark = local_spark()
    try:
        bench_product(spark, SIZES + ((LARGE,) if "--large" in sys.argv[1:] else ()))
        if "--no-scan" not in sys.argv[1:]:
            bench_scan(spark)
    finally:
        spark.stop()


if __name__ == "__main__":
    benchlib.run(main)
