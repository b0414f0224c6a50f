from IPython.core.display import Markdown
from IPython.core.display_functions import display
from IPython.core.getipython import get_ipython
from __future__ import annotations
import uuid as uuid
__all__: list[str] = ['Markdown', 'display', 'generate_explanations_table_ddl', 'generate_table_ddl_from_schema', 'generate_table_name', 'get_ipython', 'spark_to_tessra_map', 'uuid']
def __alter_table_ddl(schema_name, table_name, create_ddl, partition_column):
    """
    Markdown: the create statement, then the five statements that add the identity column `partition_column` to an existing table.
    """
def generate_explanations_table_ddl(schema_name: str, table_prefix: str = 'explanations', table_suffix: str | None = None, partition_column: str | None = None) -> str:
    """
    The explanations table and its index (and, with `partition_column`, the statements that add that column to an existing table) as Markdown: shown in a notebook (printed elsewhere) and returned.
    """
def generate_table_ddl_from_schema(schema_name: str, table_name: str, table_schema: dict, primary_key_cols: list = [], partition_column: str | None = None) -> str:
    """
    One CREATE TABLE statement from a table schema dictionary {"columns": {name: {"type", "length", "not_null", "unique", "default"}}}: columns in order, then PRIMARY KEY(primary_key_cols), then the identity column `partition_column`. Names are quoted (a quote inside is doubled); defaults are written as given. A type must be a type name (words, then an optional (n), (n, m) or (max)) and a length a non-negative whole number or text holding what those parentheses hold ("64", "10,2", "max"), else ValueError.
    """
def generate_table_name(prefix: str, suffix: str | None = None) -> str:
    """
    Table name "{prefix}_table_{suffix}" without dashes; a random UUID stands in for a falsy suffix.
    """
spark_to_tessra_map: dict = {'boolean': 'boolean', 'byte': 'bigint', 'short': 'bigint', 'integer': 'bigint', 'long': 'bigint', 'float': 'double', 'double': 'double', 'timestamp': 'timestamp', 'string': 'varchar', 'binary': 'blob'}
