"""Stands in for the explanation results store of the orvanta package, which is not part of this system.

Only the schema of a local-explanation row: "record_id", "prediction" and "explanation" (the explanation as JSON
text).
"""

__all__ = ["ExplanationsStore"]


class ExplanationsStore:
    @staticmethod
    def get_explanations_schema():
        from pyspark.sql.types import StringType, StructField, StructType

        return StructType([StructField("record_id", StringType()), StructField("prediction", StringType()),
                           StructField("explanation", StringType())])
