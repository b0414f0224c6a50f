from __future__ import annotations
__all__: list[str] = ['TrainingStatsReader']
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
        training_stats: the training-statistics document, as read from JSON.
        features_schema: the fields of the model's input, used to type the statistics.
        """
