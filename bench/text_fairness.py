"""Text fairness toolkit against peers measured in the same run.

1. Normaliser + tokenizer + matcher of the annotation stand-in (C++) on 1e5 documents (ASCII and UTF-8, 20 to 200
   words) against a pure-Python version of the same rules (tokens and matches must be equal), and normalise + split
   against pyarrow.compute's lower/replace/split (normalised texts must be equal); 10k keywords against
   pyahocorasick (reported beside it: pyahocorasick matches blank-delimited words, so its hit count differs; needs
   the benchmark environment).
2. Graph + descent for the post-processor, n = 2e4, d = 128, against scikit-learn's radius graph, SciPy's Laplacian
   and conjugate gradient on (I + lambda L) F = Y; the largest |dF| is checked.
3. Protected-attribute extraction on local[2], 2e5 rows, against a pandas-UDF version of the annotation layer
   (same rules in Python); the group counts must be equal.

bench/benchlib.py measures (first call in a fresh process, warm minimum and median), compares and prints the ratios
ours / peer (above 1: slower). Run from bench/ with the worktree's interpreter (or `make bench`).
"""
import os
import re
import sys

import benchlib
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


def arrow_layer(docs):
    lowered = pc.utf8_lower(pa.array(docs))
    blanked = pc.replace_substring_regex(lowered, r"[^a-z0-9_\s.,:;]", " ")
    collapsed = pc.utf8_trim_whitespace(pc.replace_substring_regex(blanked, r"\s+", " "))
    return collapsed, pc.split_pattern(collapsed, " ")


LABELS = {w: (0 if w in GENDERED[0::2] else 1) for w in GENDERED}


def layer(side):
    """Tokens and matches of 1e5 documents: the C++ layer ("ours") or the same rules in Python."""
    docs = documents(10**5)
    if side == "ours":
        matcher = _textkernels.Matcher([[w for w in GENDERED if LABELS[w] == 0],
                                        [w for w in GENDERED if LABELS[w] == 1]])

        return lambda: our_layer(docs, EXCEPTIONS, matcher)
    return lambda: py_layer(docs, EXCEPTIONS, LABELS)


def same_layer(ours, peer):
    """Ours as Python tokens (decoded here, untimed) against the Python layer's tokens and matches."""
    offsets, data, codes = ours
    return decoded(offsets, data) == peer[0] and codes.tolist() == peer[1]


def normalise_split(side):
    """Normalised texts and their blank-separated pieces of 1e5 documents: C++ or pyarrow.compute."""
    docs = documents(10**5)
    if side == "ours":
        def ours():
            offsets, data = _textkernels.normalize(*_text_buffers(pa.array(docs)), True)
            _textkernels.tokenize(offsets, data, None, None, [])
            return offsets, data
        return ours
    return lambda: arrow_layer(docs)[0]


def same_normalised(ours, peer):
    """The normalised texts, both sides turned into Python strings here (untimed)."""
    return decoded(*ours) == peer.to_pylist()


def keyword_texts():
    rng = np.random.default_rng(SEED)
    letters = list("abcdefghijklmnopqrstuvwxyz")
    keywords = sorted({"".join(rng.choice(letters, rng.integers(3, 9))) for _ in range(12000)})
    keywords = (keywords + COMMON[:40])[:10**4]
    return keywords, [py_normalize(d) for d in documents(10**5)]


def keywords(side):
    """Hits of 10k keywords in 1e5 normalised documents: whole tokens (ours) or blank-delimited words."""
    words, texts = keyword_texts()
    if side == "ours":
        def ours():
            many = _textkernels.Matcher([words])
            offsets, data = _textkernels.normalize(*_text_buffers(pa.array(texts)), True)
            _, _, _, t_off, t_data = _textkernels.tokenize(offsets, data, None, None, [])
            return int((many.match(t_off, t_data, None) >= 0).sum())
        return ours
    import ahocorasick

    def peer():
        automaton = ahocorasick.Automaton()
        for word in words:
            automaton.add_word(f" {word} ", word)
        automaton.make_automaton()
        return sum(sum(1 for _ in automaton.iter(f" {t} ")) for t in texts)
    return peer


def bench_layer():
    docs = documents(10**5)
    benchlib.header(f"annotation layer: {len(docs)} documents, {sum(len(d) for d in docs) / 1e6:.1f} MB",
                    case_width=26, side_width=15)
    benchlib.measure("normalise+tokenise+match", layer, ["ours", "python"], check=same_layer)
    benchlib.measure("normalise + split", normalise_split, ["ours", "pyarrow"], check=same_normalised)
    try:
        import ahocorasick  # noqa: F401
    except ImportError:
        print("  10k keywords: pyahocorasick not installed (make bench installs it)")
        return
    benchlib.measure("10k keywords", keywords, ["ours", "pyahocorasick"], check=None,
                     note=lambda m: f"hits: ours {m.value['ours']} whole tokens, pyahocorasick "
                                    f"{m.value['pyahocorasick']} blank-delimited words (marks attached to words are "
                                    "not split there)")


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


def local_spark():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "2").config("spark.driver.memory", "3g")
             .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


_extraction_frame = []


def extraction(side):
    """Group counts of 2e5 documents on local[2]: the prepare step ("ours") or a pandas UDF with the same rules."""
    import pandas as pd
    from fairloom.fairness.datasets.prosetabulator import TextPrepareStructuredData, metadata_folder
    from pyspark.sql import functions as F

    from fairloom.fairness import languagehelpers

    spark = local_spark()
    if not _extraction_frame:
        frame = spark.createDataFrame(pd.DataFrame({"doc": documents(2 * 10**5, seed=SEED + 1)})).repartition(4)
        frame = frame.cache()
        frame.count()
        _extraction_frame.append(frame)
    frame = _extraction_frame[0]
    metadata = {"gender": "gender_words.json"}
    if side == "ours":
        def ours():
            result = TextPrepareStructuredData(metadata, "doc").fit_transform(frame)
            return {r["gender"]: r["count"] for r in result.groupBy("gender").count().collect()}
        return ours
    exceptions = [e.lower() for e in languagehelpers.get_token_exceptions(metadata_folder, metadata)]
    words = languagehelpers.get_patterns(metadata_folder, metadata, {"gender": ["female", "male"]})["gender"]
    labels = {w: 0 for w in words["female"]}
    labels.update({w: 1 for w in words["male"]})

    @F.pandas_udf("struct<freqs: array<double>, grp: string>")
    def python_layer(texts: pd.Series) -> pd.DataFrame:
        freqs, groups = py_groups(texts.tolist(), exceptions, labels)
        return pd.DataFrame({"freqs": freqs, "grp": groups})

    def peer():
        result = frame.select(python_layer("doc").alias("x")).select("x.grp")
        return {r["grp"]: r["count"] for r in result.groupBy("grp").count().collect()}
    return peer


def bench_extraction():
    spark = local_spark()
    benchlib.header("protected-attribute extraction on local[2], 200000 rows", case_width=26)
    benchlib.measure("group counts", extraction, ["ours", "pandas udf"], check=lambda a, b: a == b,
                     note=lambda m: f"group counts {m.value['ours']}")
    spark.stop()


# ---- graph and descent ---------------------------------------------------------------------------------------------


GRAPH_N, GRAPH_D, GRAPH_CLASSES, THETA, LAMBDA, TOL = 2 * 10**4, 128, 3, 1.0, 1.0, 1e-8


def graph_data():
    rng = np.random.default_rng(SEED)
    # Points near a few low-dimensional patches, as projected sentence embeddings are: a sparse radius graph.
    centres = rng.normal(size=(40, GRAPH_D))
    x = centres[rng.integers(0, 40, GRAPH_N)] + 0.05 * (rng.normal(size=(GRAPH_N, 6)) @ rng.normal(size=(6, GRAPH_D)))
    y = rng.normal(size=(GRAPH_N, GRAPH_CLASSES))
    tau = float(np.quantile(np.linalg.norm(x[:2000, None] - x[None, :2000], axis=2)[np.triu_indices(2000, 1)], 0.002))
    return x, y, tau


def graph(side):
    """The radius graph's Laplacian L and the solution F of (I + lambda L) F = Y."""
    x, y, tau = graph_data()
    if side == "ours":
        from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers import equitysmoother_helper as helper

        def ours():
            laplacian, _, _ = helper.graph_laplacian(x, None, tau, THETA, GRAPH_N, -1)
            return laplacian.nnz - GRAPH_N, helper.batch_coordinate_descent_py(laplacian, y, LAMBDA, 10000, TOL)
        return ours
    import scipy.sparse as sp
    from scipy.sparse.csgraph import laplacian as csgraph_laplacian
    from scipy.sparse.linalg import cg
    from sklearn.neighbors import radius_neighbors_graph

    def peer():
        distances = radius_neighbors_graph(x, tau, mode="distance", n_jobs=-1)
        distances.data = np.exp(-THETA * distances.data ** 2)
        lap = csgraph_laplacian(distances)
        system = sp.identity(GRAPH_N, format="csr") + LAMBDA * lap
        return lap.nnz - GRAPH_N, np.column_stack([cg(system, y[:, c], rtol=1e-12)[0] for c in range(GRAPH_CLASSES)])
    return peer


def graph_gap(ours, peer):
    """Largest |dF| (the stored entries of the two Laplacians are counted apart: SciPy's holds a few more)."""
    return float(np.abs(ours[1] - peer[1]).max())


def bench_graph():
    _, _, tau = graph_data()
    benchlib.header(f"graph + descent: n = {GRAPH_N}, d = {GRAPH_D}, tau = {tau:.3f} (peer: scikit-learn radius graph, "
                    "SciPy Laplacian and conjugate gradient)", case_width=26, side_width=16)
    # The descent stops at a tolerance of 1e-8 on the update, conjugate gradient at 1e-12.
    benchlib.measure("graph + descent", graph, ["ours", "sklearn+scipy"], check=graph_gap, tolerance=1e-8,
                     note=lambda m: f"stored off-diagonal Laplacian entries: ours {m.value['ours'][0]}, SciPy "
                                    f"{m.value['sklearn+scipy'][0]}")


def main():
    bench_layer()
    bench_graph()
    bench_extraction()


if __name__ == "__main__":
    benchlib.run(main)
