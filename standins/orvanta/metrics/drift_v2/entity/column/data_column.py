"""Stands in for the column record of the drift entity records, which are not part of this system."""


class DataColumn:
    def __init__(self, name, data_set, role, is_categorical):
        self.name = name
        self.data_set = data_set
        self.role = role
        self.is_categorical = bool(is_categorical)

    def to_dict(self):
        return {"name": self.name, "role": str(self.role), "is_categorical": self.is_categorical}
