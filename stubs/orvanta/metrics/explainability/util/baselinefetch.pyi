from __future__ import annotations
from collections.abc import Mapping
__all__: list[str] = ['Mapping', 'TrainingStatsReader']
class TrainingStatsReader:
    """
    Types a training-statistics document read from JSON.
    """
    def _TrainingStatsReader__convert_stats_keys(self, training_stats):
        ...
    def _TrainingStatsReader__transform_stats(self, training_stats):
        ...
    def _TrainingStatsReader__update_cat_cols_stats(self, stats):
        ...
    def _TrainingStatsReader__update_class_labels(self, stats):
        ...
    def __init__(self, training_stats, features_schema):
        """
        training_stats: the training-statistics document, a dictionary as read from JSON.
        features_schema: a dictionary from feature name to its type name ("boolean", "string", a numeric type), used to type the categorical statistics; None types none.
        The typed document is left in the attribute training_stats; TypeError or ValueError names a document or schema of the wrong form.
        """
    def __repr__(self):
        ...
