import subprocess
import sys
import textwrap

# Plug-in discovery imports every impl module and the transformer factory every transformer module, so the
# preparation modules, the text transformers and their estimators must load where Spark is missing.
SCRIPT = textwrap.dedent(
    """
    import sys
    sys.modules["pyspark"] = None
    import pandas as pd
    from orvanta.metrics.fairness.impl.equityhelpers import FairnessMetricUtils
    from orvanta.metrics.fairness.util import tablecruncher, tablehelpers
    from fairloom.fairness.algorithms.preprocessing.prosevariants import GenerateTextPerturbations
    from fairloom.fairness.datasets.prosetabulator import TextPrepareStructuredData
    from orvanta.metrics.fairness.transformers.preprocessing.text import perturbations, proserows  # they load

    assert FairnessMetricUtils.has_column(pd.DataFrame({"a": [1]}), "a")
    assert not any(hasattr(tablehelpers, name) for name in ("udf_str2Array", "udf_str2Vector", "udf_arr2Vector"))
    assert tablehelpers.str2Array("[1, 2]") == [1.0, 2.0]
    for call, name in [
        (lambda: FairnessMetricUtils.process_favorable(pd.DataFrame({"y": [1]}), "y", [1]), "F"),
        (lambda: tablecruncher.dataframe_transformation(object(), pd.DataFrame()), "DataFrame"),
        (lambda: tablecruncher.validate_columns(pd.DataFrame(), "a"), "DataFrame"),
        (lambda: tablehelpers.arr2vector([1.0]), "Vectors"),
        (lambda: tablecruncher.process_data_with_filter(object(), "a", "b", [1]), "F"),
        # The text estimators are built from their metadata files alone; only running them needs Spark.
        (lambda: GenerateTextPerturbations("gender", {"gender": "gender_words.json"}, "t").fit_transform(None), "F"),
        (lambda: TextPrepareStructuredData({"gender": "gender_words.json"}, "t").fit_transform(None), "F"),
    ]:
        try:
            call()
        except NameError as error:
            assert str(error) == f"name '{name}' is not defined", error
        else:
            raise AssertionError("no NameError")
    print("ok")
    """
)


def test_modules_load_without_spark():
    result = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
