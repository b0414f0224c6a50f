from __future__ import annotations
from orvanta.common.utils.corehelpers import get
__all__: list[str] = ['get', 'get_categorical_columns', 'get_feature_columns', 'get_label_column', 'get_prediction_column', 'get_record_id_column', 'get_record_timestamp_column']
def get_categorical_columns(configuration, /):
    """
    The "categorical_columns" entry of a model configuration, or [] when it is missing.
    
    configuration: the configuration, a dict.
    """
def get_feature_columns(configuration, /):
    """
    The "feature_columns" entry of a model configuration, or [] when it is missing.
    
    configuration: the configuration, a dict.
    """
def get_label_column(configuration, /):
    """
    The "label_column" entry of a model configuration, or "" when it is missing.
    
    configuration: the configuration, a dict.
    """
def get_prediction_column(configuration, /):
    """
    The "prediction_field" entry of a model configuration, or "" when it is missing.
    
    configuration: the configuration, a dict.
    """
def get_record_id_column(configuration, /):
    """
    The "record_id_column" entry of a model configuration, or "scoring_id" when it is missing.
    
    configuration: the configuration, a dict.
    """
def get_record_timestamp_column(configuration, /):
    """
    The "record_timestamp_column" entry of a model configuration, or "scoring_timestamp" when it is missing.
    
    configuration: the configuration, a dict.
    """
