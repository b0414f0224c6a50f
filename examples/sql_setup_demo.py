"""The set-up helpers on the shipped credit decisions (examples/data/credit_fairness.csv): the CREATE TABLE text of
the result tables (Tessra and Hive), Spark SQL filter conditions built from values, and the query runner counting
the rows of groups in a temporary SQLite copy of the data, several queries at once, the values bound as parameters
(the filter text escapes quotes with a backslash, which SQLite does not read).

docs/sql-setup.md lists every argument. Runs without Spark; nothing to download.
"""
import asyncio
import os
import sqlite3
import tempfile

import pandas as pd
import sqlalchemy
from orvanta.clients.readers.backgroundreader import execute_count_query, execute_query
from orvanta.common.utils.lakescripts import generate_table_ddl
from orvanta.common.utils.querytext import SQLUtils
from orvanta.common.utils.warehousescripts import generate_table_ddl_from_schema
from orvanta.metrics.fairness.util.lakeprotscripts import generate_prot_attr_extraction_table_ddl

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_fairness.csv")

# Groups of applicants for SQLite: a condition with placeholders and the values bound to them.
YOUNG = {"low": 18, "high": 25}
GROUPS = {
    "women": ("sex = :sex", {"sex": "female"}),
    "men": ("sex = :sex", {"sex": "male"}),
    "applicants aged 18-25": ("age between :low and :high", YOUNG),
    "applicants outside 18-25": ("age not between :low and :high", YOUNG),
    "women aged 18-25": ("sex = :sex and age between :low and :high", {"sex": "female", **YOUNG}),
}

# The same group as Spark SQL filter text, for frame.where or spark.sql (not for SQLite).
SPARK_CONDITION = SQLUtils.concat_query(SQLUtils.get_cat_filter_query("sex", "=", ["female"]), "and",
                                        SQLUtils.get_num_filter_query("age", [[18, 25]]))


def table_ddl():
    """The statements a person runs once before the jobs write: plain SQL text."""
    scores = generate_table_ddl_from_schema("monitoring", "credit_scores", {"columns": {
        "record_id": {"type": "string", "length": 64, "not_null": True},
        "prediction": {"type": "string", "length": 16},
        "probability": {"type": "double"},
        "scored_at": {"type": "timestamp"}}}, ["record_id"])
    hive_scores = generate_table_ddl(
        [{"name": "record_id", "type": "string"}, {"name": "age", "type": "integer"},
         {"name": "scores", "type": {"type": "array", "elementType": "double"}}],
        "credit_scores", "monitoring", stored_as="csv")
    extraction = generate_prot_attr_extraction_table_ddl(
        ["gender"], database_name="monitoring", table_name="review_gender",
        additional_cols=[{"name": "review_id", "type": "long"}])
    return {"Tessra, a table from a schema dictionary": scores, "Hive, the same kind of table": hive_scores,
            "Hive, the gender extraction results of a text column": extraction}


async def count_groups(engine):
    """Rows and favourable decisions of every group, all queries under one gather."""
    totals = [execute_count_query(f"select count(*) as count from scored where {condition}", engine, params=values)
              for condition, values in GROUPS.values()]
    approved = [execute_count_query(
        f"select count(*) as count from scored where ({condition}) and prediction = 'good'", engine, params=values)
        for condition, values in GROUPS.values()]
    counts = await asyncio.gather(*totals, *approved)
    return {name: (counts[i], counts[len(GROUPS) + i]) for i, name in enumerate(GROUPS)}


async def decisions_by_sex(engine):
    return await execute_query("select sex, prediction, count(*) as n from scored group by sex, prediction "
                               "order by sex, prediction", engine)


def query_data(folder):
    path = os.path.join(folder, "credit.db")
    with sqlite3.connect(path) as connection:
        pd.read_csv(DATA).to_sql("scored", connection, index=False)
    engine = sqlalchemy.create_engine("sqlite:///" + path)
    try:
        return asyncio.run(count_groups(engine)), asyncio.run(decisions_by_sex(engine))
    finally:
        engine.dispose()


def report_lines(ddl, counts, table):
    lines = []
    for title, statement in ddl.items():
        lines += [f"{title}:", f"  {statement}"]
    lines.append("")
    lines.append("Groups and the rows they select (query runner on an SQLite copy, values bound as parameters):")
    for name, (condition, values) in GROUPS.items():
        rows, good = counts[name]
        lines.append(f"  {name:<26} {rows:>3} rows, {good:>3} approved ({good / rows:.0%})   WHERE {condition}  "
                     f"{values}")
    lines.append("")
    lines.append(f"Women aged 18-25 as Spark SQL filter text (SQLUtils, for frame.where): {SPARK_CONDITION}")
    lines.append("")
    lines.append("Decisions per sex (execute_query, a pandas frame):")
    lines += ["  " + line for line in table.to_string(index=False).splitlines()]
    return lines


def main():
    with tempfile.TemporaryDirectory(prefix="orvanta-sql-") as folder:
        counts, table = query_data(folder)
    print("\n".join(report_lines(table_ddl(), counts, table)))


if __name__ == "__main__":
    main()
