from __future__ import annotations
__all__: list[str] = ['FairnessMetricUtils']
class FairnessMetricUtils:
    @staticmethod
    def has_column(df, column):
        """
        True when the frame has a column of exactly this name.
        """
    @staticmethod
    def process_favorable(df, label, favorable):
        """
        Recodes the label column to 1 where it holds a favourable value and 0 elsewhere.
        """
