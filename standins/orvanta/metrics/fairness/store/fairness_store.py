"""Stands in for the fairness results store of the orvanta package, which is not part of this system.

Columns that SQLite cannot hold (arrays, maps, structures) are written as JSON text; the rest as they are.
"""
from zorvane_veq_utils.joblib.utils.db_utils import DbUtils

__all__ = ["FairnessStore"]


class FairnessStore:
    def __init__(self, spark=None, data_source=None, data_table=None):
        self.spark = spark
        self.data_source = data_source
        self.data_table = data_table

    def store_fairness_results(self, frame):
        """Appends the frame's rows to the fairness results table in one Spark write."""
        from pyspark.sql import DataFrame
        from pyspark.sql import functions as F
        from pyspark.sql.types import ArrayType, MapType, StructType

        if not isinstance(frame, DataFrame):
            raise TypeError(f"store_fairness_results needs a Spark data frame, not {type(frame).__name__}")
        columns = []
        for field in frame.schema.fields:
            column = F.col(f"`{field.name}`")
            if isinstance(field.dataType, (ArrayType, MapType, StructType)):
                column = F.to_json(column)
            columns.append(column.alias(field.name))
        table = self.data_table
        DbUtils.append_frame(frame.select(*columns), self.data_source.location_type, table.db, table.table,
                             table.schema, self.data_source.jdbc_conn_props)
