"""Prototype selection in C++ against the same greedy method written with NumPy, SciPy and scikit-learn.

The peer standardises the columns the same way, computes the kernel means and the kernel columns with
scikit-learn's `rbf_kernel` (candidates in blocks of 10,000, so that the kernel matrix never needs more than
10,000 x n values) and refits the weights with `scipy.optimize.nnls` on the Cholesky transform of the quadratic
problem. For every size it prints the first call (in a fresh process) and the warm calls of both sides, the ratios
ours / peer (above 1: slower), the peak memory the first call adds, and checks that both pick the same prototypes
with weights within 1e-8 (bench/benchlib.py measures and reports). Last, the time per row of
`ProtoDashExplainer.explain` with 10,000 training rows.

Run: cd bench && ../.venv/bin/python protodash.py
"""
import os

import benchlib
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


def data(n_candidates, n_rows, seed):
    rng = np.random.RandomState(seed)
    centres = rng.normal(scale=3.0, size=(8, COLUMNS))
    y = centres[rng.randint(8, size=n_candidates)] + rng.normal(size=(n_candidates, COLUMNS))
    x = centres[rng.randint(8, size=n_rows)] + rng.normal(size=(n_rows, COLUMNS))
    return x, y


def selection(side, n_candidates, n_rows, m):
    x, y = data(n_candidates, n_rows, seed=n_candidates + n_rows + m)
    if side == "ours":
        return lambda: HeuristicSetSelection(x, y, m=m, optimizer="osqp")
    return lambda: peer_selection(x, y, m)


def same_selection(ours, peer):
    """Largest weight difference when both pick the same prototypes in the same order, else infinite."""
    if not np.array_equal(ours[1], peer[1]):
        return float("inf")
    return float(np.max(np.abs(ours[0] - peer[0]), initial=0.0))


def compare_selection():
    benchlib.header(f"prototype selection: cores {os.cpu_count()} (threads available to ours: "
                    f"{len(os.sched_getaffinity(0))}); load average {os.getloadavg()[0]:.1f}; {COLUMNS} columns",
                    case_width=22, memory=True)
    for n_candidates in (1_000, 10_000, 100_000):
        for n_rows in (1, 1_000):
            for m in (5, 20):
                benchlib.measure(f"N={n_candidates} n={n_rows} m={m}", selection, ["ours", "numpy+scipy"],
                                 {"n_candidates": n_candidates, "n_rows": n_rows, "m": m}, check=same_selection,
                                 tolerance=1e-8)


def explain_case(side, n_training=10_000, rows=20):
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

    def call():
        result = ProtoDashExplainer(config).explain(frame)
        return sum("error_msg" in entry for entry in result)
    return call


def explain_per_row():
    benchlib.header(f"ProtoDashExplainer.explain, 10000 training rows, {COLUMNS} features, 20 rows row-wise "
                    "(no peer)", case_width=22)
    benchlib.measure("explain", explain_case, ["ours"],
                     note=lambda m: f"{m.warm_median('ours') / 20 * 1e3:.1f} ms per row (warm median); "
                                    f"{m.value['ours']} rows failed")


def main():
    compare_selection()
    explain_per_row()


if __name__ == "__main__":
    benchlib.run(main)
