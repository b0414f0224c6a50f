from __future__ import annotations
from itertools import groupby
import numpy as np
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import MissingColumnError
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity import bpca_impute as bpca
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.contrastive_anamoly import lc_lib as lc
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
import pandas
import pandas as pd
import pyspark.sql
import typing
__all__: list[str] = ['BaseExplainer', 'ContrastiveAnomalyExplainer', 'ExplainConfig', 'ExplainabilityMetricType', 'InputDataType', 'MetricLogger', 'MissingColumnError', 'ProblemType', 'bpca', 'groupby', 'lc', 'logger', 'np', 'pd']
class ContrastiveAnomalyExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
        Contrastive Anomaly Explainer
        
    """
    def _ContrastiveAnomalyExplainer__format_explanation(self, explanation, mask_row):
        ...
    def _ContrastiveAnomalyExplainer__format_ohe_explanation(self, lc_exp):
        ...
    def _ContrastiveAnomalyExplainer__prepare_data(self, data_rows):
        ...
    def __init__(self, explain_config):
        """
        Keeps the record and sets the explainer up.
        """
    def convert_to_pandas(self, df):
        """
        The frame itself when it is a pandas frame, else df.toPandas().
        """
    def explain_data(self, data: pandas.DataFrame | pyspark.sql.DataFrame, scoring_fn: typing.Callable | None) -> list:
        """
        One attribution dictionary per row; a failing row ends the call (its error notes the row).
        """
    def explain_row(self, data_row):
        """
        The attributions of one row record by lc.
        """
    def grouping_func(self, k):
        """
        The text before the first '_' of a column name.
        """
    def initialize(self) -> None:
        """
        Checks the record and reads the parameter block (statistics, scales, one-hot columns).
        """
    def is_supported(self) -> None:
        """
        Raises ValueError unless the record asks for contrastive anomaly explanations of a structured regression model.
        """
    def validate(self, parameters):
        """
        Raises AttributeError for missing columns, features, 'sigma_yf' or 'x_scales'.
        """
logger: orvanta.common.utils.tracewriter.MetricLogger
