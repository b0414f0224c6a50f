"""Stands in for the table configuration records of the orvanta package (DataTable, DataSource).

A job's "tables" argument is a list of entries, each a dictionary with "type" ("training", "explain_results",
"fairness_results", ...) and the table's "db", "schema" and "table", and for the training table optionally
"partition_column", "num_partitions", "lower_bound" and "upper_bound".
"""

__all__ = ["DataTable", "DataSource", "TABLE_FIELDS"]

TABLE_FIELDS = ("db", "schema", "table", "partition_column", "num_partitions", "lower_bound", "upper_bound")


class DataTable:
    """The entry of one table type; every field is None when "tables" holds no entry of that type."""

    def __init__(self, tables=None, table_type=None):
        if tables is not None and not isinstance(tables, list):
            raise TypeError(f'"tables" must be a list of table entries, not {type(tables).__name__}')
        self.table_type = table_type
        matches = []
        for entry in tables or []:
            if not isinstance(entry, dict):
                raise TypeError(f'Each entry of "tables" must be a dictionary, not {type(entry).__name__}')
            if entry.get("type") == table_type:
                matches.append(entry)
        if len(matches) > 1:
            raise ValueError(f'"tables" holds {len(matches)} entries of the type {table_type!r}; give one')
        entry = matches[0] if matches else {}
        for field in TABLE_FIELDS:
            setattr(self, field, entry.get(field))

    def is_configured(self):
        return bool(self.db) and bool(self.table)

    def __repr__(self):
        return f"DataTable(type={self.table_type!r}, db={self.db!r}, schema={self.schema!r}, table={self.table!r})"


class DataSource:
    """The storage description and the JDBC connection properties that the result stores write with.

    The storage description may name the "location_type"; without it the JDBC url's scheme gives it.
    """

    def __init__(self, data_source=None, jdbc_conn_props=None):
        if data_source is not None and not isinstance(data_source, dict):
            raise TypeError(f'"storage" must be a dictionary, not {type(data_source).__name__}')
        self.data_source = data_source
        self.jdbc_conn_props = jdbc_conn_props
        location = (data_source or {}).get("location_type")
        if location is None and isinstance(jdbc_conn_props, dict):
            url = jdbc_conn_props.get("url")
            if isinstance(url, str) and url.startswith("jdbc:"):
                location = url.split(":", 2)[1]
        self.location_type = location

    def __repr__(self):
        # The connection properties may hold a password: never part of the printed form.
        return f"DataSource(location_type={self.location_type!r})"
