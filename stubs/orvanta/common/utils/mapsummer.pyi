from __future__ import annotations
from collections.abc import Mapping
import numpy as np
import pyspark.accumulators
from pyspark.accumulators import AccumulatorParam
import typing
__all__: list[str] = ['AccumulatorParam', 'DictParam', 'Mapping', 'merge_two_dicts', 'np']
class DictParam(pyspark.accumulators.AccumulatorParam):
    __parameters__: typing.ClassVar[tuple] = tuple()
    def addInPlace(self, dict1, dict2):
        """
        The merge of two results, as merge_two_dicts.
        
        dict1: the value accumulated so far.
        dict2: the value being added.
        """
    def zero(self, value = {}):
        """
        The accumulator's starting value, an empty dictionary.
        
        value: the initial value, not used.
        """
def merge_two_dicts(dict1, dict2):
    """
    A new dictionary: numbers under the same key add up, dictionaries merge the same way, any other value (and a value that does not add) is taken from dict2; None in dict2 keeps dict1's value.
    
    dict1: the earlier result.
    dict2: the later result.
    """
