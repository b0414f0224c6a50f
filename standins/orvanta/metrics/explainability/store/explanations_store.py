"""Stands in for the explanation results store of the orvanta package, which is not part of this system.

The explanation results table holds one row per explained record: "record_id", "prediction", "explanation" (the
explanation as JSON text, so that SQLite and PostgreSQL hold it alike) and "run_id", which tells the rows of one
store (one job run) from those of earlier runs.
"""
import json
import uuid

from zorvane_veq_utils.joblib.utils.db_utils import DbUtils

__all__ = ["ExplanationsStore"]

# Fixed, so that a run's sample repeats.
SAMPLE_SEED = 13


class ExplanationsStore:
    def __init__(self, spark=None, data_source=None, data_table=None):
        self.spark = spark
        self.data_source = data_source
        self.data_table = data_table
        self.run_id = uuid.uuid4().hex

    @staticmethod
    def get_explanations_schema():
        from pyspark.sql.types import StringType, StructField, StructType

        return StructType([StructField("record_id", StringType()), StructField("prediction", StringType()),
                           StructField("explanation", StringType())])

    def _where(self):
        table = self.data_table
        return (self.data_source.location_type, table.db, table.table, table.schema,
                self.data_source.jdbc_conn_props)

    def store_explanations(self, frame):
        """Appends the frame's local explanations, tagged with this run, in one Spark write."""
        from pyspark.sql import DataFrame
        from pyspark.sql import functions as F

        if not isinstance(frame, DataFrame):
            raise TypeError(f"store_explanations needs a Spark data frame, not {type(frame).__name__}")
        names = self.get_explanations_schema().fieldNames()
        missing = [name for name in names if name not in frame.columns]
        if missing:
            raise ValueError(f"The explanations frame has no column {', '.join(missing)}")
        rows = frame.select(*names).withColumn("run_id", F.lit(self.run_id))
        location_type, db, table, schema, properties = self._where()
        DbUtils.append_frame(rows, location_type, db, table, schema, properties)

    def get_explanations(self, percent=100):
        """About `percent` per cent of this run's stored explanations, as plain dictionaries."""
        from pyspark.sql import functions as F

        if isinstance(percent, bool) or not isinstance(percent, (int, float)) or not 0 <= percent <= 100:
            raise ValueError(f"percent must be a number from 0 to 100, not {percent!r}")
        if percent == 0:
            return []
        location_type, db, table, schema, properties = self._where()
        rows = (DbUtils.read_table(self.spark, location_type, db, table, schema, properties)
                .where(F.col("run_id") == self.run_id).drop("run_id"))
        if percent < 100:
            rows = rows.sample(withReplacement=False, fraction=percent / 100.0, seed=SAMPLE_SEED)
        return [_plain(row.asDict()) for row in rows.orderBy("record_id").collect()]


def _plain(row):
    text = row.get("explanation")
    if isinstance(text, str):
        try:
            row["explanation"] = json.loads(text)
        except ValueError:
            pass
    return row
