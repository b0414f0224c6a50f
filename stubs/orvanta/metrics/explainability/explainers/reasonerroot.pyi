from __future__ import annotations
import orvanta.metrics.explainability.entity.explain_config
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
import pandas
import typing
__all__: list[str] = ['BaseExplainer', 'ExplainConfig']
class BaseExplainer:
    """
    The contract that every explainer follows.
    """
    def __init__(self, explain_config: orvanta.metrics.explainability.entity.explain_config.ExplainConfig):
        """
        explain_config: the explainer's configuration (an ExplainConfig), kept as self.config.
        """
    def explain(self, data: pandas.DataFrame, **kwargs):
        """
        Runs initialize, then explain_data with the batch as data and the keyword arguments passed on.
        """
    def explain_data(self, data: pandas.DataFrame, **kwargs):
        """
        Explains a batch of rows and returns the explainer's response.
        """
    def get_data_to_accumulate(self, response):
        """
        The part of a response that a Spark accumulator collects.
        """
    def initialize(self) -> None:
        """
        Reads the explainer's settings from its configuration.
        """
    def is_supported(self) -> bool | None:
        """
        Whether the explainer can handle its configuration.
        """
    def validate(self):
        """
        Checks the configuration.
        """
