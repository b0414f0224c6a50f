"""Stands in for the operation and data-quality issue records of the drift entity records, which are not part of
this system. An operation is one computed result about one column (its statistics, or its drift)."""


class Operation:
    def __init__(self, kind, name, data_set, file_name, payload, source_column=None, target_column=None):
        self.kind = kind
        self.name = name
        self.data_set = data_set
        self.file_name = file_name
        self.payload = payload
        self.source_column = source_column
        self.target_column = target_column

    def to_dict(self):
        return {"name": self.name, "kind": str(self.kind),
                "source_column": self.source_column.name if self.source_column is not None else None,
                **self.payload}


class DataQualityIssue:
    def __init__(self, kind, column_name, file_name, payload):
        self.kind = kind
        self.column_name = column_name
        self.file_name = file_name
        self.payload = payload

    def to_dict(self):
        return {"column": self.column_name, "kind": str(self.kind), **self.payload}
