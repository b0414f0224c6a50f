from __future__ import annotations
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import convert_to_pandas
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
from orvanta.metrics.explainability.util.predictorshell import ModelWrapper
import pandas
import pyspark.sql
from quorseti.algorithms.input_reduction.proseshrinker import IRExplainer_bb_text
import traceback as traceback
import typing
__all__: list[str] = ['BaseExplainer', 'ExplainConfig', 'ExplainabilityMetricType', 'IRExplainer_bb_text', 'InputDataType', 'InputReductionTextExplainer', 'MetricLogger', 'ModelWrapper', 'ProblemType', 'convert_to_pandas', 'logger', 'traceback']
class InputReductionTextExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Input reduction explanations of text classification rows.
    """
    def _InputReductionTextExplainer__format_explanation(self, ir_expl, words_ranked):
        ...
    def __init__(self, explain_config):
        """
        Keeps the record and sets the explainer up.
        """
    def explain(self, data: pandas.DataFrame | pyspark.sql.DataFrame, scoring_fn: typing.Callable | None) -> dict:
        """
        {'local_explanations': one entry per row}, each {'ir_result': words[, 'words_ranked': ranking]} or {'error_msg': text}.
        """
    def explain_row(self, data_row):
        """
        The entry of one row's values.
        """
    def initialize(self) -> None:
        """
        Checks the record and reads the parameters include_words_ranked, enable_info, top_k (an integer >= 0, handed to the algorithm) and max_words (default 500: longer texts are row errors).
        """
    def is_supported(self) -> bool:
        """
        Whether the record asks for input reduction of a text classification model.
        """
    def validate(self):
        """
        Raises AttributeError when class labels or feature columns are missing.
        """
logger: orvanta.common.utils.tracewriter.MetricLogger
