"""Small data and helpers of the batch-job tests."""
import glob
import json
import os
import sqlite3

import pandas as pd

CREDIT_CSV = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data", "credit_fairness.csv")


class Recorder:
    """The job's logger: keeps the texts given to info."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(str(text))


class SqliteLocation:
    """A folder of SQLite databases, as the jobs reach it: location type "sqlite", url jdbc:sqlite:<folder>."""

    location_type = "sqlite"

    def __init__(self, folder):
        self.folder = str(folder)
        self.properties = {"url": "jdbc:sqlite:" + self.folder}

    def table(self, db, table, frame):
        with sqlite3.connect(os.path.join(self.folder, db + ".db")) as connection:
            frame.to_sql(table, connection, index=False)
        return table

    def count(self, db, table):
        """The table's row count; 0 when nothing created it."""
        if not self.rows(db, f"SELECT name FROM sqlite_master WHERE name = '{table}'"):
            return 0
        return self.rows(db, f'SELECT COUNT(*) FROM "{table}"')[0][0]

    def rows(self, db, sql):
        with sqlite3.connect(os.path.join(self.folder, db + ".db")) as connection:
            return connection.execute(sql).fetchall()


def credit_rows(count=40):
    """The shipped credit decisions with a row id, `count` of them."""
    data = pd.read_csv(CREDIT_CSV).head(count)
    data.insert(0, "id", range(len(data)))
    return data[["id", "sex", "age", "income", "label", "prediction", "probability"]]


FAIRNESS = {
    "problem_type": "binary", "label_column": "prediction",
    "fairness": {
        "metrics_configuration": {"statistical_parity_difference": {"features": [["sex"]]}},
        "protected_attributes": [{"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]}],
        "favourable_label": ["good"], "unfavourable_label": ["bad"],
    },
}


def tables(db="credit", training="scored", **more):
    """A "tables" argument: the training table and further entries given as type=(db, table)."""
    entries = [{"type": "training", "db": db, "schema": None, "table": training}]
    entries += [{"type": kind, "db": where[0], "table": where[1]} for kind, where in more.items()]
    return entries


def output_text(folder):
    """The text of the one part file of an output folder."""
    parts = glob.glob(os.path.join(folder, "part-*"))
    assert len(parts) == 1, parts
    with open(parts[0]) as handle:
        return handle.read()


def output_json(base):
    text = output_text(os.path.join(base, "output.json"))
    assert text.endswith("\n") and text.count("\n") == 1
    return json.loads(text)


def statuses(job):
    return [entry["status"] for entry in job.statuses]

