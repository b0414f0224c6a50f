"""Slow libraries load when a call first needs them, not when discovery loads every plug-in module."""
import pickle
import subprocess
import sys
import textwrap

import pytest

# What the first evaluation of a process used to pay for, whichever family it ran: about a second in all.
SLOW = ("nltk", "lime.lime_text", "lime.lime_tabular", "lime.lime_image", "skimage", "h5py", "imageio", "sklearn",
        "scipy.stats", "scipy.special", "pyspark.ml", "asyncio", "tqdm")


def run(script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_discovery_loads_no_slow_library():
    loaded = run(f"""
        import sys
        from orvanta.core.measurehub import MetricManager
        from orvanta.common.utils import providerscanner
        providerscanner.load_modules()
        print(sorted(name for name in {SLOW!r} if name in sys.modules))
        """)
    assert loaded == "[]"


@pytest.mark.parametrize("module, name, library, attribute", [
    ("orvanta.metrics.explainability.explainers.lime.wordsurrogate", "stopwords", "nltk.corpus", "stopwords"),
    ("orvanta.metrics.explainability.explainers.lime.picturesurrogate", "lime_image", "lime.lime_image", None),
    ("orvanta.metrics.explainability.explainers.lime.gridsurrogate", "lime_tabular", "lime.lime_tabular", None),
    ("orvanta.metrics.fairness.util.tablehelpers", "VectorUDT", "pyspark.ml.linalg", "VectorUDT"),
])
def test_a_deferred_name_becomes_an_ordinary_attribute(module, name, library, attribute):
    import importlib

    loaded = importlib.import_module(module)
    value = getattr(loaded, name)
    source = importlib.import_module(library)
    assert value is (getattr(source, attribute) if attribute else source)
    assert loaded.__dict__[name] is value
    with pytest.raises(AttributeError, match=f"^module '{module}' has no attribute 'no_such_name'$"):
        loaded.no_such_name


def test_a_deferred_class_is_made_once_and_pickles_by_reference():
    from lime.wrappers.scikit_image import SegmentationAlgorithm

    from orvanta.metrics.explainability.explainers.lime import picturesurrogate

    made = picturesurrogate._SegmentationWithMap
    assert issubclass(made, SegmentationAlgorithm) and picturesurrogate._SegmentationWithMap is made
    assert pickle.loads(pickle.dumps(made)) is made


def test_missing_libraries_fail_where_they_are_needed():
    # Without NLTK the text explainer still loads (and discovery with it); reading what needs NLTK names it. Without
    # Spark's ML module the text-to-array conversion stays and the vector conversions are undefined.
    assert run("""
        import sys
        sys.modules["nltk"] = None
        sys.modules["pyspark.ml"] = None
        from orvanta.metrics.explainability.explainers.lime import wordsurrogate
        from orvanta.metrics.fairness.util import tablehelpers
        try:
            wordsurrogate.stopwords
        except ImportError as error:
            assert "nltk" in str(error), error
        else:
            raise AssertionError("no ImportError")
        assert hasattr(tablehelpers, "udf_str2Array")
        assert not hasattr(tablehelpers, "udf_str2Vector") and not hasattr(tablehelpers, "udf_arr2Vector")
        try:
            tablehelpers.arr2vector([1.0])
        except NameError as error:
            assert str(error) == "name 'Vectors' is not defined", error
        else:
            raise AssertionError("no NameError")
        print("ok")
        """) == "ok"
