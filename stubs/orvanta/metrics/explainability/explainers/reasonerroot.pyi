from __future__ import annotations
import orvanta.metrics.explainability.entity.explain_config
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
import pandas
import typing
__all__: list[str] = ['BaseExplainer', 'ExplainConfig']
class BaseExplainer:
    """
    The contract that every explainer follows.
    
    An explainer is built with one ExplainConfig (explainer = SomeExplainer(config)) and run with explain(data, scoring_fn=...), which returns its response, a dict. is_supported() tells whether it can handle its configuration.
    """
    def __init__(self, explain_config: orvanta.metrics.explainability.entity.explain_config.ExplainConfig):
        """
        explain_config: the explainer's configuration (an ExplainConfig), kept as self.config.
        """
    def __repr__(self):
        ...
    def explain(self, data: pandas.DataFrame, scoring_fn: typing.Callable | None = None, **kwargs):
        """
        Explains a batch of rows and returns the explainer's response (a dict; see the explainer's class).
        
        data: the rows to explain, a pandas DataFrame holding the configured feature columns.
        scoring_fn: the model, for the explainers that call it (LIME, contrastive, input reduction): a function of a pandas DataFrame of rows to score returning (predictions, probabilities), one entry per row. The SHAP explainers read theirs from the SHAP parameters and take no scoring_fn here.
        **kwargs: passed on to explain_data.
        
        Runs initialize(), then explain_data(data=data, **kwargs), scoring_fn among the keyword arguments when given.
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
