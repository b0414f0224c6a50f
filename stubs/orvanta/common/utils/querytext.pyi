from __future__ import annotations
import numbers as numbers
__all__: list[str] = ['SQLUtils', 'numbers']
class SQLUtils:
    """
    Builders of Spark SQL filter text (the condition after WHERE). Values are escaped with a backslash, as Spark SQL reads them: never send the text to SQLite, PostgreSQL or another engine that reads no backslash escapes (bind the values as parameters there).
    """
    @staticmethod
    def concat_query(query1: str, operator: str, query2: str) -> str:
        """
        (query1) <operator> (query2), operator and/or.
        """
    @staticmethod
    def get_cat_filter_query(col_name: str, operator: str, values: list, concat_operator: str = 'or') -> str:
        """
        `col_name` <operator> 'value' for each of `values`, joined by `concat_operator` (and/or). operator: =, !=, <>, <, <=, >, >=, LIKE or NOT LIKE.
        """
    @staticmethod
    def get_num_filter_query(col_name: str, ranges: list, include: bool = True, concat_operator: str = 'or') -> str:
        """
        Rows whose `col_name` lies in any of `ranges` ([lower, upper] of finite numbers, both included) when `include` is true, or outside all of them when it is false; pieces joined by `concat_operator` (and/or), whose dual joins the excluding form.
        """
    def __repr__(self):
        ...
