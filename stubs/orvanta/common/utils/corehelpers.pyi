from __future__ import annotations
import numpy as np
import pandas as pd
__all__: list[str] = ['FrameTypeError', 'MissingColumnError', 'cleanup_null_values', 'convert_to_pandas', 'get', 'get_python_types', 'np', 'pd']
class FrameTypeError(TypeError, AttributeError):
    """
    Data that is no data frame. A TypeError, and an AttributeError as the missing toPandas() of such an object gives.
    """
class MissingColumnError(KeyError, ValueError):
    """
    A configured column that the data lacks. A KeyError, as selecting the column raises, and a ValueError.
    """
    def __str__(self):
        """
        Return str(self).
        """
def cleanup_null_values(json_obj, /):
    """
    Removes the keys whose value is None, in place, also in nested dictionaries.
    
    json_obj: the dictionary to clean.
    """
def convert_to_pandas(df, /):
    """
    The frame as a pandas DataFrame.
    
    df: a pandas DataFrame (returned as it is) or a Spark DataFrame (collected with toPandas()).
    """
def get(obj, path, default = None):
    """
    Value at a path of nested dictionaries.
    
    obj: the outer dictionary.
    path: the keys, as one dotted text ("a.b.c") or a sequence of keys.
    default: returned when a key along the path is missing or a level is empty.
    """
def get_python_types(obj, /):
    """
    Copy with NumPy scalars and arrays turned into plain Python numbers and lists.
    
    obj: a value, list, array or dictionary, converted all the way down.
    """
