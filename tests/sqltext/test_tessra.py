"""Tessra CREATE TABLE text: the general builder, table names, the explanations and fairness text tables."""
import re
from collections import OrderedDict

import pytest
from orvanta.common.utils.warehousescripts import (
    generate_explanations_table_ddl,
    generate_table_ddl_from_schema,
    generate_table_name,
)
from orvanta.metrics.fairness.util.warehouseprotscripts import (
    generate_prot_attr_extraction_table_ddl,
    generate_prot_attr_perturbation_table_ddl,
)

from orvanta.common.utils import warehousescripts
from orvanta.metrics.fairness.util import warehouseprotscripts

HEX_NAME = r"{}_table_[0-9a-f]{{32}}"


@pytest.mark.parametrize(
    "columns, keys, partition, expected",
    [
        ({}, [], None, 'CREATE TABLE "s"."t" ();'),
        ({"a": {"type": "String"}, "b": {"type": "string"}}, [], None,
         'CREATE TABLE "s"."t" ("a" STRING, "b" VARCHAR);'),
        ({"c": {"type": "integer", "default": 0}, "d": {"type": "string", "default": "x"}}, [], None,
         'CREATE TABLE "s"."t" ("c" BIGINT DEFAULT 0, "d" VARCHAR DEFAULT x);'),
        ({"ts": {"type": "timestamp", "length": 6}, "v": {"type": "string", "length": None}}, [], None,
         'CREATE TABLE "s"."t" ("ts" TIMESTAMP(6), "v" VARCHAR);'),
        ({"a": {"type": "long", "unique": True, "not_null": True}, "b": {"type": "binary"}}, [], None,
         'CREATE TABLE "s"."t" ("a" BIGINT NOT NULL PRIMARY KEY, "b" BLOB);'),
        ({"a": {"type": "long", "unique": True}, "b": {"type": "float"}}, ["a", "b"], "p",
         'CREATE TABLE "s"."t" ("a" BIGINT, "b" DOUBLE, PRIMARY KEY("a","b"), "p" BIGINT GENERATED ALWAYS AS IDENTITY);'),
        ({"x": {"type": "boolean"}}, [], "", 'CREATE TABLE "s"."t" ("x" BOOLEAN, "" BIGINT GENERATED ALWAYS AS IDENTITY);'),
        ({'we"ird': {"type": "long varchar"}}, ['we"ird'], None,
         'CREATE TABLE "s"."t" ("we""ird" LONG VARCHAR, PRIMARY KEY("we""ird"));'),
    ],
)
def test_builder(columns, keys, partition, expected):
    assert generate_table_ddl_from_schema("s", "t", {"columns": columns}, keys, partition_column=partition) == expected


def test_builder_leaves_the_key_list_alone():
    keys = ["a"]
    generate_table_ddl_from_schema("s", "t", {"columns": {"a": {"type": "long"}}}, keys)
    assert keys == ["a"]
    # The shared default list is never grown either.
    assert generate_table_ddl_from_schema("s", "t", {"columns": {"a": {"type": "long", "unique": True}}}) == \
        generate_table_ddl_from_schema("s", "t", {"columns": {"a": {"type": "long", "unique": True}}})


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("", "t", {"columns": {}}), Exception, "Schema Name is required."),
        ((None, "t", {"columns": {}}), Exception, "Schema Name is required."),
        (("s", "", {"columns": {}}), Exception, "Table Name is required"),
        (("s", "t", OrderedDict(columns={})), TypeError,
         "Argument 'table_schema' has incorrect type (expected dict, got OrderedDict)"),
        (("s", "t", {"columns": {}}, ("a",)), TypeError,
         "Argument 'primary_key_cols' has incorrect type (expected list, got tuple)"),
        (("s", "t", {"columns": {}}, None), ValueError, "primary_key_cols must be a list"),
        (("s", "t", {}), ValueError, '"columns"'),
        (("s", "t", {"columns": {"a": {"length": 3}}}), ValueError, "column 'a'"),
        (("s", "t", {"columns": {"a": {"type": 3}}}), ValueError, "must be text"),
    ],
)
def test_builder_errors(args, error, message):
    with pytest.raises(error) as caught:
        generate_table_ddl_from_schema(*args)
    assert message in str(caught.value)
    if error is Exception:
        assert type(caught.value) is Exception


@pytest.mark.parametrize(
    "table_schema, expected, message",
    [
        ({"columns": {"c": {"type": "string", "lenght": 8}}}, 'CREATE TABLE "s"."t" ("c" VARCHAR);',
         "column 'c' of table_schema: unknown key 'lenght' is ignored; did you mean 'length'?"),
        ({"columns": {"c": {"type": "long", "not_nul": True}}}, 'CREATE TABLE "s"."t" ("c" BIGINT);',
         "column 'c' of table_schema: unknown key 'not_nul' is ignored; did you mean 'not_null'?"),
        ({"columns": {}, "comment": "x"}, 'CREATE TABLE "s"."t" ();', "table_schema: unknown key 'comment' is ignored"),
    ],
)
def test_unknown_keys_are_warned_and_ignored(table_schema, expected, message):
    with pytest.warns(UserWarning) as caught:
        assert generate_table_ddl_from_schema("s", "t", table_schema) == expected
    assert [str(w.message) for w in caught] == [message]


@pytest.mark.parametrize("prefix, suffix, pattern", [("a-b", "c-d", "ab_table_cd"), ("x", "", HEX_NAME.format("x")),
                                                     ("x", None, HEX_NAME.format("x"))])
def test_table_name(prefix, suffix, pattern):
    assert re.fullmatch(pattern, generate_table_name(prefix, suffix))


def test_explanations_table_is_returned_and_printed_outside_a_notebook(capsys):
    text = generate_explanations_table_ddl("S", table_suffix="run-1")
    assert text == (
        '- `CREATE TABLE "S"."explanations_table_run1" ("record_id" VARCHAR(64) NOT NULL, "created_at" TIMESTAMP, '
        '"explanation_type" VARCHAR(64), "explanation" BLOB, "status" VARCHAR(64));`\n\n\n'
        '- `CREATE INDEX "explanations_table_run1_index" ON "S"."explanations_table_run1" '
        '("record_id", "created_at" DESC)`')
    assert capsys.readouterr().out == text + "\n"


def test_explanations_table_with_partition_column_is_shown_as_markdown_in_a_notebook(monkeypatch):
    shown = []
    monkeypatch.setattr(warehousescripts, "get_ipython", lambda: object())
    monkeypatch.setattr(warehousescripts, "display", shown.append)
    text = generate_explanations_table_ddl("S", "expl", "1", "p")
    assert [type(m).__name__ for m in shown] == ["Markdown"] and shown[0].data == text
    head, alter = text.split("\n\n**Alter Table SQL Queries:** Run the following queries, in the given order, to add "
                             "a partition column in your existing table.\n")
    assert head.startswith("**Create Table SQL Query:** Run the following query, to create a new table\n- `")
    assert '"p" BIGINT GENERATED ALWAYS AS IDENTITY);`' in head
    table = '"S"."expl_table_1"'
    assert alter.split("\n") == [
        f'1. `ALTER TABLE {table} ADD COLUMN "p" BIGINT NOT NULL DEFAULT 0;`',
        f'2. `ALTER TABLE {table} ALTER COLUMN "p" DROP DEFAULT;`',
        f'3. `ALTER TABLE {table} ALTER COLUMN "p" SET GENERATED ALWAYS AS IDENTITY;`',
        f"4. `CALL SYSPROC.ADMIN_CMD('REORG TABLE {table}');`",
        f'5. `UPDATE {table} SET "p" = DEFAULT;`',
    ]


def statement(markdown):
    assert markdown.startswith("- `") and markdown.endswith("`\n\n")
    return markdown[3:-3]


@pytest.mark.parametrize(
    "attributes, additional, columns",
    [
        (["gender"], None, '"text" LONG VARCHAR, "gender" VARCHAR(64), "gender_freqs" VARCHAR(200)'),
        (["race", "Gender"], [], '"text" LONG VARCHAR'),
        (["gender", "gender"], None, '"text" LONG VARCHAR, "gender" VARCHAR(64), "gender_freqs" VARCHAR(200)'),
        (["gender"], [{"name": "gender", "type": "string"}, {"name": "label", "type": "integer"},
                      {"name": "v", "type": "varchar(10)"}],
         '"text" LONG VARCHAR, "gender" VARCHAR(64), "label" BIGINT, "v" VARCHAR(10), "gender_freqs" VARCHAR(200)'),
    ],
)
def test_extraction_table(attributes, additional, columns, capsys):
    text = generate_prot_attr_extraction_table_ddl(attributes, "S", "my-table", additional, "p")
    assert statement(text) == f'CREATE TABLE "S"."my-table" ({columns}, "p" BIGINT GENERATED ALWAYS AS IDENTITY);'
    assert capsys.readouterr().out == text + "\n"


def test_perturbation_table_and_generated_names():
    first = statement(generate_prot_attr_perturbation_table_ddl("S", additional_cols=[{"name": "id", "type": "long"}]))
    second = statement(generate_prot_attr_perturbation_table_ddl("S"))
    name = re.match(r'CREATE TABLE "S"\."([^"]+)"', first).group(1)
    assert re.fullmatch(HEX_NAME.format("fairness_prot_attr_perturb"), name)
    assert first.endswith('("normalized_text" LONG VARCHAR, "counterfactual_text" LONG VARCHAR, "id" BIGINT);')
    assert re.match(r'CREATE TABLE "S"\."([^"]+)"', second).group(1) != name


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: generate_prot_attr_extraction_table_ddl(None, "S"), TypeError, "expected list, got NoneType"),
        (lambda: generate_prot_attr_extraction_table_ddl(("gender",), "S"), TypeError, "expected list, got tuple"),
        (lambda: generate_prot_attr_extraction_table_ddl(["gender"], ""), Exception, "Schema Name is required."),
        (lambda: generate_prot_attr_perturbation_table_ddl("S", ""), Exception, "Table Name is required"),
        (lambda: generate_prot_attr_perturbation_table_ddl("S", additional_cols=[{"name": "a"}]), ValueError,
         '"name" and "type"'),
    ],
)
def test_fairness_table_errors(call, error, message, capsys):
    with pytest.raises(error, match=re.escape(message)):
        call()
    assert capsys.readouterr().out == ""


def test_fairness_tables_use_the_bound_table_helpers(monkeypatch):
    monkeypatch.setattr(warehouseprotscripts, "generate_table_ddl_from_schema", lambda *a, **k: "STATEMENT")
    assert generate_prot_attr_perturbation_table_ddl("S", "t") == "- `STATEMENT`\n\n"


def test_statements_run_on_postgresql(postgres, capsys):
    # The statements built from these types, the identity column and the index are run on the tests' PostgreSQL
    # server, and the table it made is read back.
    schema = 'odd "schema'
    postgres.sql(f'CREATE SCHEMA "{schema.replace(chr(34), chr(34) * 2)}"')
    columns = {"record_id": {"type": "string", "length": 64, "not_null": True},
               "created_at": {"type": "timestamp"},
               'we"ird': {"type": "boolean", "default": "false"},
               "n": {"type": "long", "unique": True}}
    postgres.sql(generate_table_ddl_from_schema(schema, "explanations_table_run1", {"columns": columns},
                                                partition_column="p"))
    markdown = generate_explanations_table_ddl(schema, table_suffix="run-1")
    index = markdown.split("\n\n\n- `")[1].rstrip("`")
    postgres.sql(index)
    described = postgres.sql(
        "SELECT column_name, data_type, is_nullable, is_identity FROM information_schema.columns "
        "WHERE table_name = 'explanations_table_run1' ORDER BY ordinal_position")
    assert described.splitlines() == ["record_id|character varying|NO|NO", "created_at|timestamp without time zone|YES|NO",
                                      'we"ird|boolean|YES|NO', "n|bigint|NO|NO", "p|bigint|NO|YES"]
    assert postgres.sql("SELECT indexname FROM pg_indexes WHERE tablename = 'explanations_table_run1' "
                        "ORDER BY indexname").split() == ["explanations_table_run1_index", "explanations_table_run1_pkey"]
    capsys.readouterr()
