from __future__ import annotations
import builtins
from collections import defaultdict
import enum
from enum import Enum
import numpy as np
import pandas as pd
import typing
__all__: list[str] = ['Enum', 'ProtodashResponseType', 'defaultdict', 'get_decoded_df', 'get_encoded_df', 'get_tranformed_df', 'np', 'pd', 'replace_nans', 'transform_protdash_output']
class ProtodashResponseType(enum.Enum):
    """
    Supported explanation types
    """
    ARRAY: typing.ClassVar[ProtodashResponseType]
    DATAFRAME: typing.ClassVar[ProtodashResponseType]
    _member_map_: typing.ClassVar[dict]
    _member_names_: typing.ClassVar[list] = ['DATAFRAME', 'ARRAY']
    _unhashable_values_: typing.ClassVar[list] = list()
    _use_args_: typing.ClassVar[bool] = False
    _value2member_map_: typing.ClassVar[dict]
    _value_repr_ = None
    _member_type_ = builtins.object
    @staticmethod
    def _generate_next_value_(name, start, count, last_values):
        """
                Generate the next value when not given.
        
                name: the name of the member
                start: the initial start value or None
                count: the number of existing members
                last_values: the list of values assigned
                
        """
    @staticmethod
    def _new_member_(type, *args, **kwargs):
        """
        Create and return a new object.  See help(type) for accurate signature.
        """
    @classmethod
    def __new__(cls, value):
        ...
def __getattr__(name):
    ...
def get_decoded_df(df, di, cat_cols):
    """
    Turns the codes of the columns `cat_cols` (a list) of `df` back into values in place; names that are not columns are skipped.
    """
def get_encoded_df(cat_cols, df):
    """
    Label-encodes the columns `cat_cols` of `df` in place; returns (df, the fitted encoders by column).
    """
def get_tranformed_df(df, di, cat_cols):
    """
    Encodes the columns `cat_cols` (a list or None) of `df` in place with the fitted encoders `di`.
    """
def replace_nans(df, feature_columns, categorical_columns):
    """
    Fills missing values of `df` in place: categorical columns with their most frequent value, the other feature columns with their mean.
    """
def transform_protdash_output(df, response_type = None):
    """
    The frame itself for the response type 'dataframe', else {'fields': its column names, 'values': its value array}.
    """
_orvanta_deferred: dict
