from __future__ import annotations
from orvanta.common.utils.constants import ExplainabilityMetricType
from orvanta.common.utils.constants import InputDataType
from orvanta.common.utils.constants import ProblemType
from orvanta.common.utils.corehelpers import FrameTypeError
from orvanta.common.utils.corehelpers import MissingColumnError
from orvanta.common.utils.corehelpers import convert_to_pandas
import orvanta.common.utils.tracewriter
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
import orvanta.metrics.explainability.explainers.reasonerroot
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
from orvanta.metrics.explainability.util.predictorshell import ModelWrapper
import pandas
import pandas as pd
import pyspark.sql
from quorseti.algorithms.input_reduction.proseshrinker import IRExplainer_bb_text
import traceback as traceback
import typing
__all__: list[str] = ['BaseExplainer', 'ExplainConfig', 'ExplainabilityMetricType', 'FrameTypeError', 'IRExplainer_bb_text', 'InputDataType', 'InputReductionTextExplainer', 'MetricLogger', 'MissingColumnError', 'ModelWrapper', 'ProblemType', 'convert_to_pandas', 'logger', 'pd', 'traceback']
class InputReductionTextExplainer(orvanta.metrics.explainability.explainers.reasonerroot.BaseExplainer):
    """
    Input reduction of text classification rows: each text cut to the fewest words that keep the model's predicted class, and its words ranked by importance.
    
    InputReductionTextExplainer(explain_config): an ExplainConfig with input_data_type InputDataType.TEXT, a classification problem_type, metric_types holding ExplainabilityMetricType.INPUT_REDUCTION, class_labels, features naming the one text column, and optional parameters={"input_reduction": {...}} with "include_words_ranked", "enable_info", "top_k" and "max_words". The constructor checks the configuration.
    
    explain(data, scoring_fn) returns {"local_explanations": one entry per row}.
    """
    def _InputReductionTextExplainer__format_explanation(self, ir_expl, words_ranked):
        ...
    def __init__(self, explain_config):
        """
        Keeps the record and sets the explainer up.
        """
    def explain(self, data: pandas.DataFrame | pyspark.sql.DataFrame, scoring_fn: typing.Callable | None) -> dict:
        """
        Reduces the text of every row.
        
        data: a pandas or Spark DataFrame holding the configured text column.
        scoring_fn: the model, a function of a pandas DataFrame of texts (the text column) returning (predictions, probabilities), one row of class probabilities per text.
        
        Returns {'local_explanations': one entry per row}, each {'ir_result': the words kept[, 'words_ranked': the words by importance]} or {'error_msg': why the row failed}; a scoring_fn that cannot be called fails each row so. Data that is no data frame raises FrameTypeError (a TypeError and an AttributeError).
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
