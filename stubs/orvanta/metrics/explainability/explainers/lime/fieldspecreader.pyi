from __future__ import annotations
import typing
__all__: list[str] = ['FeatureObjectParser', 'Object', 'RelationalExpr']
class Object:
    """
    An empty record: a field exists once it is assigned.
    """
class RelationalExpr:
    """
    One parsed comparison of a discretised feature.
    """
    GT: typing.ClassVar[str] = '>'
    GTE: typing.ClassVar[str] = '>='
    LT: typing.ClassVar[str] = '<'
    LTE: typing.ClassVar[str] = '<='
    def __init__(self, parse_result):
        ...
    def __str__(self):
        ...
    def translate(self):
        """
        Returns the pair (feature name, feature range).
        """
class FeatureObjectParser:
    """
    Turns lime's weighted feature expressions into feature objects.
    """
    @classmethod
    def get_feature_object(cls, weighted_feature, is_categorical, discretize_continuous, raw_feature):
        """
        Builds the feature object of one LIME entry.
        """
    @classmethod
    def normalize_feature_weights(cls, weighted_features):
        """
        Scales the weights so that their absolute values add up to 1.
        """
    @classmethod
    def parse_feature_expr(cls, value):
        """
        Parses a comparison expression into a RelationalExpr.
        """
