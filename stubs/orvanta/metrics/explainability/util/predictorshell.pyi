from __future__ import annotations
__all__: list[str] = ['ModelWrapper']
class ModelWrapper:
    """
    Model Wrapper class to wrap user provided details related to black box model
    """
    def __init__(self, score_fn, **kwargs):
        """
        Keeps score_fn and the keyword arguments feature_columns and meta_fields (None when absent); other keyword arguments are dropped.
        """
    def score(self, df):
        """
        Calls score_fn(df) and returns its two items swapped: (probabilities, predictions).
        """
