"""Anomaly utilities and input reduction against their plain NumPy / pure-Python forms.

1. Kernel weights ("t", "gauss") and the predictive uncertainty at N = M = 1,000 and 5,000 (ours also 20,000, where
   the peers would need several 3 GB matrices), d = 20, against the NumPy form (distances by the norm expansion,
   kernel, row sums) and, for "gauss", scikit-learn's `rbf_kernel`; the outputs are compared at every size both
   sides run, and the first call's extra peak memory is printed.
2. Input reduction of 20-, 100- and 300-word texts under a hashing-vectorizer logistic model, against the
   word-removal algorithm written in plain Python (same tokenisation): both must make the same model calls and give
   the same result; the times are "own" times, the time spent inside the model left out.
3. Likelihood compensation through the anomaly explainer: callback calls and rows per explained row.

bench/benchlib.py measures (first call in a fresh process, warm minimum and median), compares and prints the
ratios ours / peer (above 1: slower). Run from bench/: ../.venv/bin/python anomaly_reduction.py
"""
import random
import re
import time

import benchlib
import numpy as np
import pandas as pd

D = 20

def numpy_weights(X, Y, kernel):
    D2 = -2.0 * X @ Y.T + (X ** 2).sum(1)[:, None] + (Y ** 2).sum(1)[None, :]
    G = (1 + D2 / 3.0) ** -2.0 if kernel == "t" else np.exp(-0.5 * D2)
    return G / G.sum(1, keepdims=True)


def sklearn_weights(X, Y):
    from sklearn.metrics.pairwise import rbf_kernel

    G = rbf_kernel(X, Y, gamma=0.5)
    return G / G.sum(1, keepdims=True)


def numpy_uncertainty(model, X, Y, y):
    W = numpy_weights(X, Y, "t")
    b = 0.1 + 0.5 * W @ ((y - model(Y)) ** 2).reshape(-1, 1)
    return np.sqrt(b / 0.5).ravel()


def linear(A):
    return A @ np.linspace(-1, 1, D)


def data(n):
    rng = np.random.default_rng(0)
    X, Y = rng.normal(size=(n, D)), rng.normal(size=(n, D))
    return X, Y, linear(Y) + rng.normal(size=n)


def kernel_case(side, case, n):
    """side "ours", "numpy" or "sklearn"; case "weights-t", "weights-gauss" or "uncertainty". Above 5,000 rows the
    call drops its result (20,000 x 20,000 values) before it returns: only ours runs there, with nothing to compare."""
    X, Y, y = data(n)
    if side == "ours":
        from orvanta.metrics.explainability.explainers.contrastive_anamoly import outlierhelper as oh

        call = {"weights-t": lambda: oh.normalized_similarity_weight(X, Y, kernel="t"),
                "weights-gauss": lambda: oh.normalized_similarity_weight(X, Y, kernel="gauss"),
                "uncertainty": lambda: oh.quantify_uncertainty(linear, X, Y, y)}[case]
    elif side == "sklearn":
        import sklearn.metrics.pairwise  # noqa: F401  (the peer's entry point)

        call = lambda: sklearn_weights(X, Y)  # noqa: E731
    else:
        call = {"weights-t": lambda: numpy_weights(X, Y, "t"), "weights-gauss": lambda: numpy_weights(X, Y, "gauss"),
                "uncertainty": lambda: numpy_uncertainty(linear, X, Y, y)}[case]
    if n > 5000:
        return lambda: (call(), None)[1]
    return call


def kernels():
    benchlib.header("kernel weights and uncertainty, d = 20", case_width=25, memory=True)
    for case, peers in [("weights-t", ["numpy"]), ("weights-gauss", ["numpy", "sklearn"]), ("uncertainty", ["numpy"])]:
        for n in (1000, 5000, 20000):
            sides = ["ours"] + (peers if n <= 5000 else [])
            benchlib.measure(f"{case} N=M={n}", kernel_case, sides, {"case": case, "n": n}, tolerance=1e-12)


# ---------------------------------------------------------------------------------------------------------------
# Input reduction

def peer_reduce(predict_proba, text, feature_columns, top_k=1000):
    """The greedy word removal in plain Python, tokenised once at runs of whitespace."""
    random.seed(121)
    np.random.seed(1211)
    probs, _ = predict_proba(pd.DataFrame([text], columns=feature_columns))
    target = np.argmax(probs)
    words = re.sub("([.,!])", r"\1 ", text).split()
    z = words.copy()
    top_k = np.minimum(top_k, len(words))
    ranked = []
    result = None
    while len(z) >= 2:
        y_list = []
        for i in range(len(words)):
            candidate = words.copy()
            del candidate[i]
            y_list.append(" ".join(candidate))
        result, _ = predict_proba(pd.DataFrame(y_list, columns=feature_columns))
        result = np.asarray(result)
        ind_max = np.argmax(result[:, target])
        words_store = words.copy()
        words = y_list[ind_max].split()
        ranked.append(words_store[ind_max])
        if np.argmax(result[ind_max, :]) == target:
            z = words.copy()
        else:
            ranked.pop()
            words = words_store
            break
    inds = np.argsort(result[:, target])[::-1] if len(z) >= 2 else [0]
    for p in inds:
        ranked.append(words[p])
    ranked.reverse()
    return z, ranked[:top_k]


class TimedModel:
    def __init__(self, vectorizer, classifier):
        self.vectorizer, self.classifier = vectorizer, classifier
        self.seconds, self.texts = 0.0, []

    def __call__(self, frame):
        start = time.perf_counter()
        texts = frame["text"].tolist()
        self.texts.append(texts)
        probs = self.classifier.predict_proba(self.vectorizer.transform(texts))
        self.seconds += time.perf_counter() - start
        return probs, probs.argmax(axis=1)


def reduction_case(side, words):
    from sklearn.feature_extraction.text import HashingVectorizer
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(5)
    vocabulary = [f"w{i}" for i in range(400)] + ["good", "great", "bad", "awful"]

    def sentence(n, mood):
        chosen = list(rng.choice(vocabulary[:400], size=n))
        chosen[rng.integers(n)] = mood
        return " ".join(chosen)
    train = [sentence(30, m) for m in ["good", "great", "bad", "awful"] * 100]
    labels = [int(t.split().count("good") + t.split().count("great") > 0) for t in train]
    vectorizer = HashingVectorizer(n_features=2 ** 16, alternate_sign=False)
    classifier = LogisticRegression(max_iter=500).fit(vectorizer.transform(train), labels)
    text = sentence(words, "good")
    if side == "ours":
        from quorseti.algorithms.input_reduction.proseshrinker import IRExplainer_bb_text

        def ours():
            model = TimedModel(vectorizer, classifier)
            out = IRExplainer_bb_text(model, [0, 1], feature_columns=["text"]).explain_instance(text, info=False)
            return benchlib.Own((out, model.texts), model.seconds)
        return ours

    def peer():
        model = TimedModel(vectorizer, classifier)
        out = peer_reduce(model, text, ["text"])
        return benchlib.Own((out, model.texts), model.seconds)
    return peer


def reduction():
    benchlib.header("input reduction, own time (the model's left out); same model calls and result required",
                    case_width=22)
    for words in (20, 100, 300):
        benchlib.measure(f"{words} words", reduction_case, ["ours", "python"], {"words": words},
                         check=lambda a, b: a == b,
                         note=lambda m: f"{len(m.value['ours'][1])} model calls, "
                                        f"{sum(map(len, m.value['ours'][1]))} rows")


# ---------------------------------------------------------------------------------------------------------------
# Likelihood compensation

def compensation_case(side):
    from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
    from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
    from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer

    features = [f"x{i}" for i in range(8)]
    rng = np.random.default_rng(2)
    rows = rng.normal(size=(20, 8))
    weights = np.linspace(0.5, 2.0, 8)
    y = np.tanh(rows @ weights) + rng.normal(scale=0.3, size=20)
    frame = pd.DataFrame(rows, columns=features).assign(y=y, pred=np.tanh(rows @ weights))
    record = ExplainConfig(input_data_type=InputDataType.STRUCTURED, problem_type=ProblemType.REGRESSION,
                           metric_types=[ExplainabilityMetricType.CONTRASTIVE_ANAMOLY], features=features,
                           label_column="y", prediction_column="pred",
                           parameters={"contrastive_anamoly": {"sigma_yf": 0.3, "x_scales": rows.std(axis=0)}})

    def call():
        calls = []

        def model(batch):
            calls.append(len(batch))
            return np.tanh(np.asarray(batch) @ weights)
        ContrastiveAnomalyExplainer(record).explain(data=frame, scoring_fn=model)
        return calls
    return call


def compensation():
    benchlib.header("likelihood compensation: 20 rows, 8 features (no peer)", case_width=22)
    benchlib.measure("explain", compensation_case, ["ours"],
                     note=lambda m: f"{len(m.value['ours']) / 20:.1f} callback calls and "
                                    f"{sum(m.value['ours']) / 20:.0f} rows per row ({set(m.value['ours'])} rows per "
                                    f"call); {benchlib.seconds_text(m.warm_median('ours') / 20)} per row (warm median)")


def main():
    kernels()
    reduction()
    compensation()


if __name__ == "__main__":
    benchlib.run(main)
