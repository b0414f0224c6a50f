"""Overhead of the tabular LIME explainer over lime itself, the expression parser and the sign-constrained ridge.

Each section prints the project's time, the peer's time measured in the same run, and their ratio (project / peer;
below 1 means faster). Run: .venv/bin/python bench/lime_tabular.py
"""
import math
import os
import re
import time

# Single-threaded BLAS on both sides: the small matrices of one explanation gain nothing from threads, and a shared
# machine makes threaded timings noisy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd
from lime import lime_tabular
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor
from sklearn.linear_model import Ridge

CATEGORIES = ["b", "a", "c"]


def best_of(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def best_of_pair(repeats, ours, peer):
    """Best times of both sides, their runs interleaved, so that a change of load on a shared machine between the
    two blocks of runs does not tilt the ratio."""
    ours_times, peer_times = [], []
    for _ in range(repeats):
        ours_times.append(best_of(1, ours))
        peer_times.append(best_of(1, peer))
    return min(ours_times), min(peer_times)


def report(name, ours, peer):
    print(f"{name:<44} project {ours * 1e3:9.1f} ms   peer {peer * 1e3:9.1f} ms   ratio {ours / peer:5.2f}")


# --- explain ------------------------------------------------------------------------------------------------------

def training_stats(n_numeric, rng, rows=2000):
    data = rng.normal(size=(rows, n_numeric))
    city = rng.choice(3, size=rows, p=[0.5, 0.3, 0.2])
    stats = {k: {} for k in ("d_means", "d_maxs", "d_mins", "d_stds", "d_bins", "feature_values",
                             "feature_frequencies", "stds", "maxs")}
    for i in range(n_numeric):
        column = data[:, i]
        bins = np.percentile(column, [25, 50, 75])
        parts = [column[np.searchsorted(bins, column) == b] for b in range(4)]
        stats["d_bins"][i] = bins.tolist()
        stats["d_means"][i] = [p.mean() for p in parts]
        stats["d_stds"][i] = [p.std() + 1e-11 for p in parts]
        stats["d_mins"][i] = [column.min()] + bins.tolist()
        stats["d_maxs"][i] = bins.tolist() + [column.max()]
        stats["feature_values"][i] = [0, 1, 2, 3]
        stats["feature_frequencies"][i] = [len(p) for p in parts]
        stats["stds"][i], stats["maxs"][i] = column.std(), column.max()
    counts = np.bincount(city, minlength=3)
    stats["feature_values"][n_numeric] = [0, 1, 2]
    stats["feature_frequencies"][n_numeric] = counts.tolist()
    stats["categorical_counts"] = {n_numeric: dict(zip(CATEGORIES, counts.tolist()))}
    stats["categorical_columns_encoding_mapping"] = {n_numeric: list(CATEGORIES)}
    stats["class_labels"] = [0, 1]
    return stats


def bench_explain(n_features, rows=50, no_refit=False):
    """`no_refit`: one row, the first of the 50-row batch whose explanation needs no sign-constrained refit, so that
    both sides run lime once and the ratio is the project's fixed cost per call."""
    rng = np.random.RandomState(n_features)
    n_numeric = n_features - 1
    names = [f"x{i}" for i in range(n_numeric)] + ["city"]
    coefficients = rng.uniform(0.5, 1.5, size=n_numeric) * rng.choice([-1, 1], size=n_numeric)
    city_effect = np.array([0.0, 1.0, -1.0])

    def probabilities_of(numeric, city_codes):
        score = numeric @ coefficients + city_effect[city_codes]
        p = 1.0 / (1.0 + np.exp(-score))
        return np.column_stack([1 - p, p])

    def model(frame):  # the caller's callback: feature values in, (predictions, probabilities) out
        codes = pd.Categorical(frame["city"], categories=CATEGORIES).codes
        probabilities = probabilities_of(frame.iloc[:, :n_numeric].to_numpy(dtype=float), codes)
        return probabilities.argmax(axis=1), probabilities

    numeric = rng.normal(size=(rows, n_numeric))
    city = rng.choice(3, size=rows)
    frame = pd.DataFrame(numeric, columns=names[:-1])
    frame["city"] = [CATEGORIES[c] for c in city]
    predictions, probabilities = model(frame)
    frame["prediction"], frame["probability"] = predictions, [list(p) for p in probabilities]
    stats = training_stats(n_numeric, rng)
    config = ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.LIME],
        problem_type=ProblemType.BINARY, parameters={"lime": {}}, training_stats=stats, features=names,
        categorical_features=["city"], numeric_features=names[:-1], prediction_column="prediction",
        probability_column="probability")
    lime_stats = {"means": stats["d_means"], "stds": stats["d_stds"], "mins": stats["d_mins"],
                  "maxs": stats["d_maxs"], "bins": stats["d_bins"], "feature_values": stats["feature_values"],
                  "feature_frequencies": stats["feature_frequencies"], "class_labels": stats["class_labels"]}
    samples = np.column_stack([numeric, city]).astype(float)
    if no_refit:
        frame, samples, probabilities = single_unrefitted_row(config, model, frame, samples, probabilities)
        rows = 1

    peer_weights = []

    def peer():
        peer_weights.clear()
        for i in range(rows):
            explainer = lime_tabular.LimeTabularExplainer(
                training_data=np.zeros((1, n_features)), feature_names=np.array(names),
                categorical_features=[n_numeric], categorical_names={n_numeric: CATEGORIES},
                mode="classification", random_state=10, training_data_stats=lime_stats,
                discretize_continuous=True, sample_around_instance=False, kernel_width=None,
                feature_selection="lasso_path")
            label = int(probabilities[i].argmax())
            explanation = explainer.explain_instance(
                data_row=samples[i], num_features=min(n_features, 10), num_samples=5000, labels=[label],
                predict_fn=lambda x: probabilities_of(x[:, :-1], x[:, -1].astype(int)))
            peer_weights.append(dict(explanation.as_map()[label]))

    explainer = LimeTabularExplainer(config)
    result = {}

    def ours():
        result.update(explainer.explain(frame, scoring_fn=model))

    # A one-row call is short: more rounds, so that the best of each side is found on a shared machine.
    ours_time, peer_time = best_of_pair(5 if rows > 1 else 30, ours, peer)
    # lime's weights of the predicted class against the project's raw weights (a refitted row may flip signs only).
    # A refitted row has weights of its own; every other row must give lime's.
    same = 0
    for explanation, expected in zip(result["local_explanations"], peer_weights):
        features = next(p["explanation_features"] for p in explanation["predictions"] if p["explanation_features"])
        ours_weights = {f["feature_name"]: abs(f["raw_weight"]) for f in features}
        peer_named = {names[i]: abs(w) for i, w in expected.items()}
        same += set(ours_weights) == set(peer_named) and all(
            math.isclose(ours_weights[k], peer_named[k], rel_tol=1e-9, abs_tol=1e-12) for k in ours_weights)
    failed = sum("error" in e for e in result["local_explanations"])
    calls = []

    def counted(f):
        start = time.perf_counter()
        scores = model(f)
        calls.append(time.perf_counter() - start)
        return scores

    LimeTabularExplainer(config).explain(frame, scoring_fn=counted)
    kind = ", no refit" if no_refit else ""
    report(f"explain, {rows} rows x {n_features} features{kind}", ours_time, peer_time)
    # A row whose negative weights dominate is explained a second time (sign-constrained refit): lime runs
    # rows + refits times on the project's side, rows times on the peer's. The caller's callback (decoding the
    # category values it is handed) runs on the project's side only.
    print(f"  {len(calls) - rows} of {rows} rows refitted, {failed} failed; project time per lime run / peer: "
          f"{ours_time / len(calls) / (peer_time / rows):.2f}; caller's callback {sum(calls) * 1e3:.1f} ms; "
          f"{same} of {rows} rows give lime's weights")


def single_unrefitted_row(config, model, frame, samples, probabilities):
    """The first row whose explanation scores lime's samples once (a refitted row scores them twice)."""
    for i in range(len(frame)):
        calls = []
        row = frame.iloc[i:i + 1].reset_index(drop=True)
        LimeTabularExplainer(config).explain(row, scoring_fn=lambda f: calls.append(1) or model(f))
        if len(calls) == 1:
            return row, samples[i:i + 1], probabilities[i:i + 1]
    raise RuntimeError("every row of the batch is refitted")


# --- parser -------------------------------------------------------------------------------------------------------

def best_of_interleaved(repeats, *runs):
    """Best time of each run, one run of each in turn per round (see best_of_pair)."""
    times = [[] for _ in runs]
    for _ in range(repeats):
        for run, spent in zip(runs, times):
            spent.append(best_of(1, run))
    return [min(spent) for spent in times]


def pyparsing_grammar():
    import pyparsing as pp
    number = pp.Word(pp.nums + "+-") + pp.Optional("." + pp.Word(pp.nums + "eE+-"))
    number = pp.Combine(number)
    operator = pp.Word("<>=")
    # SkipTo keeps the blanks before the operator; the parser under test strips them.
    name = pp.SkipTo(pp.one_of("< > =")).set_parse_action(lambda tokens: tokens[0].strip())
    expr1 = (pp.Optional(number("left_operand") + operator("left_operator")) + name("feature_name")
             + operator("right_operator") + number("right_operand"))
    expr2 = name("feature_name") + operator("right_operator") + number("right_operand")
    return expr1, expr2


# The same grammar as one regular expression: an optional "number operator" prefix, the feature name (everything up
# to the next operator character), an operator and a number.
_NUMBER = r"[-+\d]+(?:\.[-+\deE]+)?"
EXPRESSION = re.compile(rf"\s*(?:(?P<left_operand>{_NUMBER})\s*(?P<left_operator>[<>=]+)\s*)?"
                        rf"(?P<feature_name>[^<>=]*?)\s*(?P<right_operator>[<>=]+)\s*(?P<right_operand>{_NUMBER})\s*")

FIELDS = ("left_operand", "left_operator", "feature_name", "right_operator", "right_operand")


def bench_parser(count=10_000):
    rng = np.random.RandomState(0)
    expressions = []
    for i in range(count):
        low, high = sorted(rng.uniform(-100, 100, 2))
        kind = i % 3
        expressions.append(f"{low:.2f} < feature_{i % 37} <= {high:.2f}" if kind == 0 else
                           f"feature_{i % 37} <= {high:.2f}" if kind == 1 else f"feature_{i % 37} > {low:.2f}")
    expr1, expr2 = pyparsing_grammar()
    results = {}

    def ours():
        parse = FeatureObjectParser.parse_feature_expr
        results["ours"] = [tuple(getattr(parsed, f) for f in FIELDS) for parsed in map(parse, expressions)]

    def regex():
        results["regex"] = [tuple(EXPRESSION.fullmatch(text).group(*FIELDS)) for text in expressions]

    def pyparsing():
        import pyparsing as pp
        parsed = []
        for text in expressions:
            try:
                found = expr1.parse_string(text).as_dict()
            except pp.ParseException:
                found = expr2.parse_string(text).as_dict()
            parsed.append(tuple(found.get(f) for f in FIELDS))
        results["pyparsing"] = parsed

    t_ours, t_regex, t_pp = best_of_interleaved(3, ours, regex, pyparsing)
    for name, peer in (("regular expression", t_regex), ("pyparsing", t_pp)):
        key = "regex" if peer is t_regex else "pyparsing"
        differ = sum(a != b for a, b in zip(results["ours"], results[key]))
        report(f"parse {count} feature expressions ({name})", t_ours, peer)
        print(f"  {differ} of {count} parses differ from the project's")


# --- ridge --------------------------------------------------------------------------------------------------------

def normal_equations(X, y, weights, alpha=1.0):
    """Weighted ridge with an unpenalised intercept, solved from the centred normal equations in NumPy."""
    total = weights.sum()
    x_mean, y_mean = weights @ X / total, weights @ y / total
    centred = X - x_mean
    weighted = centred * weights[:, None]
    coef = np.linalg.solve(weighted.T @ centred + alpha * np.eye(X.shape[1]), weighted.T @ (y - y_mean))
    return coef, y_mean - x_mean @ coef


def bench_ridge(n_features, rows=5000, fits=50):
    rng = np.random.RandomState(1)
    X = rng.binomial(1, 0.5, size=(rows, n_features)).astype(float)
    # Positive weights dominate, so the sign constraint holds at the unconstrained optimum and all three must agree.
    y = X @ np.abs(rng.normal(size=n_features)) + rng.normal(scale=0.1, size=rows)
    weights = rng.uniform(0.05, 1.0, size=rows)
    fitted = {}

    def ours():
        for _ in range(fits):
            model = PositiveCoefficientsRegressor()
            model.fit(X, y, sample_weight=weights)
        fitted["ours"] = (np.asarray(model.coef_), float(model.intercept_))

    def sklearn():
        for _ in range(fits):
            model = Ridge(alpha=1.0).fit(X, y, sample_weight=weights)
        fitted["sklearn"] = (model.coef_, float(model.intercept_))

    def numpy():
        for _ in range(fits):
            solved = normal_equations(X, y, weights)
        fitted["numpy"] = solved

    t_ours, t_sklearn, t_numpy = best_of_interleaved(3, ours, sklearn, numpy)
    for name, key, peer in (("sklearn Ridge", "sklearn", t_sklearn), ("NumPy normal equations", "numpy", t_numpy)):
        coef, intercept = fitted[key]
        diff = max(np.max(np.abs(fitted["ours"][0] - coef)), abs(fitted["ours"][1] - intercept))
        report(f"{fits} ridge fits, {rows} x {n_features} ({name})", t_ours, peer)
        print(f"  largest difference in coefficients and intercept: {diff:.2g}")


if __name__ == "__main__":
    bench_explain(3)
    bench_explain(20)
    # One row per call: the call's fixed cost is not spread over other rows.
    bench_explain(20, rows=1)
    bench_explain(3, rows=1)
    bench_explain(20, no_refit=True)
    bench_explain(3, no_refit=True)
    bench_parser()
    bench_ridge(3)
    bench_ridge(20)
