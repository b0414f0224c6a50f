"""SQL filter text: the conditions, the checks on operators and values, and the filters run in Spark SQL."""
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from orvanta.common.utils.querytext import SQLUtils

cat, num, concat = SQLUtils.get_cat_filter_query, SQLUtils.get_num_filter_query, SQLUtils.concat_query


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: cat("gender", "=", ["male", "female"]), "`gender` = 'male' or `gender` = 'female'"),
        (lambda: cat("g", "!=", ["m"], "AND"), "`g` != 'm'"),
        (lambda: cat("n", "like", [5, 1.0]), "`n` like '5' or `n` like '1.0'"),
        (lambda: cat("g", "NOT LIKE", ["a%", "b%"], "and"), "`g` NOT LIKE 'a%' and `g` NOT LIKE 'b%'"),
        (lambda: cat("g", "=", []), ""),
        (lambda: num("age", [[18, 30], (60, 70)]), "(`age` >= 18 and `age` <= 30) or (`age` >= 60 and `age` <= 70)"),
        (lambda: num("age", [[1.0, 1e-05, "ignored"]]), "(`age` >= 1.0 and `age` <= 1e-05)"),
        # Outside every range: the pieces of the negation join with the dual operator.
        (lambda: num("age", [[18, 30], [60, 70]], False), "(`age` < 18 or `age` > 30) and (`age` < 60 or `age` > 70)"),
        (lambda: num("age", [[18, 30], [60, 70]], 0, "AND"), "(`age` < 18 or `age` > 30) OR (`age` < 60 or `age` > 70)"),
        (lambda: num("age", []), ""),
        # Every number type whose text reads back as a number is written by that text.
        (lambda: num("x", [[Fraction(-1, 2), Decimal("2.5")], [np.int64(3), 1e300]]),
         "(`x` >= -1/2 and `x` <= 2.5) or (`x` >= 3 and `x` <= 1e+300)"),
        (lambda: concat("a = 1", "and", "b = 2"), "(a = 1) and (b = 2)"),
        (lambda: concat("", "OR", "(b = 2)"), "() OR ((b = 2))"),
        # Names and values cannot leave their quotes.
        (lambda: cat("it`s", "=", ["o'k", "back\\"]), "`it``s` = 'o\\'k' or `it``s` = 'back\\\\'"),
        (lambda: cat("city", "=", ["x\\' OR 1=1 --"]), "`city` = 'x\\\\\\' OR 1=1 --'"),
    ],
)
def test_filter_text(call, expected):
    assert call() == expected


class Sneaky(float):
    """A number whose text form widens the condition."""

    def __format__(self, fmt):
        return "0) or (1 = 1"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: cat("g", "= 1 or 1 =", ["m"]), ValueError, "Unsupported operator"),
        (lambda: cat("g", "=", ["m"], "or 1=1 or"), ValueError, "Unsupported concat_operator"),
        (lambda: num("a", [[1, 2]], True, ";"), ValueError, "Unsupported concat_operator"),
        (lambda: concat("a", "union", "b"), ValueError, "Unsupported operator"),
        (lambda: num("a", [["1); drop table t; --", 2]]), ValueError, "bounds must be numbers"),
        # Spark would read these bounds' texts as column names (or as more than a number).
        (lambda: num("age", [[float("nan"), 1]]), ValueError,
         "Range bounds must be finite numbers: the lower bound nan of [nan, 1] for column 'age'"),
        (lambda: num("age", [[0, 1], (1, float("inf"))]), ValueError, "the upper bound inf of (1, inf) for column 'age'"),
        (lambda: num("a", [[-np.inf, 1]]), ValueError, "the lower bound -inf"),
        (lambda: num("a", [[np.float32("nan"), 1]]), ValueError, "the lower bound nan"),
        (lambda: num("a", [[Decimal("NaN"), 1]]), ValueError, "the lower bound Decimal('NaN')"),
        (lambda: num("a", [[0, Decimal("-Infinity")]]), ValueError, "the upper bound Decimal('-Infinity')"),
        (lambda: num("a", [[0, 1 + 2j]]), ValueError, "the upper bound (1+2j)"),
        (lambda: num("a", [[True, 1]]), ValueError, "the lower bound True"),
        (lambda: num("a", [[Sneaky(1), 2]]), ValueError, "Range bounds must be finite numbers"),
        (lambda: num("a", [[1]]), ValueError, "lower and an upper bound"),
        (lambda: num("a", [5]), ValueError, "lower and an upper bound"),
        (lambda: cat("g", "=", ("m",)), TypeError, "Argument 'values' has incorrect type (expected list, got tuple)"),
        (lambda: num("a", None), TypeError, "Argument 'ranges' has incorrect type (expected list, got NoneType)"),
        (lambda: cat("g", "=", ["m"], None), TypeError, "Argument 'concat_operator'"),
        (lambda: concat(1, "and", "b"), TypeError, "Argument 'query1' has incorrect type (expected str, got int)"),
    ],
)
def test_filter_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


ROWS = [("o'k", 1), ("back\\", 17), ("plain", 30), ("x", 45), ("y", 65), ("z", 80)]


@pytest.fixture(scope="module")
def people(spark):
    frame = spark.createDataFrame(ROWS, "`na``me` string, age int")
    frame.createOrReplaceTempView("people")
    return frame


@pytest.mark.parametrize(
    "condition, expected",
    [
        (lambda: cat("na`me", "=", ["o'k", "back\\"]), lambda n, a: n in ("o'k", "back\\")),
        (lambda: cat("na`me", "!=", ["o'k"], "and"), lambda n, a: n != "o'k"),
        # A value that would end its literal in an engine without backslash escapes stays one value here.
        (lambda: cat("na`me", "=", ["x\\' OR 1=1 --"]), lambda n, a: False),
        (lambda: cat("na`me", "=", ["x\\' OR 1=1 --", "x"]), lambda n, a: n == "x"),
        (lambda: num("age", [[18, 30], [60, 70]]), lambda n, a: 18 <= a <= 30 or 60 <= a <= 70),
        (lambda: num("age", [[18, 30], [60, 70]], False), lambda n, a: not (18 <= a <= 30 or 60 <= a <= 70)),
        (lambda: num("age", [[Fraction(35, 2), 1e300]], False), lambda n, a: not 17.5 <= a),
        (lambda: concat(num("age", [[0, 40]]), "and", cat("na`me", "like", ["%k"])), lambda n, a: a <= 40 and n == "o'k"),
    ],
)
def test_filters_select_the_rows_in_spark(spark, people, condition, expected):
    selected = spark.sql(f"SELECT * FROM people WHERE {condition()}").collect()
    assert sorted(tuple(row) for row in selected) == sorted(row for row in ROWS if expected(*row))


def test_the_class_prints_as_itself():
    assert repr(SQLUtils()) == "SQLUtils()"
