from IPython.core.display import Markdown
from IPython.core.display_functions import display
from IPython.core.getipython import get_ipython
from __future__ import annotations
from orvanta.common.utils.warehousescripts import generate_table_ddl_from_schema
from orvanta.common.utils.warehousescripts import generate_table_name
import uuid as uuid
__all__: list[str] = ['Markdown', 'display', 'generate_prot_attr_extraction_table_ddl', 'generate_prot_attr_perturbation_table_ddl', 'generate_table_ddl_from_schema', 'generate_table_name', 'get_ipython', 'uuid']
def generate_prot_attr_extraction_table_ddl(protected_attributes: list[str], schema_name: str, table_name: str | None = None, additional_cols: list[dict] | None = None, partition_column: str | None = None) -> str:
    """
    Markdown of the CREATE TABLE statement of the protected-attribute extraction results table: "text", the additional columns ({"name", "type"} each), for "gender" in `protected_attributes` its label and label frequencies, then the identity column `partition_column`. Shown in a notebook (printed elsewhere) and returned.
    """
def generate_prot_attr_perturbation_table_ddl(schema_name: str, table_name: str | None = None, additional_cols: list[dict] | None = None, partition_column: str | None = None) -> str:
    """
    Markdown of the CREATE TABLE statement of the protected-attribute perturbation results table: "normalized_text", "counterfactual_text", the additional columns, then the identity column `partition_column`. Shown in a notebook (printed elsewhere) and returned.
    """
