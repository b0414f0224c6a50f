"""Own time of the contrastive searches against NumPy / pandas versions of the same searches written here.

1. The contrastive search engine per row (mode "both"), d = 5, 20, 60 features, none or half of them categorical,
   over a cheap vectorised model, against a NumPy version of the same search (same seed). Own time is the time
   outside the model; model calls per row are printed.
2. The single-feature counterfactual search per row against a pandas version that builds the same frames and makes
   the same callback calls; own time is the time outside the callback.
3. End to end: the contrastive explainer over a scikit-learn LogisticRegression callback (no peer), and the
   callback's share of the time.

Why the NumPy search can end elsewhere (d = 5, numeric only): neither a fault of the engine nor a tie. The engine's
kernels take the C library's `log` and add in index order; NumPy's `log` ufunc (its own SIMD code where the
processor has AVX-512) and `np.linalg.norm` (a BLAS dot product) round some values 1 ulp apart from those. The
zeroth-order gradient divides loss differences of order 100 by mu = 1/d, and the shrinkage, the projection and the
acceptance tests branch on the result, so a 1-ulp difference in the first gradient grows tenfold every few
iterations and ends as differences of 1e-5 in the pertinent negative: rounding, amplified, not a different rule.
Hence the comparison: where the NumPy search's results differ from the engine's beyond 1e-9, the same search runs
again (untimed) with the engine's rounding (`math.log`, sums in index order), and that run must agree within 1e-9;
the largest difference to the NumPy run is reported beside it.

Ratios are ours / peer (above 1: slower), per benchlib. Run: cd bench && ../.venv/bin/python contrastive.py
"""
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import math  # noqa: E402

import benchlib  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType  # noqa: E402
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig  # noqa: E402
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import (  # noqa: E402
    ContrastiveTabularExplainer,
    PertinentfoilModel,
    Transaction,
)
from orvanta.metrics.explainability.explainers.contrastive.onefieldflip import SingleFeatureCf  # noqa: E402
from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import Pertinentfoil  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

CATEGORIES = ["k0", "k1", "k2", "k3", "k4"]
COUNTS = [40, 25, 15, 12, 8]


# --- the NumPy version of the search ------------------------------------------------------------------------------

class NumpySearch:
    """The contrastive search written with NumPy, with the same rules as the engine."""

    def __init__(self, model, base_value, categorical_counts, sd, lb, ub, d, max_iter=50, init_const=100, kappa=1.0,
                 beta=0.1, q=50, lr=0.01, engine_rounding=False):
        """engine_rounding: the C library's log and sums in index order, as the engine's kernels round (slower;
        for the comparison only)."""
        self.engine_rounding = engine_rounding
        self.model, self.d, self.max_iter, self.const, self.kappa = model, d, max_iter, init_const, kappa
        self.beta, self.q, self.lr, self.mu, self.lb, self.ub = beta, q, lr, 1 / d, lb, ub
        self.cat_columns = list(categorical_counts)
        self.num_columns = [i for i in range(d) if i not in categorical_counts]
        self.lookup = {}
        self.sd = np.array(sd, dtype=float)
        for c, counts in categorical_counts.items():
            top = max(counts.values())
            self.lookup[c] = {k: abs(v - top) / (top - 1.0) for k, v in counts.items()}
            n = np.array(list(counts.values()), float)
            r = np.array([self.lookup[c][k] for k in counts])
            avg = (n * r).sum() / n.sum()
            self.sd[c] = np.sqrt((n * np.abs(r - avg)).sum() / n.sum())
        self.base = self.code(np.array(base_value, dtype=object)).reshape(1, d)
        self.rs = np.random.RandomState(5)
        self.own = {}

    def code(self, row):
        out = np.array(row, dtype=object).ravel()
        for c in self.cat_columns:
            out[c] = self.lookup[c][out[c]]
        return out.astype(float)

    def decode(self, point):
        point = np.asarray(point, float).ravel()
        out = [None] * len(point)
        for c in self.cat_columns:
            keys = list(self.lookup[c])
            codes = np.array(list(self.lookup[c].values()))
            k = int(np.argmin(np.abs(codes - point[c])))
            own = self.own.get(c)
            out[c] = own if own in self.lookup[c] and self.lookup[c][own] == codes[k] else keys[k]
        for c in self.num_columns:
            out[c] = point[c]
        return out

    def predict(self, points):
        return self.model.predict(np.array([self.decode(p) for p in points], dtype=object))[0]

    def log(self, values):
        return np.array([math.log(v) for v in values]) if self.engine_rounding else np.log(values)

    def row_sums(self, values):
        return np.add.accumulate(values, axis=1)[:, -1] if self.engine_rounding else values.sum(axis=1)

    def margin(self, p, target):
        tmp = p.copy()
        tmp[target] = 0
        logs = self.log(np.array([p[target] + 1e-10, tmp.max() + 1e-10]))
        return logs[0] - logs[1]

    def loss(self, x, probs, mode, target, orig):
        tmp = probs.copy()
        tmp[:, target] = 0
        margin = self.log(probs[:, target] + 1e-10) - self.log(tmp.max(axis=1) + 1e-10)
        if mode == "pp":
            margin = -margin
        ref = self.base if mode == "pp" else orig
        return self.const * np.maximum(margin, -self.kappa) + self.row_sums((np.asarray(x).reshape(len(probs), -1) - ref) ** 2)

    def gradient(self, x, mode, target, orig):
        u = []
        for _ in range(self.q):
            v = self.rs.normal(0, 10, self.d)
            u.append(v / (np.sqrt(np.add.accumulate(v * v)[-1]) if self.engine_rounding else np.linalg.norm(v)))
        u = np.array(u)
        points = np.vstack([x, x + self.mu * u])
        probs = self.predict(points)
        f = self.loss(points[1:], probs[1:], mode, target, orig)
        f0 = self.loss(x, probs[:1], mode, target, orig)[0]
        return ((u * (f - f0)[:, None]) / self.mu).sum(axis=0) * self.d / self.q

    def shrink(self, v):
        return np.where(v > self.beta, v - self.beta, np.where(v < -self.beta, v + self.beta, 0.0))

    def norm(self, v):
        if self.engine_rounding:
            return np.sqrt(np.add.accumulate((v * v).ravel())[-1]) + self.beta * np.abs(v).max()
        return np.linalg.norm(v) + self.beta * np.abs(v).max()

    def project(self, x, delta, mode):
        b = self.base
        if mode == "pp":
            low = x <= b
            delta = np.where(low & (delta > b), b, delta)
            delta = np.where(low & (delta < x), x, delta)
            high = x > b
            delta = np.where(high & (delta < b), b, delta)
            return np.where(high & (delta > x), x, delta)
        low = x <= b
        delta = np.where(low & (delta > 0), 0.0, delta)
        delta = np.where(low & (delta < self.lb - x), self.lb - x, delta)
        high = x > b
        delta = np.where(high & (delta < 0), 0.0, delta)
        return np.where(high & (delta > self.ub - x), self.ub - x, delta)

    def importance(self, x, ref):
        dev = np.abs(np.asarray(x, float) - ref).ravel()
        out = np.zeros_like(dev)
        np.divide(dev, self.sd, out=out, where=self.sd != 0)
        return out

    def explain(self, row):
        row = np.array(row, dtype=object).reshape(1, self.d)
        self.own = {c: row[0, c] for c in self.cat_columns}
        target = int(np.argmax(self.model.predict(row)[0][0]))
        x = self.code(row).reshape(1, self.d)
        result = {}
        result.update(self.pp(x, target))
        result.update(self.pn(x, target))
        return result

    def pp(self, x, target):
        delta, y = self.base.copy(), self.base.copy()
        best, best_norm, others = x, self.norm(x - self.base), []
        for i in range(self.max_iter):
            old = delta
            step = self.lr * (1 - i / self.max_iter) ** 0.5
            g = self.gradient(y, "pp", target, x)
            delta = self.project(x, self.base + self.shrink(y - step * g - self.base), "pp")
            y = self.project(x, delta + i / (i + 3) * (delta - old), "pp")
            p = self.predict(delta)[0]
            cls = int(np.argmax(p))
            if cls != target:
                others.append((delta, cls, float(p.max())))
            if self.margin(p, target) >= self.kappa:
                n = self.norm(delta - self.base)
                if n < best_norm:
                    best, best_norm = delta, n
        out = {"pp": self.decode(best), "pp-feature-importance": self.importance(best, x)}
        if others:
            point, cls, prob = min(others, key=lambda o: self.row_sums((o[0] - best).reshape(1, -1) ** 2)[0])
            out.update({"closest-point-to-pp-with-different-class": self.decode(point), "different-class": cls,
                        "feature-imp-closest-point": self.importance(point, x), "different-class-probability": prob})
        return out

    def pn(self, x, target):
        delta, y = np.zeros((1, self.d)), np.zeros((1, self.d))
        best, best_norm, out = None, np.inf, {"pn": None}
        for i in range(self.max_iter):
            old = delta
            step = self.lr * (1 - i / self.max_iter) ** 0.5
            g = self.gradient(y + x, "pn", target, x)
            delta = self.project(x, self.shrink(y - step * g), "pn")
            y = self.project(x, delta + i / (i + 3) * (delta - old), "pn")
            p = self.predict(x + delta)[0]
            if -self.margin(p, target) >= self.kappa:
                n = self.norm(delta)
                if n < best_norm:
                    best, best_norm = x + delta, n
                    out = {"pn": None, "pn-class": int(np.argmax(p)), "pn-probability": float(p.max())}
        if best is not None:
            out["pn"] = self.decode(best)
            out["pn-feature-importance"] = self.importance(best, x)
        return out


class TimedModel:
    """A cheap vectorised softmax over numeric features and per-category weights; keeps the time spent in it."""

    def __init__(self, d, categorical, rng):
        self.w = rng.normal(size=(d, 3))
        self.categorical = categorical
        self.cat_weight = {c: dict(zip(CATEGORIES, rng.normal(size=(len(CATEGORIES), 3)))) for c in categorical}
        self.numeric = [i for i in range(d) if i not in categorical]
        self.spent = 0.0
        self.calls = 0

    def predict(self, rows):
        start = time.perf_counter()
        rows = np.asarray(rows, dtype=object)
        z = rows[:, self.numeric].astype(float) @ self.w[self.numeric]
        for c in self.categorical:
            z = z + np.array([self.cat_weight[c][v] for v in rows[:, c]])
        e = np.exp(z - z.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        self.spent += time.perf_counter() - start
        self.calls += 1
        return p, p.argmax(axis=1)


def result_gap(ours, peer):
    """Largest difference between two lists of search results (a key missing on one side counts as None)."""
    gap = 0.0
    for a, b in zip(ours, peer):
        keys = set(a) | set(b)
        gap = max(gap, benchlib.largest_difference({k: a.get(k) for k in keys}, {k: b.get(k) for k in keys}))
    return gap if len(ours) == len(peer) else math.inf


def engine_data(d, share):
    rng = np.random.RandomState(d + int(share * 10))
    categorical = list(range(0, int(d * share)))
    counts = {c: dict(zip(CATEGORIES, COUNTS)) for c in categorical}
    base = [CATEGORIES[0] if i in counts else 0.0 for i in range(d)]
    sd, lb, ub = np.ones(d), np.full((1, d), -3.0), np.full((1, d), 3.0)
    rows = [np.array([CATEGORIES[rng.randint(5)] if i in counts else rng.normal() for i in range(d)], dtype=object)
            for _ in range(2)]
    return categorical, counts, base, sd, lb, ub, rows


def engine(side, d, share, engine_rounding=False):
    """Both searches of two rows, an engine built per row; own time outside the model."""
    categorical, counts, base, sd, lb, ub, rows = engine_data(d, share)

    def call():
        results, outside, calls = [], 0.0, 0
        for row in rows:
            model = TimedModel(d, categorical, np.random.RandomState(1))
            if side == "ours":
                results.append(Pertinentfoil(model=model, base_value=base, categorical_counts=counts, sd=sd, lb=lb,
                                             ub=ub, data_size=d, debug=False).explain(row, "both"))
            else:
                results.append(NumpySearch(model, base, counts, sd, lb, ub, d,
                                           engine_rounding=engine_rounding).explain(row))
            outside += model.spent
            calls += model.calls
        return benchlib.Own({"results": results, "model_calls": calls}, outside)
    return call


def engine_section():
    benchlib.header("1. contrastive search (mode both), 2 rows per call, own time outside the model", case_width=28)
    for d in (5, 20, 60):
        for share in (0.0, 0.5):
            notes = []

            def check(ours, peer, d=d, share=share, notes=notes):
                if ours["model_calls"] != peer["model_calls"]:
                    return math.inf
                gap = result_gap(ours["results"], peer["results"])
                if gap <= 1e-9:
                    return gap
                _, rounded = benchlib.timed(engine("numpy", d, share, engine_rounding=True))
                strict = result_gap(ours["results"], rounded["results"])
                notes.append(f"the NumPy search ends up to {gap:.1e} away (NumPy's SIMD log and BLAS norm round 1 ulp "
                             f"apart, amplified: see the notes); run again with the engine's rounding (math.log, sums "
                             f"in index order) it agrees within {strict:.1e}, the check shown")
                return strict

            benchlib.measure(f"d={d} categorical {share:.1f}", engine, ["ours", "numpy"], {"d": d, "share": share},
                             check=check, note=lambda m, d=d, notes=notes: "; ".join(notes + [
                                 f"model calls per row {m.value['ours']['model_calls'] / 2:.0f}; NumPy's normal "
                                 f"draws alone (both sides make them) {normal_draws(d) * 1e3:.1f} ms per row"]))


def normal_draws(d):
    """Seconds of the 100 draws of 50 directions that one row's searches make."""
    rs = np.random.RandomState(5)
    start = time.perf_counter()
    for _ in range(100):
        rs.normal(0, 10, (50, d))
    return time.perf_counter() - start


# --- single-feature search ----------------------------------------------------------------------------------------

def sf_config(d):
    features = [f"f{i}" for i in range(d)]
    categorical = features[: d // 2]
    stats = {"base_values": {i: (CATEGORIES[0] if i < d // 2 else 0.0) for i in range(d)},
             "stds": {i: 1.0 for i in range(d)}, "mins": {i: -3.0 for i in range(d)}, "maxs": {i: 3.0 for i in range(d)},
             "categorical_counts": {i: dict(zip(CATEGORIES, COUNTS)) for i in range(d // 2)}}
    return ExplainConfig(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE],
                         problem_type=ProblemType.BINARY, parameters={}, training_stats=stats, features=features,
                         categorical_features=categorical, numeric_features=features[d // 2:],
                         prediction_column="prediction", probability_column="probability")


def threshold_callback(d, spent):
    last = f"f{d - 1}"

    def callback(frame):
        start = time.perf_counter()
        p = 1 / (1 + np.exp(-4 * (frame[last].to_numpy(float) - 1.37)))
        out = np.where(p > 0.5, "hi", "lo"), np.column_stack([1 - p, p])
        spent[0] += time.perf_counter() - start
        return out
    return callback


def pandas_single_feature(cfg, counts, row, callback, lb, ub):
    """The same search with pandas frames: one batch (unchanged row first), then the refinement levels."""
    features = cfg.features
    frames = [pd.DataFrame([row], columns=features)]
    tried = []
    grids = {}
    for p, f in enumerate(features):
        if f in cfg.categorical_features:
            cats = [k for k in counts[p] if k != row[p]]
            frame = pd.DataFrame([row] * len(cats), columns=features)
            frame[f] = cats
            tried += [(p, c) for c in cats]
        else:
            grid = np.unique(np.round(np.linspace(lb[p], ub[p], 10), 3))
            grids[p] = grid
            order = [g for g in grid[np.argsort(np.abs(grid - row[p]), kind="stable")] if g != row[p]]
            frame = pd.DataFrame([row] * len(order), columns=features)
            frame[f] = order
            tried += [(p, g) for g in order]
        frames.append(frame)
    batch = pd.concat(frames, ignore_index=True).infer_objects()
    labels, probs = callback(batch)
    reference = labels[0]
    hit = next((i for i in range(1, len(labels)) if labels[i] != reference), None)
    if hit is None:
        return {}
    p, value = tried[hit - 1]
    if p not in grids:
        return {"position": p, "value": value}
    values = list(grids[p])
    k = values.index(value)
    r = round(row[p], 3)
    if value < r:
        lo, hi = value, (r if k == len(values) - 1 else min(values[k + 1], r))
    else:
        lo, hi = (r if k == 0 else max(values[k - 1], r)), value
    for depth in range(16):
        grid = np.unique(np.round(np.linspace(lo, hi, 10), 3))
        order = grid[np.argsort(np.abs(grid - row[p]), kind="stable")]
        frame = pd.DataFrame([row] * len(order), columns=features)
        frame[features[p]] = order
        labels, _ = callback(frame)
        i = next((j for j in range(len(order)) if order[j] != row[p] and labels[j] != reference), None)
        if i is None:
            break
        value = order[i]
        values = list(grid)
        k = values.index(value)
        if value < r:
            nlo, nhi = value, (r if k == len(values) - 1 else min(values[k + 1], r))
        else:
            nlo, nhi = (r if k == 0 else max(values[k - 1], r)), value
        if (nlo, nhi) == (lo, hi) or abs(nhi - nlo) <= 0.001 + 1e-5 * abs(nlo):
            break
        lo, hi = nlo, nhi
    return {"position": p, "value": value}


def single_feature(side, d):
    """The single-feature search of three rows; own time outside the callback."""
    cfg = sf_config(d)
    explainer = ContrastiveTabularExplainer(cfg)
    explainer.initialize()
    stats = explainer.pertinentfoil_stats
    rng = np.random.RandomState(d)
    rows = [[CATEGORIES[rng.randint(5)] for _ in range(d // 2)] + list(np.round(rng.uniform(-1, 0.5, d - d // 2), 2))
            for _ in range(3)]

    def call():
        spent, found, calls = [0.0], [], [0]
        callback = threshold_callback(d, spent)

        def counting(frame):
            calls[0] += 1
            return callback(frame)
        for values in rows:
            if side == "ours":
                row = dict(zip(cfg.features, values), controllable_features=cfg.features)
                view = Transaction(config=cfg, pertinentfoil_stats=stats, data_row=row)
                model = PertinentfoilModel(transaction=view, scoring_fn=counting)
                search = SingleFeatureCf(model=model, base_values=view.base_values,
                                         categorical_counts=view.categorical_counts, standard_devs=view.stds,
                                         lower_bounds=view.lb, upper_bounds=view.ub)
                ours = search.explain(data=np.array(values, dtype=object), prediction="lo",
                                      explanation_features=cfg.features)
                position = ours["feature_importance"].index(1.0) if ours else None
                found.append((position, ours["counterfactual"][position] if ours else None))
            else:
                theirs = pandas_single_feature(cfg, stats["categorical_counts"], list(values), counting,
                                               stats["mins"][0], stats["maxs"][0])
                found.append((theirs.get("position"), theirs.get("value")))
        return benchlib.Own({"found": found, "callback_calls": calls[0]}, spent[0])
    return call


def single_feature_section():
    benchlib.header("2. single-feature search, 3 rows per call, own time outside the callback", case_width=28)
    for d in (6, 20, 60):
        benchlib.measure(f"d={d}", single_feature, ["ours", "pandas"], {"d": d},
                         note=lambda m: f"callback calls per row {m.value['ours']['callback_calls'] / 3:.0f} vs "
                                        f"{m.value['pandas']['callback_calls'] / 3:.0f}")


# --- end to end ---------------------------------------------------------------------------------------------------

def end_to_end(side):
    """The contrastive explainer over 20 rows and a LogisticRegression callback, as a host calls it."""
    rng = np.random.RandomState(0)
    d = 8
    features = [f"f{i}" for i in range(d)]
    x = rng.normal(size=(2000, d))
    y = (x[:, 0] + 0.5 * x[:, 1] - 0.25 * x[:, 2] > 0).astype(int)
    lr = LogisticRegression().fit(x, y)
    stats = {"base_values": {i: 0.0 for i in range(d)}, "stds": {i: float(x[:, i].std()) for i in range(d)},
             "mins": {i: float(x[:, i].min()) for i in range(d)}, "maxs": {i: float(x[:, i].max()) for i in range(d)},
             "categorical_counts": {}}
    cfg = ExplainConfig(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE],
                        problem_type=ProblemType.BINARY, parameters={}, training_stats=stats, features=features,
                        categorical_features=[], numeric_features=features, prediction_column="prediction",
                        probability_column="probability")
    data = pd.DataFrame(rng.normal(size=(20, d)), columns=features)
    data["prediction"] = lr.predict(data[features].to_numpy())
    data["probability"] = list(lr.predict_proba(data[features].to_numpy()))

    def call():
        spent = [0.0]

        def callback(frame):
            start = time.perf_counter()
            probabilities = lr.predict_proba(frame.to_numpy(float))
            out = lr.classes_[probabilities.argmax(axis=1)], probabilities
            spent[0] += time.perf_counter() - start
            return out
        start = time.perf_counter()
        result = ContrastiveTabularExplainer(cfg).explain(data=data, scoring_fn=callback)
        return {"errors": sum("error" in r for r in result), "share": spent[0] / (time.perf_counter() - start)}
    return call


def end_to_end_section():
    benchlib.header("3. end to end: 20 rows, d=8, LogisticRegression callback (no peer)", case_width=28)
    benchlib.measure("explain", end_to_end, ["ours"],
                     note=lambda m: f"{20 / m.warm_median('ours'):.1f} rows/s (warm median); callback share "
                                    f"{m.value['ours']['share']:.1%}; error entries {m.value['ours']['errors']}")


def main():
    engine_section()
    single_feature_section()
    end_to_end_section()


if __name__ == "__main__":
    benchlib.run(main)
