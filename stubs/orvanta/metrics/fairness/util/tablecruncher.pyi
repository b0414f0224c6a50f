from __future__ import annotations
import pandas as pd
from pyspark.sql.dataframe import DataFrame
from pyspark.sql import functions as F
__all__: list[str] = ['DataFrame', 'F', 'dataframe_transformation', 'has_column', 'pd', 'process_data_with_filter', 'process_favorable_label', 'process_protected_attributes', 'validate_columns']
def dataframe_transformation(spark, data_frame):
    """
    Returns the frame as a Spark frame, converting a pandas frame with the given session.
    """
def has_column(df, column):
    """
    True when the frame has a column of exactly this name.
    """
def process_data_with_filter(spark_df, attribute, filtered_column, filter_list, hit_value = 1):
    """
    Sets filtered_column to hit_value on the rows whose attribute matches an item of filter_list.
    """
def process_favorable_label(df, label, favorable_label, favorable_label_value = 1, unfavorable_label_value = 0):
    """
    Recodes the label column to the favourable code where it holds a favourable value, else the unfavourable code.
    """
def process_protected_attributes(df, attribute, reference_group, monitored_group):
    """
    Recodes the attribute column: 1 for the reference group, -1 for the monitored group, 0 otherwise.
    """
def validate_columns(df, columns):
    """
    Raises ValueError unless the Spark frame has the named column, or every column of the named list.
    """
