"""Hostile values that once reached C++ unchecked: text holding a lone surrogate, arrays NumPy cannot convert, sizes
no data can need, and a scan too long to wait for. Each gets a Python exception that names the argument."""
import datetime as dt
import json
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
from fairloom.annotate import _textkernels as textkernels
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers import _smoothing as smoothing
from fairloom.fairness.metrics import _kernels as kernels
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import ContrastiveTabularExplainer
from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import compute_numeric_columns
from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor
from orvanta.metrics.fairness.impl.subsetscanplug import MDSSEvaluator

SURROGATE = "\udcff"
ONE_CELL = ([[0]], [1], [1.0], [1.0], [0.5])


def scan(*cells, score="Bernoulli", restarts=1):
    return kernels.subset_scan(*cells, score, True, 0.2, 1.0, restarts, 0)


TWO_CELLS = ([[0, 1], [1, 0]], [2, 2], [5.0, 4.0], [3.0, 1.0], [0.4, 0.3])


def scan_score(subset):
    return kernels.subset_score(*TWO_CELLS, "Bernoulli", True, 0.2, 0.1, subset)


def gridfoil_stats(base_values):
    """The training statistics check of the contrastive tabular explainer, on a configuration stand-in."""
    explainer = ContrastiveTabularExplainer.__new__(ContrastiveTabularExplainer)
    stats = {key: [] for key in ["base_values", "stds", "mins", "maxs", "categorical_counts"]}
    stats["base_values"] = base_values
    explainer.config = types.SimpleNamespace(training_stats=stats, categorical_columns=[], numeric_features=[])
    return explainer._ContrastiveTabularExplainer__validate_and_get_stats()


CASES = [
    # caller arrays NumPy cannot convert
    ("measures of text", lambda: kernels.performance_measures([1, 2, 3, "x"], [1, 2, 3, 4]), ValueError,
     "argument 'unprivileged' cannot be read as float64: could not convert string to float: 'x'"),
    ("ragged group totals", lambda: kernels.smoothed_edf([[0, 1], [1]], [1.0, 0.0]), ValueError,
     "argument 'totals' cannot be read as float64"),
    ("object as favourable counts", lambda: kernels.smoothed_edf([0, 1], object()), TypeError,
     "argument 'favourable' cannot be read as float64"),
    ("scan codes of text", lambda: scan([["a"]], *ONE_CELL[1:]), ValueError, "argument 'codes' cannot be read as int32"),
    ("ridge of text", lambda: PositiveCoefficientsRegressor().fit([["a"]], [1.0]), ValueError,
     "argument 'X' cannot be read as float64"),
    ("text offsets of text", lambda: textkernels.normalize(["a"], None, None), ValueError,
     "argument 'offsets' cannot be read as int64"),
    ("smoothing graph of text", lambda: smoothing.laplacian_descent(["x"], [], [], [[1.0]], 1.0, 10, 1e-9),
     ValueError, "argument 'indptr' cannot be read as int64"),
    ("ridge target of text", lambda: PositiveCoefficientsRegressor().fit([[1.0]], ["a"]), ValueError,
     "argument 'y' cannot be read as float64"),
    # sizes taken from arguments
    ("negative cardinality",
     lambda: scan(np.zeros((0, 2), dtype=np.int32), [-1, -1], [], [], []), ValueError,
     r"argument 'cardinality' must not hold negative counts \(got -1\)"),
    ("cardinality beyond memory",
     lambda: scan(np.zeros((0, 9), dtype=np.int32), [2**31 - 1] * 9, [], [], []), ValueError,
     "argument 'cardinality' asks for"),
    ("ridge of 60000 empty columns", lambda: PositiveCoefficientsRegressor().fit(np.zeros((0, 60000)), []),
     ValueError, "argument 'X' asks for 60000 x 60000 elements of 8 bytes"),
    ("embedding width beyond memory", lambda: textkernels.embed_hashed([0, 1], b"a", None, 2**62), ValueError,
     "argument 'dims' asks for 1 x 4611686018427387904 elements of 8 bytes"),
    ("subset of 2**40 dimensions", lambda: scan_score(range(2**40)), ValueError,
     "argument 'subset' asks for 1099511627776 elements of 24 bytes"),
    ("subset of 2**40 codes", lambda: scan_score([range(2**40), []]), ValueError,
     "argument 'subset' asks for 1099511627776 elements of 4 bytes"),
    ("subset code beyond int32", lambda: scan_score([[2**64], []]), OverflowError,
     "argument 'subset' must be an integer from -2147483648 to 2147483647"),
    ("subset of text", lambda: scan_score("ab"), TypeError, "argument 'subset' must hold one sequence"),
    ("numeric columns of a claimed 10**12 features",
     lambda: compute_numeric_columns(range(10**12), []), ValueError,
     "argument 'base_value' asks for 1000000000000 elements of 8 bytes"),
    ("training base values of a claimed 10**12 features",
     lambda: gridfoil_stats(range(10**12)), ValueError,
     "argument 'base_values' asks for 1000000000000 elements of 32 bytes"),
    # caller text
    ("bare matcher", lambda: len(textkernels.Matcher.__new__(textkernels.Matcher)), TypeError,
     r"Matcher object is not initialized: create it by calling Matcher\(...\)"),
    ("matcher method on another object", lambda: textkernels.Matcher.match(object(), [0], None, None), TypeError,
     "a 'Matcher' object is required"),
    ("surrogate match pattern", lambda: textkernels.Matcher([["\udcff"]]), ValueError,
     "argument 'every pattern list' is not valid text"),
    ("surrogate scoring function", lambda: scan(*ONE_CELL, score=SURROGATE), ValueError,
     "argument 'score_function' is not valid text: 'utf-8' codec can't encode"),
    ("undecodable bytes as scoring function", lambda: scan(*ONE_CELL, score=b"\xff"), ValueError,
     r"unknown scoring function b'\\xff'"),
    ("number as scoring function", lambda: scan(*ONE_CELL, score=3), TypeError,
     "argument 'score_function' must be str, not int"),
]


@pytest.mark.parametrize("call, error, message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_hostile_values_get_a_python_error_naming_the_argument(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_refused_text_keeps_the_interpreters_error_as_its_cause():
    with pytest.raises(ValueError) as caught:
        scan(*ONE_CELL, score="Bern" + SURROGATE)
    assert isinstance(caught.value.__cause__, UnicodeEncodeError)


@pytest.mark.parametrize("subset", [((0,), ()), [range(1), []], [np.array([0], dtype=np.int64), []]])
def test_a_subset_of_any_integer_sequences_scores_as_lists_do(subset):
    assert scan_score(subset) == scan_score([[0], []])


def test_a_fractional_subset_code_is_refused():
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        scan_score([[0.5], []])


def test_bytes_still_name_a_scoring_function():
    assert scan(*ONE_CELL, score=b"Bernoulli") == scan(*ONE_CELL, score="Bernoulli")


def test_a_feature_expression_keeps_text_the_codec_cannot_encode():
    parsed = FeatureObjectParser.parse_feature_expr(f"1 < a{SURROGATE}b <= 3")
    assert (parsed.left_operand, parsed.feature_name, parsed.right_operand) == ("1", f"a{SURROGATE}b", "3")


@pytest.mark.parametrize("field, value, expected", [
    ("direction", SURROGATE, "direction should be positive or negative."),
    ("scoreFunction", SURROGATE, "Scoring function should be Bernoulli or BerkJones or Poisson."),
])
def test_scan_settings_holding_any_text_are_judged_as_text(field, value, expected):
    evaluator = MDSSEvaluator()
    with pytest.raises(ValueError, match=expected):
        evaluator._get_features_to_evaluate({evaluator.get_metric_type(): {field: value}})


def test_a_date_format_the_codec_cannot_encode_is_refused_by_name(monkeypatch):
    monkeypatch.setattr(DateTimeUtil, "date_format", "%Y" + SURROGATE)
    with pytest.raises(ValueError, match="argument 'date_format' is not valid text"):
        DateTimeUtil.get_datetime_iso_format(dt.datetime(2020, 1, 2))


def test_column_preparation_without_a_spark_session_says_so():
    script = textwrap.dedent("""
        import pandas as pd
        from orvanta.metrics.fairness.util import tablecruncher
        frame = pd.DataFrame({"a": [1, 2], "y": [0, 1]})
        for call in (lambda: tablecruncher.process_protected_attributes(frame, "a", [1], [2]),
                     lambda: tablecruncher.process_favorable_label(frame, "y", [1])):
            try:
                call()
            except RuntimeError as error:
                assert "argument 'df': the Spark column functions need an active Spark session" in str(error), error
            else:
                raise AssertionError("no RuntimeError")
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.stdout.strip() == "ok", done.stderr[-2000:]


@pytest.mark.parametrize("module", ["orvanta.clients.readers.backgroundreader",
                                    "orvanta.metrics.drift_v2.utils.backgroundtasks"])
def test_coroutine_methods_refuse_a_self_of_another_type(module):
    # In a child interpreter: a method that took None as its coroutine would end it with a segmentation fault.
    script = textwrap.dedent(f"""
        import json
        from {module} import _NativeCoroutine as coroutine
        calls = {{"send": (None,), "throw": (ValueError,), "close": (), "__next__": (), "__await__": ()}}
        refusals = {{}}
        for name, args in calls.items():
            for self in (None, object()):
                key = name + " on " + type(self).__name__
                try:
                    getattr(coroutine, name)(self, *args)
                except BaseException as error:
                    refusals[key] = type(error).__name__
                else:
                    refusals[key] = "no error"
        print(json.dumps(refusals))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    refusals = json.loads(done.stdout)
    names = [f"{name} on {kind}" for name in ["send", "throw", "close", "__next__", "__await__"]
             for kind in ["NoneType", "object"]]
    assert refusals == dict.fromkeys(names, "TypeError")


# Calls that would run for hours: two billion scan restarts; three thousand prototypes picked among six thousand; two
# billion smoothing sweeps that no tolerance ends; a billion or more feature positions of which none is numeric (as
# many as the result could hold in an eighth of the memory, so that the size check lets the loop start).
LONG_CALLS = {
    "numeric columns": ("""
        import os
        from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import compute_numeric_columns
        features = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 64
    """, "compute_numeric_columns(range(features), range(features))"),
    "graph smoothing": ("""
        import numpy as np
        from scipy import sparse
        from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers import _smoothing
        graph = sparse.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(20000, 20000)).tocsr()
    """, "_smoothing.laplacian_descent(graph.indptr, graph.indices, graph.data, np.ones((20000, 2)), 1.0, "
         "2**31 - 1, -1.0)"),
    "subset scan": ("""
        from fairloom.fairness.metrics import _kernels
    """, "_kernels.subset_scan([[0, 1], [1, 0]], [2, 2], [5.0, 4.0], [3.0, 1.0], [0.4, 0.3], 'Bernoulli', True, "
         "0.2, 0.1, 2**31 - 1, 7)"),
    "prototype selection": ("""
        import numpy as np
        from orvanta.metrics.explainability.explainers.protodash.setselection import HeuristicSetSelection
        rng = np.random.default_rng(0)
        points, candidates = rng.normal(size=(200, 20)), rng.normal(size=(6000, 20))
    """, "HeuristicSetSelection(points, candidates, 3000)"),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_kernel(name):
    # The interrupt arrives while the kernel runs, with the GIL released or held (a loop over Python objects): it
    # comes from another process, since a thread of the child's would wait for the GIL until the kernel's end. The
    # sender starts once the imports are done, so that a slow start on a busy machine is not what gets interrupted,
    # and within the `try`, so that a machine slow to reach the call cannot interrupt the child outside it. The child
    # sets Python's own Ctrl-C handler: a runner started in the background of a shell ignores SIGINT, and its
    # children inherit that.
    setup, call = LONG_CALLS[name]
    script = textwrap.dedent("""
        import os, signal, subprocess, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        exec(SETUP)
        sender = None
        try:
            sender = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, time; time.sleep(1); "
                                       "os.kill(int(sys.argv[1]), signal.SIGINT)", str(os.getpid())])
            exec(CALL)
        except KeyboardInterrupt:
            print("interrupted")
        if sender is not None:
            sender.wait()  # the signal is sent before the child ends, never to a pid used again
    """).replace("SETUP", repr(textwrap.dedent(setup))).replace("CALL", repr(call))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "interrupted", done.stderr[-2000:]
