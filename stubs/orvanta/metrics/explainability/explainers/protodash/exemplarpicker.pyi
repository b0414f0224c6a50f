from __future__ import annotations
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import FrameTypeError
from orvanta.common.utils.corehelpers import MissingColumnError
from orvanta.common.utils.corehelpers import convert_to_pandas
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import ProtodashResponseType
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import get_decoded_df
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import get_encoded_df
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import get_tranformed_df
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import replace_nans
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import transform_protdash_output
from orvanta.metrics.explainability.explainers.protodash.setselection import HeuristicSetSelection
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
import pandas
import pandas as pd
import pyspark.sql
import typing
__all__: list[str] = ['BaseExplainer', 'ExplainConfig', 'ExplainabilityMetricType', 'FrameTypeError', 'HeuristicSetSelection', 'InputDataType', 'MetricLogger', 'MissingColumnError', 'ProblemType', 'ProtoDashExplainer', 'ProtodashResponseType', 'convert_to_pandas', 'get_decoded_df', 'get_encoded_df', 'get_tranformed_df', 'logger', 'np', 'pd', 'replace_nans', 'transform_protdash_output']
class ProtoDashExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Class to get explanation using protodash explainer
    
    Explains a classifier's decisions by example: for each row (or for all rows predicted as one class) it picks a few
    weighted training rows of the predicted class (prototypes) and weighs each feature by how close the prototypes come
    to the row there. It needs no scoring function: the decisions are read from the prediction column.
    
    ProtoDashExplainer(explain_config) checks the configuration and encodes the training data at once. The
    ExplainConfig needs input_data_type InputDataType.STRUCTURED, a problem type other than regression, metric_types
    holding ExplainabilityMetricType.PROTODASH, training_data (a pandas or Spark DataFrame), features, label_column
    (the training labels) and prediction_column. Settings, all optional, under parameters["protodash"]:
      "explain_row_wise"  True (default): one explanation per row; False: one per predicted class.
      "prototype_count"   prototypes per explanation, a positive whole number (default 5); the weights are also
                          rounded to this many decimal places (at most 308) before they are normalised. Another
                          value fails each row or class with an entry that names the setting.
      "drop_na"           True (default): rows and features with missing values are left out; False: filled.
      "optimizer"         the selection's optimizer name (default "osqp").
      "response_type"     "array" (default): each frame as {"fields": [...], "values": [[...], ...]};
                          "dataframe": pandas DataFrames.
    A key it does not know gets a UserWarning.
    
    explain(data) takes a pandas or Spark DataFrame holding the features and the prediction column and returns a list:
    per row (or per predicted class) {"prototypes": ..., "feature_weights": ...}. "prototypes" has the features, the
    label column and "Weights" (normalised to sum to 1, largest first); "feature_weights" has one similarity weight
    from 0 to 1 per prototype and feature. A row or class that fails gives {"error_msg": "Unable to get prototype for
    index:<i>.Reason:<why>"}; the others are explained.
    
    Raises Exception for an unsupported configuration, AttributeError for missing configuration inputs or empty
    training data, TypeError for a settings block or a feature list of the wrong type, FrameTypeError (a TypeError)
    for data that is no DataFrame, and KeyError for rows that lack a feature or the prediction column.
    """
    def _ProtoDashExplainer__adjust_na(self, input_df):
        ...
    def _ProtoDashExplainer__format_explanation(self, prototype_cols, input_df_np, prediction_column, categorical_columns, protodash_columns, response_type):
        ...
    def _ProtoDashExplainer__get_details_for_input_df(self, input_df):
        ...
    def _ProtoDashExplainer__get_protodash_inputs(self):
        ...
    def _ProtoDashExplainer__preprocess(self):
        ...
    def __init__(self, explain_config):
        """
        Checks the configuration and encodes the training data; nothing is explained yet.
        
        explain_config: an ExplainConfig with input_data_type InputDataType.STRUCTURED, a problem type other than regression, metric_types holding ExplainabilityMetricType.PROTODASH, training_data (a pandas or Spark DataFrame of training rows holding the features and label_column), features, label_column and prediction_column; the optional settings go under parameters["protodash"] (see the class).
        Then explain(data), data a pandas or Spark DataFrame with the features and the prediction column, returns a list with one {"prototypes": ..., "feature_weights": ...} per row (or per predicted class), or {"error_msg": ...} for one that failed. No scoring function is called.
        """
    def evaluate_protodash(self, input_df):
        """
        Selects and formats the weighted prototypes of one unit.
        """
    def explain_data(self, data: pandas.DataFrame | pyspark.sql.DataFrame) -> list:
        """
        Explains every row, or every predicted class, of the frame.
        
        data: a pandas or Spark DataFrame with the features and the prediction column. Returns a list: per row (or per predicted class known to the training data) {'prototypes': ..., 'feature_weights': ...}, or {'error_msg': ...} for a unit that failed. Called by explain(data) after initialize().
        """
    def explain_row(self, data_row, index = None):
        """
        The prototypes of one unit, or its error entry {'error_msg': text}.
        """
    def initialize(self) -> None:
        """
        Checks the configuration and derives the settings and the encoded training data from it.
        """
    def is_supported(self) -> bool:
        """
        Whether the configuration asks for prototypes of structured classification rows.
        """
    def validate(self):
        """
        Raises AttributeError when the training data, label, prediction or feature columns are missing.
        """
logger: orvanta.common.utils.tracewriter.MetricLogger
