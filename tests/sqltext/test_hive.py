"""Hive CREATE TABLE text: the generator, the explanations and fairness text tables, and the statements run by
Spark SQL with Hive support."""
import json
import os
import re
import subprocess
import sys
import warnings

import pytest
from orvanta.common.utils.lakescripts import generate_explanations_table_ddl, generate_table_ddl, spark_to_hive_map
from orvanta.metrics.fairness.util.lakeprotscripts import (
    generate_prot_attr_extraction_table_ddl,
    generate_prot_attr_perturbation_table_ddl,
)


def columns(statement):
    return re.search(r"\((.*)\)( ROW| STORED)", statement).group(1)


@pytest.mark.parametrize(
    "spark_type, hive_type",
    [("long", "bigint"), ("integer", "int"), ("short", "smallint"), ("byte", "tinyint"),
     ("calendarinterval", "interval"), ("string", "string"), ("timestamp", "timestamp"),
     ("array<double>", "array<double>"), ({"type": "array", "elementType": "integer"}, "array<int>"),
     ({"type": "map", "keyType": "string", "valueType": "long"}, "map<string,bigint>"),
     ({"type": "array", "elementType": {"type": "array", "elementType": "byte"}}, "array<array<tinyint>>")],
)
def test_types(spark_type, hive_type):
    assert columns(generate_table_ddl([{"name": "c", "type": spark_type}], "t")) == f"`c` {hive_type}"
    assert list(spark_to_hive_map) == ["byte", "short", "integer", "long", "calendarinterval"]


@pytest.mark.parametrize(
    "fields, kwargs, tail",
    [
        ([{"name": "a", "type": "string"}], {}, " ROW FORMAT DELIMITED FIELDS TERMINATED BY ',' STORED AS TEXTFILE ;"),
        ([{"name": "a", "type": {"type": "array", "elementType": "long"}}, {"name": "b", "type":
          {"type": "array", "elementType": "long"}}], {"row_format_delimited_fields": "\t"},
         " ROW FORMAT DELIMITED FIELDS TERMINATED BY '\t' COLLECTION ITEMS TERMINATED BY '|' STORED AS TEXTFILE ;"),
        ([{"name": "a", "type": {"type": "array", "elementType": "long"}}], {"stored_as": "parquet",
                                                                              "row_format_delimited_fields": ";"},
         " STORED AS PARQUET ;"),
        ([{"name": "a", "type": "string"}], {"stored_as": "orc", "database_name": "", "path_to_hdfs_directory": "",
                                             "table_properties": {}}, " STORED AS ORC ;"),
        ([{"name": "a", "type": "string"}],
         {"database_name": "db", "path_to_hdfs_directory": "/data/x", "table_properties": {"a": 1, "b": "x"}},
         " ROW FORMAT DELIMITED FIELDS TERMINATED BY ',' STORED AS TEXTFILE  LOCATION '/data/x'"
         " TBLPROPERTIES ('a'='1','b'='x');"),
        ([{"name": "a", "type": "string"}],
         {"row_format_delimited_fields": "'", "path_to_hdfs_directory": "/d/it's\\", "table_properties": {"k'": "v\\"}},
         " ROW FORMAT DELIMITED FIELDS TERMINATED BY '\\'' STORED AS TEXTFILE  LOCATION '/d/it\\'s\\\\'"
         " TBLPROPERTIES ('k\\''='v\\\\');"),
    ],
)
def test_storage_location_and_properties(fields, kwargs, tail):
    statement = generate_table_ddl(fields, "t", **kwargs)
    head = "CREATE TABLE IF NOT EXISTS db.t (" if kwargs.get("database_name") else "CREATE TABLE IF NOT EXISTS t ("
    assert statement.startswith(head) and statement.endswith(tail)


@pytest.mark.parametrize(
    "name, database, head",
    [("t1", None, "t1"), ("t1", "db", "db.t1"), ("odd name", "db", "db.`odd name`"), ("a`b", "x;y", "`x;y`.`a``b`")],
)
def test_names(name, database, head):
    statement = generate_table_ddl([{"name": "we`ird c", "type": "string"}], name, database, stored_as="orc")
    assert statement == f"CREATE TABLE IF NOT EXISTS {head} (`we``ird c` string) STORED AS ORC ;"


def test_empty_field_list_keeps_its_parentheses():
    assert generate_table_ddl([], "t", stored_as="orc") == "CREATE TABLE IF NOT EXISTS t () STORED AS ORC ;"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"stored_as": "CSV"}, Exception, "Unsupported storage format 'CSV' specified."),
        ({"stored_as": None}, Exception, "Unsupported storage format 'None' specified."),
        ({"row_format_delimited_fields": ",,"}, ValueError, "one character"),
        ({"table_properties": []}, TypeError, "Argument 'table_properties' has incorrect type (expected dict, got list)"),
        ({"database_name": 1}, TypeError, "Argument 'database_name' has incorrect type (expected str, got int)"),
        ({"ddl_fields": None}, TypeError, 'ddl_fields must be a list of field descriptors {"name": ..., "type": ...} '
         "(the fields of a Spark schema's JSON form), got NoneType"),
        ({"ddl_fields": "a string"}, TypeError, "got str"),
        ({"ddl_fields": [["a", "string"]]}, ValueError,
         "ddl_fields[0] must be a dictionary holding \"name\" and \"type\", got ['a', 'string']"),
        ({"ddl_fields": [{"name": "a"}]}, ValueError, 'ddl_fields[0] must be a dictionary holding "name" and "type"'),
        ({"ddl_fields": [{"name": "s", "type": {"type": "struct", "fields": None}}]}, ValueError,
         "The \"fields\" of the struct type of column 's' must be a list"),
        ({"ddl_fields": [{"name": "s", "type": {"type": "struct", "fields": [["x", "int"]]}}]}, ValueError,
         "A field of the struct type of column 's' must be a dictionary holding \"name\" and \"type\""),
    ],
)
def test_generator_errors(kwargs, error, message):
    fields = kwargs.pop("ddl_fields", [{"name": "a", "type": "string"}])
    with pytest.raises(error, match=re.escape(message)):
        generate_table_ddl(fields, "t", **kwargs)


@pytest.mark.parametrize(
    "field, column, message",
    [
        ({"name": "a", "type": "int", "tpye": "long"}, "`a` int", "ddl_fields[0]: unknown key 'tpye' is ignored; did you "
         "mean 'type'?"),
        ({"name": "a", "type": {"type": "array", "elementType": "integer", "containsNul": True}}, "`a` array<int>",
         "the type of column 'a': unknown key 'containsNul' is ignored; did you mean 'containsNull'?"),
        # A field of a Spark schema's JSON form as it comes.
        ({"name": "a", "type": {"type": "array", "elementType": "integer", "containsNull": True}, "nullable": True,
          "metadata": {}}, "`a` array<int>", None),
    ],
)
def test_unknown_field_keys_are_warned_and_ignored(field, column, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert columns(generate_table_ddl([field], "t", stored_as="orc")) == column
    assert [str(w.message) for w in caught if issubclass(w.category, UserWarning)] == ([message] if message else [])


def test_explanations_table():
    assert generate_explanations_table_ddl(table_suffix="run-1") == (
        "CREATE TABLE IF NOT EXISTS explanations_table_run1 (`created_at` timestamp, `explanation` binary, "
        "`explanation_type` string, `record_id` string, `status` string) STORED AS ORC ;")
    first, second = generate_explanations_table_ddl(table_suffix=""), generate_explanations_table_ddl()
    name = re.match(r"CREATE TABLE IF NOT EXISTS (\S+) ", first).group(1)
    assert re.fullmatch(r"explanations_table_[0-9a-f]{32}", name) and name not in second


@pytest.mark.parametrize(
    "attributes, additional, stored_as, expected",
    [
        (["gender"], [{"name": "id", "type": "long"}], None,
         "CREATE TABLE IF NOT EXISTS t1 (`text` string, `id` bigint, `gender_freqs` array<double>, `gender` string) "
         "STORED AS ORC ;"),
        (["Gender", "race"], None, "csv",
         "CREATE TABLE IF NOT EXISTS t1 (`text` string) ROW FORMAT DELIMITED FIELDS TERMINATED BY ',' "
         "STORED AS TEXTFILE ;"),
        (["gender", "gender"], [{"name": "v", "type": {"type": "array", "elementType": "long"}}], "csv",
         "CREATE TABLE IF NOT EXISTS t1 (`text` string, `v` array<bigint>, `gender_freqs` array<double>, "
         "`gender` string, `gender_freqs` array<double>, `gender` string) ROW FORMAT DELIMITED FIELDS TERMINATED BY "
         "',' COLLECTION ITEMS TERMINATED BY '|' STORED AS TEXTFILE ;"),
    ],
)
def test_extraction_table(attributes, additional, stored_as, expected):
    kwargs = {"stored_as": stored_as} if stored_as else {}
    assert generate_prot_attr_extraction_table_ddl(attributes, table_name="t1", additional_cols=additional,
                                                   **kwargs) == expected


def test_perturbation_table_and_generated_names():
    statement = generate_prot_attr_perturbation_table_ddl(stored_as="parquet", row_format_delimited_fields=";")
    name = re.match(r"CREATE TABLE IF NOT EXISTS (\S+) ", statement).group(1)
    assert re.fullmatch(r"fairness_prot_attr_perturb_table_[0-9a-f]{32}", name)
    assert statement.endswith("(`normalized_text` string, `counterfactual_text` string) STORED AS PARQUET ;")
    assert name not in generate_prot_attr_perturbation_table_ddl()


@pytest.mark.parametrize(
    "call, message",
    [(lambda: generate_prot_attr_extraction_table_ddl(None), "expected list, got NoneType"),
     (lambda: generate_prot_attr_extraction_table_ddl(["gender"], table_name=5), "expected str, got int"),
     (lambda: generate_prot_attr_perturbation_table_ddl(additional_cols={}), "expected list, got dict")],
)
def test_fairness_table_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# Type texts in the forms the generator takes, and how Hive describes the columns made of them.
COMPLEX_TYPES = [
    ("a", "decimal(10, 2)", "decimal(10,2)"),
    ("b", "map<string, array<int>>", "map<string,array<int>>"),
    ("c", "struct<x:int, `y`:array<double>>", "struct<x:int,y:array<double>>"),
    ("d", "ARRAY<BIGINT>", "array<bigint>"),
    ("e", "varchar(10)", "varchar(10)"),
]


@pytest.fixture(scope="module")
def hive(tmp_path_factory):
    """Creates the generated tables in Spark with Hive support and reads back what Hive made of them."""
    folder = tmp_path_factory.mktemp("hive")
    location = folder / "it's here"
    tricky = generate_table_ddl([{"name": "we`ird c", "type": "string"}, {"name": "n", "type": "long"}], "tricky",
                                "db", str(location), "csv", "'", {"note": "it's a \\ test"})
    extraction = generate_prot_attr_extraction_table_ddl(["gender"], "db", "extract",
                                                         [{"name": "id", "type": "long"}])
    statements = [
        "CREATE DATABASE IF NOT EXISTS db",
        generate_explanations_table_ddl("db", table_suffix="run-1"),
        tricky,
        extraction,
        generate_prot_attr_perturbation_table_ddl("db", "perturb", stored_as="csv"),
        "INSERT INTO db.extract VALUES ('one, two\\nthree', 7, array(0.25, 0.75), 'female')",
        "INSERT INTO db.tricky VALUES ('plain', 3)",
        generate_table_ddl([{"name": name, "type": type_} for name, type_, _ in COMPLEX_TYPES], "complex", "db",
                           stored_as="parquet"),
    ]
    queries = ["DESCRIBE db.explanations_table_run1", "DESCRIBE db.tricky", "SHOW TBLPROPERTIES db.tricky",
               "SELECT * FROM db.extract", "SELECT * FROM db.tricky", "DESCRIBE db.perturb", "DESCRIBE db.complex"]
    job = json.dumps({"folder": str(folder), "statements": statements, "queries": queries})
    script = os.path.join(os.path.dirname(__file__), "hive_session.py")
    # A bound against a hang only: the session took 99 s beside other work (a load of 25 on 8 cores).
    done = subprocess.run([sys.executable, script], input=job, capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stderr[-3000:]
    return dict(zip(queries, json.loads(done.stdout.strip().splitlines()[-1]))), location


def test_generated_statements_run_in_hive(hive):
    results, location = hive
    assert [row[:2] for row in results["DESCRIBE db.explanations_table_run1"]] == [
        ["created_at", "timestamp"], ["explanation", "binary"], ["explanation_type", "string"],
        ["record_id", "string"], ["status", "string"]]
    assert [row[:2] for row in results["DESCRIBE db.tricky"]] == [["we`ird c", "string"], ["n", "bigint"]]
    assert ["note", "it's a \\ test"] in results["SHOW TBLPROPERTIES db.tricky"]
    # The escaped delimiter and location reached Hive as the characters given.
    assert results["SELECT * FROM db.tricky"] == [["plain", 3]]
    written = "".join(f.read_text() for f in location.iterdir() if f.is_file() and not f.name.startswith("."))
    assert written == "plain'3\n"
    assert [row[0] for row in results["DESCRIBE db.perturb"]] == ["normalized_text", "counterfactual_text"]
    assert [row[:2] for row in results["DESCRIBE db.complex"]] == [[name, hive] for name, _, hive in COMPLEX_TYPES]


def test_document_text_survives_the_extraction_table(hive):
    results, _ = hive
    assert results["SELECT * FROM db.extract"] == [["one, two\nthree", 7, [0.25, 0.75], "female"]]
