"""Text fairness toolkit against peers measured in the same run.

1. Normaliser + tokenizer + matcher of the annotation stand-in (C++) on 1e5 documents (ASCII and UTF-8, 20 to 200
   words) against a pure-Python version of the same rules (tokens must be equal) and against pyarrow.compute's
   lower/replace/split; 10k keywords against pyahocorasick (reported; needs the benchmark environment).
2. Protected-attribute extraction on local[2], 2e5 rows, against a pandas-UDF version of the annotation layer
   (same rules in Python); the group counts must be equal.
3. Graph + descent for the post-processor, n = 2e4, d = 128, against scikit-learn's radius graph, SciPy's Laplacian
   and conjugate gradient on (I + lambda L) F = Y; the largest |dF| is printed.

Run with the worktree's interpreter (or `make bench`); each ratio is peer time / our time, first call and warm.
"""
import os
import re
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from fairloom.annotate import _text_buffers, _textkernels

SEED = 7
COMMON = ("the a an of to and in is was for on that with as it at by from this be are or not have had but what all "
          "were when we there can your which their said if do will each about how up out them then many some so "
          "would other into has more two time could no way been people my than first water call who oil now find "
          "long down day did get come made may part over new sound take only little work know place year live").split()
GENDERED = "she he her him woman man mother father queen king sister brother aunt uncle".split()
ACCENTED = "café naïve Zoë façade jalapeño São Ærø déjà-vu — “quoted” Straße".split()
PUNCT = [",", ".", ";", ":", "!", "?", ")", ""]
EXCEPTIONS = ["mother nature", "big brother", "man made"]


def documents(count, seed=SEED):
    rng = np.random.default_rng(seed)
    vocabulary = np.array(COMMON + GENDERED)
    docs = []
    for i in range(count):
        words = list(vocabulary[rng.integers(0, len(vocabulary), rng.integers(20, 201))])
        if i % 2:  # the UTF-8 half
            for k in rng.integers(0, len(words), 5):
                words[k] = ACCENTED[k % len(ACCENTED)]
        for k in rng.integers(0, len(words), 6):
            words[k] = words[k].capitalize() + PUNCT[k % len(PUNCT)]
        if i % 7 == 0:
            words.insert(3, "Mother Nature")
        docs.append(" ".join(words))
    return docs


# ---- the rules in plain Python -------------------------------------------------------------------------------------

_BLANKED = re.compile(r"[^A-Za-z0-9_\s.,:;]")
_EDGES = ".,:;!?()[]{}"


def py_normalize(text):
    return " ".join(_BLANKED.sub(" ", text).split()).lower()


def py_tokens(text, exceptions):
    """Tokens of a normalised (ASCII) text: runs between blanks, edge marks split off, exceptions kept whole."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text[i].isspace():
            i += 1
            continue
        kept = 0
        for phrase in exceptions:
            stop = i + len(phrase)
            if text[i:stop].lower() == phrase and (stop == n or text[stop].isspace() or text[stop] in _EDGES):
                kept = max(kept, len(phrase))
        if kept:
            out.append(text[i:i + kept])
            i += kept
            continue
        stop = i
        while stop < n and not text[stop].isspace():
            stop += 1
        start, end = i, stop
        while start < end and text[start] in _EDGES:
            out.append(text[start])
            start += 1
        tail = end
        while tail > start and text[tail - 1] in _EDGES:
            tail -= 1
        if start < tail:
            out.append(text[start:tail])
        out.extend(text[tail:end])
        i = stop
    return out


def py_layer(docs, exceptions, table):
    tokens, codes = [], []
    for doc in docs:
        for token in py_tokens(py_normalize(doc), exceptions):
            tokens.append(token)
            codes.append(table.get(token.lower(), -1))
    return tokens, codes


def our_layer(docs, exceptions, matcher):
    array = pa.array(docs)
    offsets, data = _textkernels.normalize(*_text_buffers(array), True)
    _, _, _, token_offsets, token_data = _textkernels.tokenize(offsets, data, None, None, exceptions)
    codes = matcher.match(token_offsets, token_data, None)
    return token_offsets, token_data, codes


def decoded(offsets, data):
    return [data[offsets[i]:offsets[i + 1]].decode() for i in range(len(offsets) - 1)]


def timed(function, repeats=1):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def arrow_layer(docs):
    lowered = pc.utf8_lower(pa.array(docs))
    blanked = pc.replace_substring_regex(lowered, r"[^a-z0-9_\s.,:;]", " ")
    collapsed = pc.utf8_trim_whitespace(pc.replace_substring_regex(blanked, r"\s+", " "))
    return collapsed, pc.split_pattern(collapsed, " ")


def bench_layer():
    docs = documents(10**5)
    labels = {w: (0 if w in GENDERED[0::2] else 1) for w in GENDERED}
    matcher = _textkernels.Matcher([[w for w in GENDERED if labels[w] == 0], [w for w in GENDERED if labels[w] == 1]])
    print(f"== annotation layer: {len(docs)} documents, {sum(len(d) for d in docs) / 1e6:.1f} MB")
    first, ours = timed(lambda: our_layer(docs, EXCEPTIONS, matcher))
    warm, ours = timed(lambda: our_layer(docs, EXCEPTIONS, matcher), 3)
    python_time, (py_tok, py_codes) = timed(lambda: py_layer(docs, EXCEPTIONS, labels))
    same = decoded(ours[0], ours[1]) == py_tok and ours[2].tolist() == py_codes
    print(f"C++ first {first:.2f}s warm {warm:.2f}s; pure Python {python_time:.2f}s: "
          f"ratio {python_time / first:.1f}x first, {python_time / warm:.1f}x warm; tokens and matches equal: {same}")

    def ours_split():
        offsets, data = _textkernels.normalize(*_text_buffers(pa.array(docs)), True)
        return _textkernels.tokenize(offsets, data, None, None, []), (offsets, data)

    arrow_time, (normalized, _) = timed(lambda: arrow_layer(docs), 3)
    split_time, (_, (offsets, data)) = timed(ours_split, 3)
    equal = normalized.to_pylist() == decoded(offsets, data)
    print(f"normalise + split: C++ {split_time:.2f}s, pyarrow.compute {arrow_time:.2f}s: "
          f"ratio {arrow_time / split_time:.1f}x; normalised texts equal: {equal}")

    rng = np.random.default_rng(SEED)
    letters = list("abcdefghijklmnopqrstuvwxyz")
    keywords = sorted({"".join(rng.choice(letters, rng.integers(3, 9))) for _ in range(12000)})
    keywords = (keywords + COMMON[:40])[:10**4]
    many = _textkernels.Matcher([keywords])
    texts = [py_normalize(d) for d in docs]
    start = time.perf_counter()
    offsets, data = _textkernels.normalize(*_text_buffers(pa.array(texts)), True)
    _, _, _, t_off, t_data = _textkernels.tokenize(offsets, data, None, None, [])
    ours_hits = int((many.match(t_off, t_data, None) >= 0).sum())
    ours_time = time.perf_counter() - start
    try:
        import ahocorasick
    except ImportError:
        print(f"10k keywords: C++ {ours_time:.2f}s, {ours_hits} whole-token hits; pyahocorasick not installed "
              "(make bench installs it)")
        return
    automaton = ahocorasick.Automaton()
    for word in keywords:
        automaton.add_word(f" {word} ", word)
    start = time.perf_counter()
    automaton.make_automaton()
    peer_hits = sum(sum(1 for _ in automaton.iter(f" {t} ")) for t in texts)
    peer_time = time.perf_counter() - start
    print(f"10k keywords: C++ {ours_time:.2f}s ({ours_hits} whole-token hits), pyahocorasick {peer_time:.2f}s "
          f"({peer_hits} blank-delimited hits; marks attached to words are not split there): "
          f"ratio {peer_time / ours_time:.1f}x")


# ---- extraction on Spark -------------------------------------------------------------------------------------------


def py_groups(texts, exceptions, labels):
    out_freqs, out_groups = [], []
    for text in texts:
        counts = [0.0, 0.0]
        for token in py_tokens(py_normalize(text or ""), exceptions):
            code = labels.get(token.lower())
            if code is not None:
                counts[code] += 1
        total = sum(counts)
        freqs = [c / total for c in counts] if total else counts
        if not total:
            group = "None"
        else:
            group = "female" if freqs[0] == 1.0 else "male" if freqs[1] == 1.0 else "multi-gender"
        out_freqs.append(freqs)
        out_groups.append(group)
    return out_freqs, out_groups


def bench_extraction():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import pandas as pd
    from fairloom.fairness.datasets.prosetabulator import TextPrepareStructuredData, metadata_folder
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from fairloom.fairness import languagehelpers

    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "2").config("spark.driver.memory", "3g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    docs = documents(2 * 10**5, seed=SEED + 1)
    frame = spark.createDataFrame(pd.DataFrame({"doc": docs})).repartition(4).cache()
    frame.count()
    metadata = {"gender": "gender_words.json"}
    exceptions = [e.lower() for e in languagehelpers.get_token_exceptions(metadata_folder, metadata)]
    words = languagehelpers.get_patterns(metadata_folder, metadata, {"gender": ["female", "male"]})["gender"]
    labels = {w: 0 for w in words["female"]}
    labels.update({w: 1 for w in words["male"]})

    def ours():
        result = TextPrepareStructuredData(metadata, "doc").fit_transform(frame)
        return {r["gender"]: r["count"] for r in result.groupBy("gender").count().collect()}

    @F.pandas_udf("struct<freqs: array<double>, grp: string>")
    def layer(texts: pd.Series) -> pd.DataFrame:
        freqs, groups = py_groups(texts.tolist(), exceptions, labels)
        return pd.DataFrame({"freqs": freqs, "grp": groups})

    def peer():
        result = frame.select(layer("doc").alias("x")).select("x.grp")
        return {r["grp"]: r["count"] for r in result.groupBy("grp").count().collect()}

    print(f"== extraction on local[2]: {len(docs)} rows")
    first, got = timed(ours)
    warm, got = timed(ours)
    peer_first, expected = timed(peer)
    peer_warm, expected = timed(peer)
    print(f"ours first {first:.1f}s warm {warm:.1f}s; pandas UDF first {peer_first:.1f}s warm {peer_warm:.1f}s: "
          f"ratio {peer_first / first:.1f}x first, {peer_warm / warm:.1f}x warm; group counts equal: {got == expected}")
    spark.stop()


# ---- graph and descent ---------------------------------------------------------------------------------------------


def bench_graph():
    import scipy.sparse as sp
    from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers import equitysmoother_helper as helper
    from scipy.sparse.csgraph import laplacian as csgraph_laplacian
    from scipy.sparse.linalg import cg
    from sklearn.neighbors import radius_neighbors_graph

    n, d, classes, theta, lambd, tol = 2 * 10**4, 128, 3, 1.0, 1.0, 1e-8
    rng = np.random.default_rng(SEED)
    # Points near a few low-dimensional patches, as projected sentence embeddings are: a sparse radius graph.
    centres = rng.normal(size=(40, d))
    x = centres[rng.integers(0, 40, n)] + 0.05 * (rng.normal(size=(n, 6)) @ rng.normal(size=(6, d)))
    y = rng.normal(size=(n, classes))
    tau = float(np.quantile(np.linalg.norm(x[:2000, None] - x[None, :2000], axis=2)[np.triu_indices(2000, 1)], 0.002))

    def ours():
        laplacian, _, _ = helper.graph_laplacian(x, None, tau, theta, n, -1)
        return laplacian, helper.batch_coordinate_descent_py(laplacian, y, lambd, 10000, tol)

    def peer():
        graph = radius_neighbors_graph(x, tau, mode="distance", n_jobs=-1)
        graph.data = np.exp(-theta * graph.data ** 2)
        lap = csgraph_laplacian(graph)
        system = sp.identity(n, format="csr") + lambd * lap
        return lap, np.column_stack([cg(system, y[:, c], rtol=1e-12)[0] for c in range(classes)])

    print(f"== graph + descent: n = {n}, d = {d}, tau = {tau:.3f}")
    first, (lap, f_ours) = timed(ours)
    warm, (lap, f_ours) = timed(ours)
    peer_first, (peer_lap, f_peer) = timed(peer)
    peer_warm, (peer_lap, f_peer) = timed(peer)
    print(f"edges {lap.nnz - n}; ours first {first:.2f}s warm {warm:.2f}s; scikit-learn + SciPy first "
          f"{peer_first:.2f}s warm {peer_warm:.2f}s: ratio {peer_first / first:.1f}x first, {peer_warm / warm:.1f}x "
          f"warm; max |dF| {np.abs(f_ours - f_peer).max():.2e}")


if __name__ == "__main__":
    bench_layer()
    bench_graph()
    bench_extraction()
