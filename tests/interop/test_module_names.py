"""Names that modules bind for their callers, and what their guards do when the library behind a name is missing."""
import importlib
import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize("module, name, library, attribute", [
    ("orvanta.metrics.drift_v2.utils.driftmoments", "kl_divergence", "scipy.special", "rel_entr"),
    ("orvanta.core.measurehub", "Accumulator", "pyspark", "Accumulator"),
    ("orvanta.core.measurehub", "DataFrame", "pyspark.sql", "DataFrame"),
    ("orvanta.core.measurehub", "SparkSession", "pyspark.sql", "SparkSession"),
    ("orvanta.metrics.fairness.util.tablehelpers", "F", "pyspark.sql.functions", None),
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
