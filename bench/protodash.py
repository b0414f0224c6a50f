"""Prototype selection in C++ against the same greedy method written with NumPy, SciPy and scikit-learn.

The peer standardises the columns the same way, computes the kernel means and the kernel columns with
scikit-learn's `rbf_kernel` (candidates in blocks of 10,000, so that the kernel matrix never needs more than
10,000 x n values) and refits the weights with `scipy.optimize.nnls` on the Cholesky transform of the quadratic
problem. For every size it prints the first call and the best of the warm calls of both sides, their ratio
(peer / project: above 1 means the project is faster), the peak memory each call adds, and checks that both pick
the same prototypes with weights within 1e-8. Last, the time per row of `ProtoDashExplainer.explain` with 10,000
training rows.

Run: .venv/bin/python bench/protodash.py
"""
import os
import time

import numpy as np
import pandas as pd
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from orvanta.metrics.explainability.explainers.protodash.setselection import HeuristicSetSelection
from scipy.linalg import solve_triangular
from scipy.optimize import nnls
from sklearn.metrics.pairwise import rbf_kernel

COLUMNS = 20
WARM_RUNS = 3


def peer_selection(x, y, m, block=10_000):
    """The greedy selection of HeuristicSetSelection with NumPy, SciPy and scikit-learn."""
    varies = y.min(axis=0) != y.max(axis=0)
    mean, sd = y[:, varies].mean(axis=0), y[:, varies].std(axis=0)
    gamma = 1.0 / (2.0 * max(int(varies.sum()), 1))
    xs, ys = (x[:, varies] - mean) / sd, (y[:, varies] - mean) / sd
    n_candidates = len(ys)
    mu = np.concatenate([rbf_kernel(ys[a:a + block], xs, gamma=gamma).mean(axis=1)
                         for a in range(0, n_candidates, block)])
    margin = 1e-10 * mu.max()
    limit = min(m, n_candidates)
    columns = np.empty((n_candidates, limit))
    picked = np.zeros(n_candidates, dtype=bool)
    picks, objective, w = [], [], np.zeros(0)
    gradient = mu.copy()
    while len(picks) < limit:
        masked = np.where(picked, -np.inf, gradient)
        j = int(np.argmax(masked))  # the first maximum: lowest position on ties
        if picked[j] or not masked[j] > margin:
            break
        picked[j] = True
        picks.append(j)
        k = len(picks)
        columns[:, k - 1] = rbf_kernel(ys, ys[j:j + 1], gamma=gamma)[:, 0]
        a, b = columns[picks, :k], mu[picks]
        lower = np.linalg.cholesky(a)
        w, _ = nnls(lower.T, solve_triangular(lower, b, lower=True))
        objective.append(0.5 * w @ a @ w - b @ w)
        gradient = mu - columns[:, :k] @ w
    return w, np.array(picks, dtype=np.int64), np.array(objective)


def current_rss_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measured(call):
    """(seconds, extra peak memory in MB, result) of one call. The process's peak resident size is reset first
    (Linux clear_refs), so the peak is the call's own."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before = current_rss_kb("VmRSS")
    except OSError:
        before = None
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    extra = (current_rss_kb("VmHWM") - before) / 1024 if before is not None else float("nan")
    return seconds, extra, result


def data(n_candidates, n_rows, seed):
    rng = np.random.RandomState(seed)
    centres = rng.normal(scale=3.0, size=(8, COLUMNS))
    y = centres[rng.randint(8, size=n_candidates)] + rng.normal(size=(n_candidates, COLUMNS))
    x = centres[rng.randint(8, size=n_rows)] + rng.normal(size=(n_rows, COLUMNS))
    return x, y


def compare_selection():
    print(f"cores: {os.cpu_count()} (threads available to the project: {len(os.sched_getaffinity(0))}); "
          f"load average {os.getloadavg()[0]:.1f}; {COLUMNS} columns; best of {WARM_RUNS} warm calls")
    print(f"{'N':>7} {'n':>5} {'m':>3} | {'project first':>13} {'warm':>9} {'MB':>6} | {'peer first':>10} "
          f"{'warm':>9} {'MB':>6} | {'ratio':>6} | agree")
    for n_candidates in (1_000, 10_000, 100_000):
        for n_rows in (1, 1_000):
            for m in (5, 20):
                x, y = data(n_candidates, n_rows, seed=n_candidates + n_rows + m)
                ours_first, ours_mb, ours = measured(lambda: HeuristicSetSelection(x, y, m=m, optimizer="osqp"))
                peer_first, peer_mb, peer = measured(lambda: peer_selection(x, y, m))
                ours_warm, peer_warm = [], []
                for _ in range(WARM_RUNS):  # interleaved, so that a change of machine load hits both sides
                    ours_warm.append(measured(lambda: HeuristicSetSelection(x, y, m=m))[0])
                    peer_warm.append(measured(lambda: peer_selection(x, y, m))[0])
                same_picks = np.array_equal(ours[1], peer[1])
                weight_gap = np.max(np.abs(ours[0] - peer[0])) if same_picks else float("inf")
                agree = same_picks and weight_gap < 1e-8
                print(f"{n_candidates:>7} {n_rows:>5} {m:>3} | {ours_first * 1e3:10.1f} ms {min(ours_warm) * 1e3:6.1f} ms "
                      f"{ours_mb:6.1f} | {peer_first * 1e3:7.1f} ms {min(peer_warm) * 1e3:6.1f} ms {peer_mb:6.1f} | "
                      f"{min(peer_warm) / min(ours_warm):6.2f} | {'yes' if agree else 'NO'} "
                      f"(max |dW| {weight_gap:.1e})")
                if not agree:
                    raise SystemExit("the selections differ")


def explain_per_row(n_training=10_000, rows=20):
    rng = np.random.RandomState(7)
    features = [f"x{i}" for i in range(COLUMNS - 1)] + ["colour"]
    training = pd.DataFrame(rng.normal(size=(n_training, COLUMNS - 1)), columns=features[:-1])
    training["colour"] = rng.choice(["red", "green", "blue"], size=n_training)
    training["label"] = np.where(training["x0"] + training["x1"] > 0, "yes", "no")
    frame = training.sample(rows, random_state=1).reset_index(drop=True).drop(columns="label")
    frame["prediction"] = np.where(frame["x0"] + frame["x1"] > 0, "yes", "no")
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, problem_type=ProblemType.BINARY,
        metric_types=[ExplainabilityMetricType.PROTODASH], parameters={"protodash": {"prototype_count": 5}},
        training_data=training, features=features, prediction_column="prediction", label_column="label")
    explainer = ProtoDashExplainer(config)
    start = time.perf_counter()
    result = explainer.explain(frame)
    seconds = time.perf_counter() - start
    failed = sum("error_msg" in entry for entry in result)
    print(f"explain, {n_training} training rows, {COLUMNS} features, {rows} rows row-wise: "
          f"{seconds / rows * 1e3:.1f} ms per row ({failed} failed)")


if __name__ == "__main__":
    compare_selection()
    explain_per_row()
