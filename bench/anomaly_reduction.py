"""Anomaly utilities and input reduction against their plain NumPy / pure-Python forms.

1. Kernel weights ("t", "gauss") and the predictive uncertainty at N = M = 1,000 and 5,000 (ours also 20,000),
   d = 20, against the NumPy form (distances by the norm expansion, kernel, row sums) and, for "gauss",
   scikit-learn's `rbf_kernel`. Each measurement runs in a subprocess of its own: first call, best warm call, and
   the peak resident memory the calls add. Outputs of both sides are compared at 1,000.
2. Input reduction of 20-, 100- and 300-word texts under a hashing-vectorizer logistic model, against the
   word-removal algorithm written in plain Python (same tokenisation): both must make the same model calls and give
   the same result; "own" time is the total minus the time spent inside the model.
3. Likelihood compensation through the anomaly explainer: callback calls and rows per explained row.

Run: .venv/bin/python bench/anomaly_reduction.py
"""
import json
import random
import re
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

D = 20
WARM = 3


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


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


def one(case, side, n):
    """Runs in a subprocess: times one side and reports its peak memory."""
    from orvanta.metrics.explainability.explainers.contrastive_anamoly import outlierhelper as oh

    X, Y, y = data(n)
    calls = {
        ("weights-t", "ours"): lambda: oh.normalized_similarity_weight(X, Y, kernel="t"),
        ("weights-t", "numpy"): lambda: numpy_weights(X, Y, "t"),
        ("weights-gauss", "ours"): lambda: oh.normalized_similarity_weight(X, Y, kernel="gauss"),
        ("weights-gauss", "numpy"): lambda: numpy_weights(X, Y, "gauss"),
        ("weights-gauss", "sklearn"): lambda: sklearn_weights(X, Y),
        ("uncertainty", "ours"): lambda: oh.quantify_uncertainty(linear, X, Y, y),
        ("uncertainty", "numpy"): lambda: numpy_uncertainty(linear, X, Y, y),
    }
    call = calls[(case, side)]
    before = peak_mb()
    start = time.perf_counter()
    out = call()
    first = time.perf_counter() - start
    del out
    warm = []
    for _ in range(WARM):
        start = time.perf_counter()
        out = call()
        warm.append(time.perf_counter() - start)
        del out
    print(json.dumps({"first": first, "warm": min(warm), "peak_mb": peak_mb() - before}))


def measure(case, side, n):
    done = subprocess.run([sys.executable, __file__, "--one", case, side, str(n)], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def kernels():
    from orvanta.metrics.explainability.explainers.contrastive_anamoly import outlierhelper as oh

    X, Y, y = data(1000)
    print("outputs at N = M = 1000, largest difference to the NumPy form:")
    print(f"  t      {np.abs(oh.normalized_similarity_weight(X, Y) - numpy_weights(X, Y, 't')).max():.2e}")
    ours = oh.normalized_similarity_weight(X, Y, kernel="gauss")
    print(f"  gauss  {np.abs(ours - numpy_weights(X, Y, 'gauss')).max():.2e}"
          f"  (rbf_kernel: {np.abs(ours - sklearn_weights(X, Y)).max():.2e})")
    print(f"  uncertainty  {np.abs(oh.quantify_uncertainty(linear, X, Y, y) - numpy_uncertainty(linear, X, Y, y)).max():.2e}")
    print()
    print(f"{'case':<15}{'N=M':>7}{'side':>9}{'first s':>10}{'warm s':>10}{'peak MB':>10}{'peer/ours':>11}")
    for case, peers in [("weights-t", ["numpy"]), ("weights-gauss", ["numpy", "sklearn"]), ("uncertainty", ["numpy"])]:
        for n in (1000, 5000, 20000):
            ours = measure(case, "ours", n)
            print(f"{case:<15}{n:>7}{'ours':>9}{ours['first']:>10.4f}{ours['warm']:>10.4f}{ours['peak_mb']:>10.1f}")
            if n > 5000:
                continue
            for peer in peers:
                theirs = measure(case, peer, n)
                print(f"{case:<15}{n:>7}{peer:>9}{theirs['first']:>10.4f}{theirs['warm']:>10.4f}"
                      f"{theirs['peak_mb']:>10.1f}{theirs['warm'] / ours['warm']:>10.1f}x")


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


def reduction():
    from quorseti.algorithms.input_reduction.proseshrinker import IRExplainer_bb_text
    from sklearn.feature_extraction.text import HashingVectorizer
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(5)
    vocabulary = [f"w{i}" for i in range(400)] + ["good", "great", "bad", "awful"]
    def sentence(n, mood):
        words = list(rng.choice(vocabulary[:400], size=n))
        words[rng.integers(n)] = mood
        return " ".join(words)
    train = [sentence(30, m) for m in ["good", "great", "bad", "awful"] * 100]
    labels = [int(t.split().count("good") + t.split().count("great") > 0) for t in train]
    vectorizer = HashingVectorizer(n_features=2 ** 16, alternate_sign=False)
    classifier = LogisticRegression(max_iter=500).fit(vectorizer.transform(train), labels)

    print(f"{'words':>6}{'model calls':>13}{'rows':>8}{'ours own s':>12}{'peer own s':>12}{'peer/ours':>11}"
          f"{'ours first':>12}")
    for n in (20, 100, 300):
        text = sentence(n, "good")
        timings = {}
        outputs = {}
        for side in ("ours", "peer"):
            best = None
            for run in range(1 + WARM):
                model = TimedModel(vectorizer, classifier)
                start = time.perf_counter()
                if side == "ours":
                    out = IRExplainer_bb_text(model, [0, 1], feature_columns=["text"]).explain_instance(
                        text, info=False)
                else:
                    out = peer_reduce(model, text, ["text"])
                own = time.perf_counter() - start - model.seconds
                if run == 0:
                    timings[side + "-first"] = own
                else:
                    best = own if best is None else min(best, own)
            timings[side] = best
            outputs[side] = (out, model.texts)
        assert outputs["ours"] == outputs["peer"], "different calls or results"
        texts = outputs["ours"][1]
        print(f"{n:>6}{len(texts):>13}{sum(map(len, texts)):>8}{timings['ours']:>12.4f}{timings['peer']:>12.4f}"
              f"{timings['peer'] / timings['ours']:>10.1f}x{timings['ours-first']:>12.4f}")


# ---------------------------------------------------------------------------------------------------------------
# Likelihood compensation

def compensation():
    from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
    from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
    from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer

    features = [f"x{i}" for i in range(8)]
    rng = np.random.default_rng(2)
    rows = rng.normal(size=(20, 8))
    weights = np.linspace(0.5, 2.0, 8)
    calls = []

    def model(batch):
        calls.append(len(batch))
        return np.tanh(np.asarray(batch) @ weights)

    y = np.tanh(rows @ weights) + rng.normal(scale=0.3, size=20)
    frame = pd.DataFrame(rows, columns=features).assign(y=y, pred=np.tanh(rows @ weights))
    record = ExplainConfig(input_data_type=InputDataType.STRUCTURED, problem_type=ProblemType.REGRESSION,
                           metric_types=[ExplainabilityMetricType.CONTRASTIVE_ANAMOLY], features=features,
                           label_column="y", prediction_column="pred",
                           parameters={"contrastive_anamoly": {"sigma_yf": 0.3, "x_scales": rows.std(axis=0)}})
    start = time.perf_counter()
    ContrastiveAnomalyExplainer(record).explain(data=frame, scoring_fn=model)
    seconds = time.perf_counter() - start
    print(f"20 rows, 8 features: {len(calls) / 20:.1f} callback calls and {sum(calls) / 20:.0f} rows per row "
          f"({set(calls)} rows per call), {seconds / 20 * 1000:.2f} ms per row")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        one(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        print("== kernel weights and uncertainty")
        kernels()
        print("\n== input reduction")
        reduction()
        print("\n== likelihood compensation")
        compensation()
