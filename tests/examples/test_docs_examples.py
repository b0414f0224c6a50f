"""The complete example of every explainer page in docs/ runs as written and prints what the page says it does."""

import os
import re

import pytest

DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs")


def complete_example(page, heading="## Complete example"):
    """The first Python block after the page's heading."""
    with open(os.path.join(DOCS, page), encoding="utf-8") as handle:
        text = handle.read()
    section = text[text.index(heading + "\n"):]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


@pytest.mark.parametrize("page, printed", [
    ("training-statistics.md", [r"row 0: yes, strongest feature x \(\+0\.\d\d\); becomes no when \['x'\] change"]),
    ("explainability-group.md", [r"\['contrastive', 'lime', 'protodash', 'shap'\]", r"\d+ characters of JSON"]),
    ("shap.md", [r"a setosa \{'sepal_length'", r"base 0\.\d+ \+ values = 0\.9\d\d", r"\(2, 10\)"]),
    ("lime-text-image.md", [r"positive 0\.\d\d vs negative", r"'great' \+0\.\d\d at \[\[0, 5\]\]",
                            r"Others 0\.\d\d \d+ segments shown"]),
    ("contrastive.md", [r"setosa: kept by \[.+\]; becomes versicolor \(p=0\.\d\d\) with \{'petal_length'"]),
    ("protodash.md", [r"72\.0, 3, south: approve", r"closeness \[", r"\['approve', 'reject'\]"]),
    ("anomaly.md", [r"observed 311, predicted 172: \{'bmi': 0\.\d+\}"]),
    ("input-reduction.md", [r"keeps \['excellent'\], top words \['excellent'", r"\{\"local_explanations\": "]),
])
def test_complete_example_runs(capsys, page, printed):
    exec(compile(complete_example(page), page, "exec"), {"__name__": "__docs__"})
    output = capsys.readouterr().out
    for pattern in printed:
        assert re.search(pattern, output), (pattern, output)


HOSTILE = "x\\' OR 1=1 --"


def test_sql_setup_example_binds_its_values(capsys, monkeypatch):
    """The SQLite example runs as written and prints the counts it states; the same path with the value that ends a
    backslash-escaped literal selects nothing, where the Spark SQL filter text with that value selects every row."""
    import asyncio

    import pandas as pd
    from orvanta.clients.readers.backgroundreader import execute_count_query
    from orvanta.common.utils.querytext import SQLUtils

    monkeypatch.chdir(os.path.join(DOCS, ".."))
    code = complete_example("sql-setup.md")
    namespace = {"__name__": "__docs__"}
    exec(compile(code, "sql-setup.md", "exec"), namespace)
    credit = pd.read_csv("examples/data/credit_fairness.csv")
    young_women = credit[(credit.sex == "female") & credit.age.between(18, 25)]
    stated = f"{len(young_women)} {young_women.prediction.value_counts().sort_index().to_dict()}"
    assert capsys.readouterr().out.splitlines()[-1] == stated and f"# {stated}" in code

    main, engine = namespace["main"], namespace["engine"]
    count, decisions = asyncio.run(main({"sex": HOSTILE, "low": 0, "high": 200}))
    assert count == 0 and decisions.empty
    count, _ = asyncio.run(main({"sex": "female", "low": 0, "high": 200}))
    assert count == (credit.sex == "female").sum()
    spark_text = SQLUtils.get_cat_filter_query("sex", "=", [HOSTILE])
    everyone = asyncio.run(execute_count_query(f"select count(*) as count from scored where {spark_text}", engine))
    assert everyone == len(credit)
    engine.dispose()


# Run after a page's session block, in a child whose PYSPARK_PYTHON names an interpreter without the package (the
# bare_workers fixture): whether the session's Python workers import it.
WORKERS_IMPORT = """
try:
    print("WORKERS", spark.sparkContext.parallelize([0], 1).map(lambda _: __import__("orvanta").__name__).collect())
except Exception as error:
    print("WORKERS failed:", "No module named 'orvanta'" in str(error))
finally:
    spark.stop()
"""
SETS_PYSPARK_PYTHON = 'os.environ["PYSPARK_PYTHON"] = sys.executable\n'


@pytest.mark.parametrize("page, heading, as_written, printed", [
    ("configuration.md", "## A local Spark session", True, "WORKERS ['orvanta']"),
    ("text-fairness.md", "## A local Spark session", True, "WORKERS ['orvanta']"),
    ("shap.md", "## Job mode: the workers need the package", True, "WORKERS ['orvanta']"),
    # the same block without its first setting: the workers start the interpreter that the environment names
    ("configuration.md", "## A local Spark session", False, "WORKERS failed: True"),
])
def test_local_session_blocks_give_the_workers_the_package(bare_workers, page, heading, as_written, printed):
    block = complete_example(page, heading)
    assert SETS_PYSPARK_PYTHON in block
    if not as_written:
        block = block.replace(SETS_PYSPARK_PYTHON, "")
    assert bare_workers(block + WORKERS_IMPORT, marker="WORKERS ") == [printed]


@pytest.mark.long
def test_text_fairness_example_runs_where_the_default_workers_lack_the_package(bare_workers):
    printed = bare_workers(complete_example("text-fairness.md", "## A complete example"), marker="")
    gender = [line.split() for line in printed if re.match(r"\d ", line)]
    assert gender == [["0", "1", "[1.0,", "0.0]", "female"], ["1", "2", "[0.0,", "1.0]", "male"],
                      ["2", "3", "[1.0,", "0.0]", "female"]], printed
    assert ("['he led the data team and his reports were always on time.', 'she thanked her sister.', "
            "'ms lee led the audit.']") in printed, printed
