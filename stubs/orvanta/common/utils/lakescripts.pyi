from __future__ import annotations
import typing
import uuid as uuid
__all__: list[str] = ['generate_explanations_table_ddl', 'generate_table_ddl', 'generate_table_name', 'spark_to_hive_map', 'uuid']
def generate_explanations_table_ddl(database_name: str | None = None, table_prefix: str | None = 'explanations', table_suffix: str | None = None, path_to_hdfs_directory: str | None = None, stored_as: str | None = 'orc') -> str:
    """
    CREATE TABLE IF NOT EXISTS statement of the explanations table (created_at, explanation, explanation_type, record_id, status), named by `generate_table_name(table_prefix, table_suffix)`.
    """
def generate_table_ddl(ddl_fields: typing.Sequence[dict], table_name: str, database_name: str | None = None, path_to_hdfs_directory: str | None = None, stored_as: str | None = 'csv', row_format_delimited_fields: str = ',', table_properties: dict | None = {}) -> str:
    """
    CREATE TABLE IF NOT EXISTS statement for Hive from field descriptors ({"name", "type"} as in a Spark schema's JSON form), stored as "csv" (delimited by the one character `row_format_delimited_fields`), "parquet" or "orc", with an optional LOCATION and TBLPROPERTIES. Column names go between backquotes; literals are escaped with a backslash. A type text must be a type name (words, then an optional (n) or (n, m)) or array<T>, map<K,V>, struct<name:T,...> or uniontype<T,...> of such types, else ValueError.
    """
def generate_table_name(prefix: str, suffix: str | None = None) -> str:
    """
    Table name "{prefix}_table_{suffix}" without dashes; a random UUID stands in for a falsy suffix.
    """
spark_to_hive_map: dict = {'byte': 'tinyint', 'short': 'smallint', 'integer': 'int', 'long': 'bigint', 'calendarinterval': 'interval'}
