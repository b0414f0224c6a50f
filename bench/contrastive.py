"""Own time of the contrastive searches against NumPy / pandas versions of the same searches written here.

1. The contrastive search engine per row (mode "both"), d = 5, 20, 60 features, none or half of them categorical,
   over a cheap vectorised model, against a NumPy version of the same search (same seed, same results). Own time is
   the time outside the model; model calls per row are printed.
2. The single-feature counterfactual search per row against a pandas version that builds the same frames and makes
   the same callback calls; own time is the time outside the callback.
3. End to end: rows per second of the contrastive explainer over a scikit-learn LogisticRegression callback, and
   the callback's share of the time.

Ratios are peer time / project time (above 1: the project is faster). Run: .venv/bin/python bench/contrastive.py
"""
import os
import time
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType  # noqa: E402
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig  # noqa: E402
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import (  # noqa: E402
    ContrastiveTabularExplainer, PertinentfoilModel, Transaction)
from orvanta.metrics.explainability.explainers.contrastive.onefieldflip import SingleFeatureCf  # noqa: E402
from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import Pertinentfoil  # noqa: E402

CATEGORIES = ["k0", "k1", "k2", "k3", "k4"]
COUNTS = [40, 25, 15, 12, 8]


# --- the NumPy version of the search ------------------------------------------------------------------------------

class NumpySearch:
    """The contrastive search written with NumPy, with the same rules as the engine."""

    def __init__(self, model, base_value, categorical_counts, sd, lb, ub, d, max_iter=50, init_const=100, kappa=1.0,
                 beta=0.1, q=50, lr=0.01):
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

    def loss(self, x, probs, mode, target, orig):
        tmp = probs.copy()
        tmp[:, target] = 0
        margin = np.log(probs[:, target] + 1e-10) - np.log(tmp.max(axis=1) + 1e-10)
        if mode == "pp":
            margin = -margin
        ref = self.base if mode == "pp" else orig
        return self.const * np.maximum(margin, -self.kappa) + ((np.asarray(x).reshape(len(probs), -1) - ref) ** 2).sum(axis=1)

    def gradient(self, x, mode, target, orig):
        u = []
        for _ in range(self.q):
            v = self.rs.normal(0, 10, self.d)
            u.append(v / np.linalg.norm(v))
        u = np.array(u)
        points = np.vstack([x, x + self.mu * u])
        probs = self.predict(points)
        f = self.loss(points[1:], probs[1:], mode, target, orig)
        f0 = self.loss(x, probs[:1], mode, target, orig)[0]
        return ((u * (f - f0)[:, None]) / self.mu).sum(axis=0) * self.d / self.q

    def shrink(self, v):
        return np.where(v > self.beta, v - self.beta, np.where(v < -self.beta, v + self.beta, 0.0))

    def norm(self, v):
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
            tmp = p.copy()
            tmp[target] = 0
            if np.log(p[target] + 1e-10) - np.log(tmp.max() + 1e-10) >= self.kappa:
                n = self.norm(delta - self.base)
                if n < best_norm:
                    best, best_norm = delta, n
        out = {"pp": self.decode(best), "pp-feature-importance": self.importance(best, x)}
        if others:
            point, cls, prob = min(others, key=lambda o: ((o[0] - best) ** 2).sum())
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
            tmp = p.copy()
            tmp[target] = 0
            if -(np.log(p[target] + 1e-10) - np.log(tmp.max() + 1e-10)) >= self.kappa:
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


def same(a, b):
    for key in set(a) | set(b):
        x, y = a.get(key), b.get(key)
        if x is None or y is None:
            if (x is None) != (y is None):
                return False
            continue
        if isinstance(x, (list, np.ndarray)):
            for u, v in zip(list(x), list(y)):
                if isinstance(u, str) or isinstance(v, str):
                    if u != v:
                        return False
                elif abs(float(u) - float(v)) > 1e-9:
                    return False
        elif abs(float(x) - float(y)) > 1e-9:
            return False
    return True


def engine_section():
    print("1. contrastive search per row (mode both), own time outside the model")
    for d in (5, 20, 60):
        for share in (0.0, 0.5):
            rng = np.random.RandomState(d + int(share * 10))
            categorical = list(range(0, int(d * share)))
            counts = {c: dict(zip(CATEGORIES, COUNTS)) for c in categorical}
            base = [CATEGORIES[0] if i in counts else 0.0 for i in range(d)]
            sd, lb, ub = np.ones(d), np.full((1, d), -3.0), np.full((1, d), 3.0)
            rows = []
            for _ in range(2):
                row = np.array([CATEGORIES[rng.randint(5)] if i in counts else rng.normal() for i in range(d)], dtype=object)
                rows.append(row)
            own_ours = own_peer = 0.0
            calls = 0
            equal = True
            for row in rows:
                model = TimedModel(d, categorical, np.random.RandomState(1))
                start = time.perf_counter()
                engine = Pertinentfoil(model=model, base_value=base, categorical_counts=counts, sd=sd, lb=lb, ub=ub,
                                       data_size=d, debug=False)
                ours = engine.explain(row, "both")
                own_ours += time.perf_counter() - start - model.spent
                calls += model.calls
                peer_model = TimedModel(d, categorical, np.random.RandomState(1))
                start = time.perf_counter()
                theirs = NumpySearch(peer_model, base, counts, sd, lb, ub, d).explain(row)
                own_peer += time.perf_counter() - start - peer_model.spent
                equal = equal and same(ours, theirs)
            n = len(rows)
            rs = np.random.RandomState(5)
            start = time.perf_counter()
            for _ in range(100):
                rs.normal(0, 10, (50, d))
            draws = time.perf_counter() - start
            print(f"   d={d:<3} categorical {share:.1f}: project {own_ours / n * 1e3:8.1f} ms/row   numpy "
                  f"{own_peer / n * 1e3:8.1f} ms/row   ratio {own_peer / own_ours:6.1f}x   model calls/row "
                  f"{calls / n:.0f}   same results: {equal}   (NumPy's own normal draws: {draws * 1e3:.1f} ms/row)")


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


def single_feature_section():
    print("2. single-feature search per row, own time outside the callback")
    for d in (6, 20, 60):
        cfg = sf_config(d)
        explainer = ContrastiveTabularExplainer(cfg)
        explainer.initialize()
        stats = explainer.pertinentfoil_stats
        rng = np.random.RandomState(d)
        own_ours = own_peer = 0.0
        calls_ours = calls_peer = 0
        equal = True
        rows = [[CATEGORIES[rng.randint(5)] for _ in range(d // 2)] + list(np.round(rng.uniform(-1, 0.5, d - d // 2), 2))
                for _ in range(3)]
        for values in rows:
            spent = [0.0]
            counted = []

            def counting(frame, cb=threshold_callback(d, spent)):
                counted.append(1)
                return cb(frame)
            row = dict(zip(cfg.features, values), controllable_features=cfg.features)
            start = time.perf_counter()
            view = Transaction(config=cfg, pertinentfoil_stats=stats, data_row=row)
            model = PertinentfoilModel(transaction=view, scoring_fn=counting)
            search = SingleFeatureCf(model=model, base_values=view.base_values, categorical_counts=view.categorical_counts,
                                     standard_devs=view.stds, lower_bounds=view.lb, upper_bounds=view.ub)
            ours = search.explain(data=np.array(values, dtype=object), prediction="lo", explanation_features=cfg.features)
            own_ours += time.perf_counter() - start - spent[0]
            calls_ours += len(counted)

            spent_peer = [0.0]
            counted_peer = []

            def counting_peer(frame, cb=threshold_callback(d, spent_peer)):
                counted_peer.append(1)
                return cb(frame)
            start = time.perf_counter()
            theirs = pandas_single_feature(cfg, stats["categorical_counts"], list(values), counting_peer,
                                           stats["mins"][0], stats["maxs"][0])
            own_peer += time.perf_counter() - start - spent_peer[0]
            calls_peer += len(counted_peer)
            position = ours["feature_importance"].index(1.0) if ours else None
            equal = equal and position == theirs.get("position") and (
                not ours or abs(ours["counterfactual"][position] - theirs["value"]) < 1e-9)
        n = len(rows)
        print(f"   d={d:<3}: project {own_ours / n * 1e3:7.2f} ms/row   pandas {own_peer / n * 1e3:7.2f} ms/row   "
              f"ratio {own_peer / own_ours:5.1f}x   calls/row {calls_ours / n:.0f} vs {calls_peer / n:.0f}   "
              f"same results: {equal}")


# --- end to end ---------------------------------------------------------------------------------------------------

def end_to_end_section():
    print("3. end to end, LogisticRegression callback")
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
    spent = [0.0]

    def callback(frame):
        start = time.perf_counter()
        values = frame.to_numpy(float)
        out = lr.predict(values), lr.predict_proba(values)
        spent[0] += time.perf_counter() - start
        return out
    data = pd.DataFrame(rng.normal(size=(20, d)), columns=features)
    data["prediction"] = lr.predict(data[features].to_numpy())
    data["probability"] = list(lr.predict_proba(data[features].to_numpy()))
    start = time.perf_counter()
    result = ContrastiveTabularExplainer(cfg).explain(data=data, scoring_fn=callback)
    total = time.perf_counter() - start
    errors = sum("error" in r for r in result)
    print(f"   {len(data)} rows, d={d}: {len(data) / total:6.1f} rows/s   callback share {spent[0] / total:5.1%}   "
          f"error entries {errors}")


if __name__ == "__main__":
    # First calls load and warm everything; the sections below are the warm runs.
    t = time.perf_counter()
    model = TimedModel(5, [], np.random.RandomState(1))
    Pertinentfoil(model=model, base_value=[0.0] * 5, categorical_counts={}, sd=np.ones(5), lb=np.full((1, 5), -3.0),
                  ub=np.full((1, 5), 3.0), data_size=5, debug=False).explain(np.zeros(5), "both")
    print(f"0. first call (d=5, both searches): {(time.perf_counter() - t) * 1e3:.1f} ms")
    engine_section()
    single_feature_section()
    end_to_end_section()
