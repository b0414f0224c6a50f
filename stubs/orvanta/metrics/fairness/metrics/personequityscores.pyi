from __future__ import annotations
import numpy as np
from pyspark.sql import functions as F
from pyspark.sql.functions import abs
from pyspark.sql.functions import array_max
from pyspark.sql.functions import col
from pyspark.sql.functions import expr
from pyspark.sql.functions import mean
from pyspark.sql.functions import size
from pyspark.sql.functions import when
__all__: list[str] = ['F', 'abs', 'array_max', 'col', 'disparity_and_unequal_lists', 'expr', 'mean', 'mean_individual_disparity', 'np', 'size', 'when']
def disparity_and_unequal_lists(df, scores_orig, scores_pert):
    """
    (mean_individual_disparity's result, the number of rows whose two non-empty score lists differ in length, the first such row met as {"row": its columns as JSON, "original": length, "perturbed": length} or None), all from one aggregation.
    """
def mean_individual_disparity(df, scores_orig, scores_pert):
    """
    Share of rows whose top class differs between the original and the perturbed scores ("predictions") and the mean absolute change of the originally top class's score ("scores"); rows with an empty score array are left out.
    """
