from __future__ import annotations
from orvanta.common.utils.lakescripts import generate_table_ddl
from orvanta.common.utils.lakescripts import generate_table_name
import uuid as uuid
__all__: list[str] = ['generate_prot_attr_extraction_table_ddl', 'generate_prot_attr_perturbation_table_ddl', 'generate_table_ddl', 'generate_table_name', 'uuid']
def generate_prot_attr_extraction_table_ddl(protected_attributes: list[str], database_name: str | None = None, table_name: str | None = None, additional_cols: list[dict] | None = None, row_format_delimited_fields: str = ',', path_to_hdfs_directory: str | None = None, stored_as: str | None = 'orc') -> str:
    """
    Hive CREATE TABLE statement of the protected-attribute extraction results table: "text", the additional field descriptors, and for each "gender" in `protected_attributes` its label frequencies and label.
    """
def generate_prot_attr_perturbation_table_ddl(database_name: str | None = None, table_name: str | None = None, additional_cols: list[dict] | None = None, row_format_delimited_fields: str = ',', path_to_hdfs_directory: str | None = None, stored_as: str | None = 'orc') -> str:
    """
    Hive CREATE TABLE statement of the protected-attribute perturbation results table: "normalized_text", "counterfactual_text" and the additional field descriptors.
    """
