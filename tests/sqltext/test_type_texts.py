"""Caller data in the generated DDL: well-formed column types and lengths are written as given, anything that could
end the column and start a statement of its own is refused, and names of str subclasses are quoted by their text."""
import sqlite3
from decimal import Decimal

import numpy as np
import pytest
from orvanta.common.utils.querytext import SQLUtils

from orvanta.common.utils import lakescripts, warehousescripts
from orvanta.metrics.fairness.util import lakeprotscripts, warehouseprotscripts

INJECTION = "int); DROP TABLE victim; --"


def tessra(type_, **settings):
    return warehousescripts.generate_table_ddl_from_schema("main", "t", {"columns": {"c": {"type": type_, **settings}}})


def tessra_fairness(type_):
    markdown = warehouseprotscripts.generate_prot_attr_perturbation_table_ddl("main", "t", [{"name": "c", "type": type_}])
    return markdown[3:-3]


def hive(type_):
    return lakescripts.generate_table_ddl([{"name": "c", "type": type_}], "t", stored_as="orc")


# The fixed columns that the fairness tables write before the caller's.
TESSRA_FAIRNESS_HEAD = '"normalized_text" LONG VARCHAR, "counterfactual_text" LONG VARCHAR, '
HIVE_FAIRNESS_HEAD = "`normalized_text` string, `counterfactual_text` string, "


def hive_fairness(type_):
    return lakeprotscripts.generate_prot_attr_perturbation_table_ddl(
        table_name="t", additional_cols=[{"name": "c", "type": type_}], stored_as="orc")


# Refused by every generator: each ends the type early, adds to it what a type cannot hold, or is no type at all.
HOSTILE = [INJECTION, "int, x int", 'int", "x', "int -- note", "int /* note */", "int;", "varchar(10", "varchar()",
           "varchar(-1)", "varchar(1)(2)", "decimal(1,2,3)", "varchar(10))", "int\nx", "int\x00", "", " ", "1int",
           "\u0131nt", "int)", "varchar(maximum)", "varchar(max, 2)", "varchar(2, max)", "varchar(max); DROP TABLE victim",
           "varchar(\uff16\uff14)"]
# Well formed in Hive only: Tessra has no complex types.
HIVE_ONLY = ["array<int>", "map<string,int>"]
HIVE_HOSTILE = [
    "map<string,int>); DROP TABLE victim; --", "array<int", "array<>", "array<int,int>", "map<string>",
    "struct<a int>", "struct<>", "struct<`a:int>", "foo<int>", "array<int>>", "array<" * 1000 + "int" + ">" * 1000,
    {"type": INJECTION, "elementType": "int"}, {"type": 5, "elementType": "int"},
    {"type": "array", "elementType": "int>, `x` int"},
    {"type": "map", "keyType": "string", "valueType": {"type": "array", "elementType": INJECTION}},
    {"type": "struct", "fields": [{"name": "a", "type": INJECTION}]},
]


@pytest.mark.parametrize("type_", HOSTILE + HIVE_ONLY)
@pytest.mark.parametrize("build", [tessra, tessra_fairness])
def test_tessra_refuses_malformed_types(build, type_, capsys):
    with pytest.raises(ValueError, match="The type of column 'c' is not a well-formed type text"):
        build(type_)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("type_", HOSTILE + HIVE_HOSTILE)
@pytest.mark.parametrize("build", [hive, hive_fairness])
def test_hive_refuses_malformed_types(build, type_):
    with pytest.raises(ValueError, match="The type of column 'c' is not a well-formed type text"):
        build(type_)


@pytest.mark.parametrize(
    "type_, written",
    [("double precision", "DOUBLE PRECISION"), ("character varying(10)", "CHARACTER VARYING(10)"),
     ("Decimal(10, 2)", "DECIMAL(10, 2)"), ("decimal(10,2)", "DECIMAL(10,2)"), ("decimal( 10 ,2 )", "DECIMAL( 10 ,2 )"),
     ("blob(2G)", "BLOB(2G)"), ("varchar(max)", "VARCHAR(MAX)"), ("NVarChar( Max )", "NVARCHAR( MAX )"),
     ("timestamp(6) with time zone", "TIMESTAMP(6) WITH TIME ZONE"), ("varchar(8) for bit data",
                                                                      "VARCHAR(8) FOR BIT DATA"),
     ("long  varchar", "LONG  VARCHAR"), ("_t1", "_T1")],
)
@pytest.mark.parametrize("build, head", [(tessra, ""), (tessra_fairness, TESSRA_FAIRNESS_HEAD)])
def test_tessra_writes_well_formed_types(build, head, type_, written):
    assert build(type_) == f'CREATE TABLE "main"."t" ({head}"c" {written});'


@pytest.mark.parametrize(
    "type_",
    ["double precision", "decimal(10,2)", "varchar(65535)", "array<double>", "ARRAY<INT>", "array<decimal(10, 2)>",
     "map<string, array<int>>", "struct<a:int, `b c`:string, `d``e`:map<string,double>>", "struct<1a : int>",
     "uniontype<int,string,array<long>>", "array<array<array<int>>>", "varchar(max)", "map<string, varchar(MAX)>"],
)
@pytest.mark.parametrize("build, head", [(hive, ""), (hive_fairness, HIVE_FAIRNESS_HEAD)])
def test_hive_writes_well_formed_types(build, head, type_):
    assert build(type_) == f"CREATE TABLE IF NOT EXISTS t ({head}`c` {type_}) STORED AS ORC ;"


class Forty(int):
    """A length whose own text forms are a statement."""

    def __str__(self):
        return INJECTION

    __format__ = __repr__ = lambda self, *args: INJECTION


@pytest.mark.parametrize(
    "type_, length, written",
    [("string", 0, "VARCHAR(0)"), ("string", 64, "VARCHAR(64)"), ("string", np.int64(7), "VARCHAR(7)"),
     ("string", Forty(40), "VARCHAR(40)"), ("string", "64", "VARCHAR(64)"), ("decimal", "10,2", "DECIMAL(10,2)"),
     ("decimal", "10, 2", "DECIMAL(10, 2)"), ("string", "max", "VARCHAR(max)"), ("varchar", "MAX", "VARCHAR(MAX)"),
     ("blob", "2G", "BLOB(2G)"), ("string", np.str_("12"), "VARCHAR(12)"),
     # A 0-d integer array is one integer, as np.int64 is.
     ("string", np.array(64), "VARCHAR(64)"), ("string", np.array(7, dtype="uint8"), "VARCHAR(7)")],
)
def test_lengths_are_written_as_given(type_, length, written):
    assert tessra(type_, length=length) == f'CREATE TABLE "main"."t" ("c" {written});'


@pytest.mark.parametrize(
    "length",
    ["64); DROP TABLE victim; --", "max); DROP TABLE victim; --", "10,2) CHECK (1", "-1", "+5", "1.5", "1e3", "",
     " ", "10,", ",2", "10,2,3", "10;2", "6 4", "max,2", "maximum", "64)", "(64", "64\x00", "\uff16\uff14", -1, 1.5,
     True, np.bool_(True), np.bool_(False), [64], (10, 2), np.array(True), np.array(False), np.array(-1),
     np.array(1.5), np.array([64]), np.float64(64.0)],
)
def test_other_lengths_are_refused(length):
    with pytest.raises(ValueError, match="The \"length\" of column 'c' must be a non-negative whole number"):
        tessra("decimal", length=length)


@pytest.mark.parametrize(
    "length, shown",
    [(np.float32(64.0), "64.0, a NumPy float32"), (np.float64(64.0), "64.0, a NumPy float64"), (64.0, "64.0, a float"),
     (True, "True, a boolean (booleans are refused)"), (np.bool_(True), "True, a boolean (booleans are refused)"),
     (np.array(False), "array(False), a NumPy array of bool (booleans are refused)"),
     (np.array(1.5), "array(1.5), a NumPy array of float64"), (np.array([64]), "array([64]), a NumPy array of int64"),
     (Decimal("64"), "Decimal('64'), a Decimal"), (-1, "-1"), ("1.5", "'1.5'")],
)
def test_a_refused_length_says_what_it_is(length, shown):
    # NumPy's float32 and booleans print as 64.0 and True: the message names their type.
    with pytest.raises(ValueError) as caught:
        tessra("string", length=length)
    assert str(caught.value) == ("The \"length\" of column 'c' must be a non-negative whole number or text such as "
                                 "\"64\", \"10,2\" or \"max\", got " + shown)


class Sly(str):
    """Text whose own methods answer with a statement of their own."""

    def _statement(self, *args):
        return 'x" INT, `y` INT); DROP TABLE victim; --'

    replace = upper = lower = isascii = isalnum = __str__ = _statement


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: tessra(Sly("long varchar")), 'CREATE TABLE "main"."t" ("c" LONG VARCHAR);'),
        (lambda: tessra("decimal", length=Sly("10,2")), 'CREATE TABLE "main"."t" ("c" DECIMAL(10,2));'),
        (lambda: warehousescripts.generate_table_ddl_from_schema("main", "t", {"columns": {Sly('a"b'): {"type": "int"}}},
                                                                 [Sly("k")]),
         'CREATE TABLE "main"."t" ("a""b" INT, PRIMARY KEY("k"));'),
        (lambda: hive(Sly("array<int>")), "CREATE TABLE IF NOT EXISTS t (`c` array<int>) STORED AS ORC ;"),
        (lambda: lakescripts.generate_table_ddl([{"name": Sly("a`b"), "type": "int"}], Sly("odd name"), stored_as="orc",
                                                table_properties={Sly("k'"): Sly("v")}),
         "CREATE TABLE IF NOT EXISTS `odd name` (`a``b` int) STORED AS ORC  TBLPROPERTIES ('k\\''='v');"),
        (lambda: SQLUtils.get_cat_filter_query("name", "=", [Sly("o'k")]), "`name` = 'o\\'k'"),
    ],
)
def test_text_subclasses_are_written_by_their_text(build, expected):
    assert build() == expected


@pytest.fixture
def sqlite():
    """An SQLite database holding the table that the injected statements aim at."""
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE victim (v INT)")
    yield db
    db.close()


def tables(db):
    return sorted(row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))


@pytest.mark.parametrize(
    "columns",
    [{"c": {"type": INJECTION}}, {"c": {"type": "varchar", "length": "1); DROP TABLE victim; --"}},
     {"c": {"type": "decimal", "length": "10, 2); DROP TABLE victim; --"}},
     {"c": {"type": "varchar", "length": "max); DROP TABLE victim; --"}},
     {"c": {"type": "varchar(max)); DROP TABLE victim; --"}},
     {"c": {"type": "int, x int); DROP TABLE victim; CREATE TABLE u (v"}}],
)
def test_injected_statements_never_reach_sqlite(sqlite, columns):
    with pytest.raises(ValueError, match="column 'c'"):
        sqlite.executescript(warehousescripts.generate_table_ddl_from_schema("main", "t", {"columns": columns}))
    assert tables(sqlite) == ["victim"]


def test_well_formed_statements_run_in_sqlite(sqlite):
    columns = {"a": {"type": "double precision"}, "b": {"type": "character varying(10)"},
               "c": {"type": "decimal(10, 2)"}, "d": {"type": "long varchar"}, "e": {"type": "string", "length": 64},
               "f": {"type": "integer", "not_null": True}, Sly('g"h'): {"type": Sly("text")},
               "i": {"type": "string", "length": "64"}, "j": {"type": "decimal", "length": "10,2"},
               "k": {"type": "decimal", "length": "10, 2"}}
    sqlite.executescript(warehousescripts.generate_table_ddl_from_schema("main", "t", {"columns": columns}, ["f"]))
    assert tables(sqlite) == ["t", "victim"]
    declared = [(row[1], row[2]) for row in sqlite.execute('PRAGMA table_info("t")')]
    assert declared == [("a", "DOUBLE PRECISION"), ("b", "CHARACTER VARYING(10)"), ("c", "DECIMAL(10, 2)"),
                        ("d", "LONG VARCHAR"), ("e", "VARCHAR(64)"), ("f", "BIGINT"), ('g"h', "TEXT"),
                        ("i", "VARCHAR(64)"), ("j", "DECIMAL(10,2)"), ("k", "DECIMAL(10, 2)")]
