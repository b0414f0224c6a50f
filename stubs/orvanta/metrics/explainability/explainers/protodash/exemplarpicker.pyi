from __future__ import annotations
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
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
__all__: list[str] = ['BaseExplainer', 'ExplainConfig', 'ExplainabilityMetricType', 'HeuristicSetSelection', 'InputDataType', 'MetricLogger', 'ProblemType', 'ProtoDashExplainer', 'ProtodashResponseType', 'convert_to_pandas', 'get_decoded_df', 'get_encoded_df', 'get_tranformed_df', 'logger', 'np', 'pd', 'replace_nans', 'transform_protdash_output']
class ProtoDashExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Class to get explanation using protodash explainer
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
        ...
    def evaluate_protodash(self, input_df):
        """
        Selects and formats the weighted prototypes of one unit.
        """
    def explain_data(self, data: pandas.DataFrame | pyspark.sql.DataFrame) -> list:
        """
        Explains every row, or every predicted class, of the frame; a failed unit gives an error entry.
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
