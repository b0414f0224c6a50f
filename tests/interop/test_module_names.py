"""Names that modules bind for their callers, and what their guards do when the library behind a name is missing."""
import importlib
import subprocess
import sys
import textwrap

import pytest

PROSEROWS = "orvanta.metrics.fairness.transformers.preprocessing.text.proserows"
PERTURBATIONS = "orvanta.metrics.fairness.transformers.preprocessing.text.perturbations"
EQUITYPROJECTOR = "orvanta.metrics.fairness.transformers.postprocessing.equityprojector"
WORDSURROGATE = "orvanta.metrics.explainability.explainers.lime.wordsurrogate"


@pytest.mark.parametrize("module, name, library, attribute", [
    ("orvanta.metrics.drift_v2.utils.driftmoments", "kl_divergence", "scipy.special", "rel_entr"),
    (WORDSURROGATE, "deepcopy", "copy", "deepcopy"),
    (WORDSURROGATE, "Counter", "collections", "Counter"),
    ("orvanta.core.measurehub", "Accumulator", "pyspark", "Accumulator"),
    ("orvanta.core.measurehub", "DataFrame", "pyspark.sql", "DataFrame"),
    ("orvanta.core.measurehub", "SparkSession", "pyspark.sql", "SparkSession"),
    ("orvanta.metrics.fairness.util.tablehelpers", "F", "pyspark.sql.functions", None),
    (PROSEROWS, "TextPrepareStructuredData", "fairloom.fairness.datasets.prosetabulator", "TextPrepareStructuredData"),
    (PERTURBATIONS, "GenerateTextPerturbations", "fairloom.fairness.algorithms.preprocessing.prosevariants",
     "GenerateTextPerturbations"),
    (EQUITYPROJECTOR, "IndividualFairnessPostprocessor", "fairloom.fairness.algorithms.postprocessing.equitysmoother",
     "IndividualFairnessPostprocessor"),
])
def test_a_module_binds_the_library_object(module, name, library, attribute):
    value = getattr(importlib.import_module(module), name)
    source = importlib.import_module(library)
    assert value is (getattr(source, attribute) if attribute else source)


def run(script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_without_spark_the_spark_names_stay_unbound():
    assert run("""
        import sys
        sys.modules["pyspark"] = None
        from orvanta.core import measurehub
        from orvanta.metrics.fairness.util import tablehelpers
        print([name for name in ("Accumulator", "DataFrame", "SparkSession") if hasattr(measurehub, name)],
              hasattr(tablehelpers, "F"))
        """) == "[] False"


# The text transformers' guard ignores an ImportError; the post-processor's only a NameError raised while the
# toolkit module loads, so its other failures reach whoever builds one.
GUARDS = """
    import importlib.abc, importlib.util, sys
    from orvanta.common.utils.faultcodes import ArgumentsError

    class Failing(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path, target=None):
            return importlib.util.spec_from_loader(name, self) if name == {toolkit!r} else None
        def create_module(self, spec):
            return None
        def exec_module(self, module):
            {failure}

    sys.meta_path.insert(0, Failing())
    from {module} import {transformer}
    try:
        {build}
    except Exception as error:
        print(type(error).__name__, error)
"""


@pytest.mark.parametrize("module, transformer, build, toolkit, failure, expected", [
    (PROSEROWS, "VEQTextPrepareStructuredData", 'VEQTextPrepareStructuredData("t")',
     "fairloom.fairness.datasets.prosetabulator", 'raise ImportError("no toolkit")',
     "NameError name 'TextPrepareStructuredData' is not defined"),
    (PERTURBATIONS, "VEQTextPerturbations", 'VEQTextPerturbations("t", "gender")',
     "fairloom.fairness.algorithms.preprocessing.prosevariants", 'raise ImportError("no toolkit")',
     "NameError name 'GenerateTextPerturbations' is not defined"),
    (EQUITYPROJECTOR, "VEQIndividualFairnessPostprocessor", 'VEQIndividualFairnessPostprocessor("i", 2)',
     "fairloom.fairness.algorithms.postprocessing.equitysmoother", "undefined_name",
     "NameError name 'IndividualFairnessPostprocessor' is not defined"),
    (EQUITYPROJECTOR, "VEQIndividualFairnessPostprocessor", 'VEQIndividualFairnessPostprocessor("i", 2)',
     "fairloom.fairness.algorithms.postprocessing.equitysmoother", 'raise ImportError("no toolkit")',
     "ImportError no toolkit"),
])
def test_a_guarded_estimator_fails_where_a_transformer_is_built(module, transformer, build, toolkit, failure,
                                                                 expected):
    assert run(GUARDS.format(module=module, transformer=transformer, build=build, toolkit=toolkit,
                             failure=failure)) == expected
