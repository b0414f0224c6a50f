from __future__ import annotations
import numpy as np
from orvanta.metrics.explainability.explainers.contrastive.base_model import BaseModel
import pandas as pd
import typing
__all__: list[str] = ['BaseModel', 'SingleFeatureCf', 'np', 'pd']
class SingleFeatureCf:
    """
    Counterfactuals that change one feature of a row.
    """
    DECIMALS: typing.ClassVar[int] = 3
    INTERVALS: typing.ClassVar[int] = 10
    MAX_RECURSION: typing.ClassVar[int] = 15
    def _SingleFeatureCf__get_cat_feature_perturbs(self, input_data, feature):
        ...
    def _SingleFeatureCf__get_num_feature_perturbs(self, input_data, feature, num_feature_perturbs):
        ...
    def _SingleFeatureCf__get_optimized_num_cf(self, input_data, index, prediction, lb, ub, recursion):
        ...
    def __init__(self, model, base_values, categorical_counts, standard_devs, lower_bounds, upper_bounds):
        ...
    def explain(self, data, prediction, explanation_features):
        """
        The first single-feature change, in the order of explanation_features, that changes the model's class; an empty dictionary when there is none.
        """
