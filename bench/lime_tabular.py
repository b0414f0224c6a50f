"""The tabular LIME explainer against lime itself, the expression parser and the sign-constrained ridge.

Each section prints the first call (in a fresh process, lime imported on both sides before it) and the warm calls of
ours and the peers, the ratios ours / peer (above 1: slower) and the comparison of the outputs; bench/benchlib.py
measures and reports. The one-row cases (one prediction explained per call, as a service does per request, with a
NumPy model and with a scikit-learn classifier) also print the one-row ratio: the median of ours / lime's over many
interleaved pairs of warm calls. Run from bench/: ../.venv/bin/python lime_tabular.py
"""
import math
import os
import re
import statistics
import time

# Single-threaded BLAS on both sides: the small matrices of one explanation gain nothing from threads, and a shared
# machine makes threaded timings noisy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import benchlib  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType  # noqa: E402
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig  # noqa: E402

CATEGORIES = ["b", "a", "c"]
# Seconds that the last call of each side spent in the scoring callback: ours hands the caller a pandas frame of the
# decoded samples (the product's contract), lime's peer passes its sample matrix to NumPy code.
CALLBACK_SECONDS = {}
# Ours loads lime on first use, the peer imports it: loaded on both sides before the first call (see benchlib).
LIME = ("lime.lime_tabular",)
# A service explaining one prediction at a time pays the one-row call on every request: measured in many
# interleaved runs, each timing both sides back to back, so that the median of the per-run ratios is steady on a
# shared machine.
ONE_ROW_RUNS = 41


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


def explain_case(n_features, rows, scorer="numpy"):
    """The frame of rows with its scores, the configuration, the caller's callback and what lime needs. The model
    is a logistic function in NumPy, or (scorer "scikit-learn") a scikit-learn classifier fitted to it."""
    rng = np.random.RandomState(n_features)
    n_numeric = n_features - 1
    names = [f"x{i}" for i in range(n_numeric)] + ["city"]
    coefficients = rng.uniform(0.5, 1.5, size=n_numeric) * rng.choice([-1, 1], size=n_numeric)
    city_effect = np.array([0.0, 1.0, -1.0])

    def probabilities_of(numeric, city_codes):
        score = numeric @ coefficients + city_effect[city_codes]
        p = 1.0 / (1.0 + np.exp(-score))
        return np.column_stack([1 - p, p])
    if scorer == "scikit-learn":
        probabilities_of = fitted_classifier(n_numeric, probabilities_of)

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
    samples = np.column_stack([numeric, city]).astype(float)
    return names, frame, probabilities, samples, stats, config, model, probabilities_of


def fitted_classifier(n_numeric, probabilities_of, rows=2000):
    """The probabilities of a scikit-learn logistic regression fitted to labels drawn from `probabilities_of`."""
    from sklearn.linear_model import LogisticRegression

    rng = np.random.RandomState(1000 + n_numeric)  # apart from the case's generator: its rows stay the same
    numeric, city = rng.normal(size=(rows, n_numeric)), rng.choice(3, size=rows)
    labels = (rng.uniform(size=rows) < probabilities_of(numeric, city)[:, 1]).astype(int)
    classifier = LogisticRegression().fit(np.column_stack([numeric, city]), labels)
    return lambda numeric, city_codes: classifier.predict_proba(np.column_stack([numeric, city_codes]))


def explain(side, n_features, rows, pick=None, scorer="numpy"):
    """`rows` rows of the 50-row batch, or (pick) the one row at that position of it."""
    names, frame, probabilities, samples, stats, config, model, probabilities_of = explain_case(n_features, 50,
                                                                                               scorer)
    chosen = [pick] if pick is not None else list(range(rows))
    frame = frame.iloc[chosen].reset_index(drop=True)
    probabilities, samples = probabilities[chosen], samples[chosen]
    n_numeric = n_features - 1
    if side == "ours":
        from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer

        explainer = LimeTabularExplainer(config)

        def ours():
            calls = []

            def counted(f):  # the number of lime runs: a refitted row scores lime's samples twice
                start = time.perf_counter()
                result = model(f)
                calls.append(time.perf_counter() - start)
                return result
            result = explainer.explain(frame, scoring_fn=counted)
            CALLBACK_SECONDS["ours"] = sum(calls)
            return {"result": result, "lime_runs": len(calls)}
        return ours
    from lime import lime_tabular

    lime_stats = {"means": stats["d_means"], "stds": stats["d_stds"], "mins": stats["d_mins"],
                  "maxs": stats["d_maxs"], "bins": stats["d_bins"], "feature_values": stats["feature_values"],
                  "feature_frequencies": stats["feature_frequencies"], "class_labels": stats["class_labels"]}

    def scored(x):
        start = time.perf_counter()
        result = probabilities_of(x[:, :-1], x[:, -1].astype(int))
        CALLBACK_SECONDS["lime"] += time.perf_counter() - start
        return result

    def peer():
        weights = []
        CALLBACK_SECONDS["lime"] = 0.0
        for i in range(len(frame)):
            explainer = lime_tabular.LimeTabularExplainer(
                training_data=np.zeros((1, n_features)), feature_names=np.array(names),
                categorical_features=[n_numeric], categorical_names={n_numeric: CATEGORIES},
                mode="classification", random_state=10, training_data_stats=lime_stats,
                discretize_continuous=True, sample_around_instance=False, kernel_width=None,
                feature_selection="lasso_path")
            label = int(probabilities[i].argmax())
            explanation = explainer.explain_instance(
                data_row=samples[i], num_features=min(n_features, 10), num_samples=5000, labels=[label],
                predict_fn=scored)
            weights.append({names[j]: w for j, w in explanation.as_map()[label]})
        return weights
    return peer


def rows_with_limes_weights(ours, peer):
    """Rows whose raw weights are lime's (in size: a refit may flip signs only on rows it refits)."""
    same = 0
    for explanation, expected in zip(ours["result"]["local_explanations"], peer):
        features = next(p["explanation_features"] for p in explanation["predictions"] if p["explanation_features"])
        got = {f["feature_name"]: abs(f["raw_weight"]) for f in features}
        same += set(got) == set(expected) and all(
            math.isclose(got[k], abs(expected[k]), rel_tol=1e-9, abs_tol=1e-12) for k in got)
    return same


def explain_check(ours, peer):
    """Every row that lime ran once for (no sign-constrained refit) gives lime's weights, and no row failed."""
    rows = len(peer)
    refits = ours["lime_runs"] - rows
    failed = sum("error" in e for e in ours["result"]["local_explanations"])
    return failed == 0 and rows_with_limes_weights(ours, peer) == rows - refits


def explain_note(m):
    ours, rows = m.value["ours"], len(m.value["lime"])
    refits = ours["lime_runs"] - rows
    return (f"{refits} of {rows} rows refitted (lime runs twice for them on our side, once on lime's); "
            f"{rows_with_limes_weights(ours, m.value['lime'])} of {rows} rows give lime's weights; ours per lime "
            f"run / lime's (warm median): {m.warm_median('ours') / ours['lime_runs'] / (m.warm_median('lime') / rows):.2f}; "
            f"in the scoring callback per row (last call): ours {benchlib.seconds_text(CALLBACK_SECONDS['ours'] / rows)} "
            f"(a pandas frame), lime's {benchlib.seconds_text(CALLBACK_SECONDS['lime'] / rows)} (the sample matrix)")


def unrefitted_row(n_features, scorer="numpy"):
    """The first row of the 50-row batch whose explanation runs lime once (a refitted row runs it twice)."""
    from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer

    _, frame, _, _, _, config, model, _ = explain_case(n_features, 50, scorer)
    for i in range(len(frame)):
        calls = []
        LimeTabularExplainer(config).explain(frame.iloc[i:i + 1].reset_index(drop=True),
                                             scoring_fn=lambda f: calls.append(1) or model(f))
        if len(calls) == 1:
            return i
    raise RuntimeError("every row of the batch is refitted")


def bench_explain():
    benchlib.header("LimeTabularExplainer.explain (the caller's callback) against lime's explain_instance per row "
                    "(5000 samples, lasso path)", case_width=40)
    for n_features, rows in ((3, 50), (20, 50), (20, 1), (3, 1)):
        benchlib.measure(f"{rows} rows x {n_features} features", explain, ["ours", "lime"],
                         {"n_features": n_features, "rows": rows}, check=explain_check, note=explain_note,
                         preload=LIME)
    # One row that needs no refit: both sides run lime once, so the ratio is our fixed cost per call. The
    # scikit-learn classifier is the model of a service that explains one prediction per request.
    for scorer in ("numpy", "scikit-learn"):
        for n_features in (20, 3):
            pick = unrefitted_row(n_features, scorer)
            benchlib.measure(f"1 row x {n_features} features, no refit" + (", sklearn" if scorer != "numpy" else ""),
                             explain, ["ours", "lime"],
                             {"n_features": n_features, "rows": 1, "pick": pick, "scorer": scorer},
                             check=explain_check, note=one_row_note, preload=LIME, warm_runs=ONE_ROW_RUNS)


def one_row_note(m):
    """The usual note, then the one-row ratio: the median over the warm runs of ours / lime's, run by run."""
    ratios = [ours / peer for ours, peer in zip(m.warm["ours"], m.warm["lime"])]
    return (f"{explain_note(m)}\n  one-row ratio ours / lime, median of {len(ratios)} interleaved pairs: "
            f"{statistics.median(ratios):.2f} (pairs' quartiles {statistics.quantiles(ratios)[0]:.2f}-"
            f"{statistics.quantiles(ratios)[2]:.2f})")


# --- parser -------------------------------------------------------------------------------------------------------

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


def parser(side, count):
    rng = np.random.RandomState(0)
    expressions = []
    for i in range(count):
        low, high = sorted(rng.uniform(-100, 100, 2))
        kind = i % 3
        expressions.append(f"{low:.2f} < feature_{i % 37} <= {high:.2f}" if kind == 0 else
                           f"feature_{i % 37} <= {high:.2f}" if kind == 1 else f"feature_{i % 37} > {low:.2f}")
    if side == "ours":
        from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser

        def ours():
            parse = FeatureObjectParser.parse_feature_expr
            return [tuple(getattr(parsed, f) for f in FIELDS) for parsed in map(parse, expressions)]
        return ours
    if side == "regex":
        return lambda: [tuple(EXPRESSION.fullmatch(text).group(*FIELDS)) for text in expressions]
    import pyparsing as pp

    expr1, expr2 = pyparsing_grammar()

    def with_pyparsing():
        parsed = []
        for text in expressions:
            try:
                found = expr1.parse_string(text).as_dict()
            except pp.ParseException:
                found = expr2.parse_string(text).as_dict()
            parsed.append(tuple(found.get(f) for f in FIELDS))
        return parsed
    return with_pyparsing


def bench_parser(count=10_000):
    benchlib.header(f"parse {count} feature expressions", case_width=32)
    benchlib.measure(f"{count} expressions", parser, ["ours", "regex", "pyparsing"], {"count": count},
                     check=lambda a, b: a == b)


# --- ridge --------------------------------------------------------------------------------------------------------

def normal_equations(X, y, weights, alpha=1.0):
    """Weighted ridge with an unpenalised intercept, solved from the centred normal equations in NumPy."""
    total = weights.sum()
    x_mean, y_mean = weights @ X / total, weights @ y / total
    centred = X - x_mean
    weighted = centred * weights[:, None]
    coef = np.linalg.solve(weighted.T @ centred + alpha * np.eye(X.shape[1]), weighted.T @ (y - y_mean))
    return coef, y_mean - x_mean @ coef


def ridge(side, n_features, rows=5000, fits=50):
    rng = np.random.RandomState(1)
    X = rng.binomial(1, 0.5, size=(rows, n_features)).astype(float)
    # Positive weights dominate, so the sign constraint holds at the unconstrained optimum and all three must agree.
    y = X @ np.abs(rng.normal(size=n_features)) + rng.normal(scale=0.1, size=rows)
    weights = rng.uniform(0.05, 1.0, size=rows)
    if side == "ours":
        from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor

        def ours():
            for _ in range(fits):
                model = PositiveCoefficientsRegressor()
                model.fit(X, y, sample_weight=weights)
            return np.asarray(model.coef_), float(model.intercept_)
        return ours
    if side == "sklearn Ridge":
        from sklearn.linear_model import Ridge

        def sklearn():
            for _ in range(fits):
                model = Ridge(alpha=1.0).fit(X, y, sample_weight=weights)
            return model.coef_, float(model.intercept_)
        return sklearn

    def numpy():
        for _ in range(fits):
            solved = normal_equations(X, y, weights)
        return solved
    return numpy


def bench_ridge():
    benchlib.header("50 weighted ridge fits, 5000 rows, coefficients and intercept", case_width=32, side_width=16)
    for n_features in (3, 20):
        benchlib.measure(f"5000 x {n_features}", ridge, ["ours", "sklearn Ridge", "numpy"],
                         {"n_features": n_features}, tolerance=1e-10)


def main():
    bench_explain()
    bench_parser()
    bench_ridge()


if __name__ == "__main__":
    benchlib.run(main)
