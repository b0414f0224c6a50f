"""The job library's table reader as the jobs use it on SQLite: values arrive as stored."""
import pandas as pd
from zorvane_veq_utils.joblib.utils.db_utils import DbUtils


def test_sqlite_integers_keep_their_64_bits_and_arrays_their_values(spark, sqlite):
    big = 2**40
    sqlite.table("credit", "scored", pd.DataFrame({"id": [big, big + 1, -big], "probability": [
        "[0.25, 0.75]", "[1.0, 0.0]", "[0.5, 0.5]"]}))
    frame = DbUtils.get_table_as_dataframe(spark, "sqlite", "credit", "scored", schema_name="main",
                                           connection_properties=sqlite.properties, probability_column="probability")
    rows = sorted(tuple(row) for row in frame.collect())
    assert rows == [(-big, [0.5, 0.5]), (big, [0.25, 0.75]), (big + 1, [1.0, 0.0])]
