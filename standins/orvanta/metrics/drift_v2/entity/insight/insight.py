"""Stands in for the insight record of the drift entity records, which are not part of this system."""


class Insight:
    def __init__(self, name, source_column=None, target_column=None, source_value=None):
        self.name = name
        self.source_column = source_column
        self.target_column = target_column
        self.source_value = source_value
