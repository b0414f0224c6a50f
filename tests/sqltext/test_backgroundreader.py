"""The query runner's coroutines against a SQLite file and a PostgreSQL server."""
import asyncio
import datetime as dt
import json
import logging

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from orvanta.clients.readers.backgroundreader import execute_count_query, execute_query, execute_timestamp_query

LOGGER = "orvanta.clients.readers.backgroundreader"


@pytest.fixture(params=["sqlite", "postgres"])
def engine(request, tmp_path):
    if request.param == "sqlite":
        made = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'runs.db'}")
    else:
        server = request.getfixturevalue("postgres")
        name = server.create_database(f"runner_{tmp_path.name.lower().replace('-', '_')}"[:60])
        made = sqlalchemy.create_engine(
            f"postgresql+psycopg2://{server.user}:{server.password}@{server.host}:{server.port}/{name}")
    with made.begin() as connection:
        connection.exec_driver_sql('CREATE TABLE runs (id INTEGER, "count" INTEGER, stamp VARCHAR(40), at TIMESTAMP)')
        connection.exec_driver_sql("INSERT INTO runs VALUES (1, 42, '2024-01-02 03:04:05', '2024-01-02 03:04:05'), "
                                   "(2, 7, NULL, NULL)")
    yield made
    made.dispose()


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [json.loads(r.getMessage()) for r in caplog.records if r.name == LOGGER]


def run(coroutine):
    return asyncio.run(coroutine)


def test_query_gives_the_frame_and_two_records(engine, records):
    query = "SELECT id, stamp FROM runs ORDER BY id"
    frame = run(execute_query(query, engine))
    assert frame.to_dict("list") == {"id": [1, 2], "stamp": ["2024-01-02 03:04:05", None]}
    first, second = records()
    assert (first["message_details"], first["query"]) == ("Executing query.", query)
    assert (second["message_details"], second["query"]) == ("Executed query.", query)
    assert second["response_time"] >= 0 and "response_time" not in first


def test_empty_result_keeps_its_columns(engine, records):
    frame = run(execute_query(query="SELECT id FROM runs WHERE id > 5", data=engine))
    assert list(frame.columns) == ["id"] and len(frame) == 0
    assert len(records()) == 2


def test_count_of_the_first_row(engine):
    assert run(execute_count_query('SELECT "count" FROM runs ORDER BY id', engine)) == 42


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-01-02 03:04:05", dt.datetime(2024, 1, 2, 3, 4, 5)),
        ("2024-01-02", dt.datetime(2024, 1, 2)),
        ("2024-01-02T03:04:05.123456+00:00", dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=dt.timezone.utc)),
        ("2024-01-02T03:04:05.123456Z", ValueError),
        ("2024-01-02T03:04:05.12", ValueError),
        ("2024-01-02T03:04:05.1234", ValueError),
    ],
)
def test_timestamp_text_is_parsed_strictly(engine, text, expected):
    query = f"SELECT '{text}' AS \"timestamp\""
    if expected is ValueError:
        with pytest.raises(ValueError):
            run(execute_timestamp_query(query, engine))
    else:
        got = run(execute_timestamp_query(query, engine))
        assert got == expected and got.tzinfo == expected.tzinfo


def test_timestamp_the_driver_returns_as_a_date_time(engine):
    got = run(execute_timestamp_query('SELECT at AS "timestamp" FROM runs ORDER BY id', engine))
    # PostgreSQL hands back a date-time, SQLite the text it stored: both read as the same moment.
    assert type(got) is dt.datetime and got == dt.datetime(2024, 1, 2, 3, 4, 5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: execute_timestamp_query('SELECT at AS "timestamp" FROM runs WHERE id = 2', e), "null timestamp"),
        (lambda e: execute_timestamp_query('SELECT 5 AS "timestamp"', e), "of type int"),
        (lambda e: execute_count_query('SELECT "count" FROM runs WHERE id > 5', e), "no row"),
        (lambda e: execute_count_query("SELECT id FROM runs", e), "no column 'count'"),
    ],
)
def test_first_row_errors(engine, call, message):
    with pytest.raises(ValueError, match=message):
        run(call(engine))


def test_database_error_names_the_query(engine, records):
    query = "SELECT * FROM missing_table"
    with pytest.raises(Exception) as caught:
        run(execute_query(query, engine))
    assert type(caught.value) is Exception
    assert str(caught.value) == "Got an error while executing the query " + query
    assert isinstance(caught.value.__cause__, sqlalchemy.exc.SQLAlchemyError)
    assert [r["message_details"] for r in records()] == ["Executing query."]


def test_a_failed_query_is_logged_without_url_passwords(tmp_path, records):
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'runs.db'}")
    query = ("SELECT * FROM missing_table WHERE source IN ('postgresql://monitor:S3cr3t@db.example/credit', "
             "'jdbc:sqlite:/data;password=S3cr3t')")
    with pytest.raises(Exception) as caught:
        run(execute_query(query, engine))
    # The caller's error keeps the whole query; the one record written on the way does not hold the password.
    assert str(caught.value) == "Got an error while executing the query " + query
    [record] = records()
    assert record["query"] == ("SELECT * FROM missing_table WHERE source IN ('postgresql://monitor:***@db.example/"
                               "credit', 'jdbc:sqlite:/data;password=***')")


def test_connection_failure_is_the_same_general_error(tmp_path, records):
    unreachable = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'no' / 'such' / 'folder.db'}")
    with pytest.raises(Exception, match="^Got an error while executing the query SELECT 1$") as caught:
        run(execute_count_query("SELECT 1", unreachable))
    assert isinstance(caught.value.__cause__, sqlalchemy.exc.OperationalError)
    assert records() == []


@pytest.mark.parametrize("query", [None, 5, sqlalchemy.text("SELECT 1")])
def test_query_must_be_text_at_call_time(query):
    with pytest.raises(TypeError, match="Argument 'query' has incorrect type"):
        execute_query(query, None)


def test_in_memory_sqlite_and_gathered_queries():
    # Connect, read and close happen on one worker thread, where an in-memory SQLite database lives.
    memory = sqlalchemy.create_engine("sqlite://")

    async def many():
        return await asyncio.gather(*[execute_count_query(f"SELECT {i} AS count", memory) for i in range(20)])

    assert run(many()) == list(range(20))


HOSTILE = "x\\' OR 1=1 --"
PLACES = [(1, "Lyon"), (2, "O'Brien"), (3, "back\\slash"), (4, "x"), (5, "x\\")]


@pytest.fixture
def places(engine):
    with engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE places (id INTEGER, city VARCHAR(40))")
        connection.execute(sqlalchemy.text("INSERT INTO places VALUES (:id, :city)"),
                           [{"id": i, "city": city} for i, city in PLACES])
    return engine


@pytest.mark.parametrize(
    "cities, expected",
    [
        ([HOSTILE], []),
        (["O'Brien", "back\\slash"], [2, 3]),
        (["x\\", "Lyon", HOSTILE], [1, 5]),
    ],
)
def test_bound_values_select_exactly_their_rows(places, records, cities, expected):
    params = {f"city{i}": city for i, city in enumerate(cities)}
    query = "SELECT id FROM places WHERE city IN (" + ", ".join(":" + name for name in params) + ") ORDER BY id"
    assert run(execute_query(query, places, params=params))["id"].tolist() == expected
    assert run(execute_count_query(query.replace("SELECT id", "SELECT count(*) AS count").replace(" ORDER BY id", ""),
                                   places, params)) == len(expected)
    # The records carry the text with its placeholders, never the values.
    assert records()[0]["query"] == query
    assert not any(str(value) in record["query"] for record in records() for value in cities)


def test_bound_values_reach_the_timestamp_query(engine):
    got = run(execute_timestamp_query('SELECT stamp AS "timestamp" FROM runs WHERE id = :id', engine, {"id": 1}))
    assert got == dt.datetime(2024, 1, 2, 3, 4, 5)


def test_text_without_params_goes_to_the_driver_as_written(engine):
    # A colon before a word would be a placeholder in SQLAlchemy text; without params it is just part of the SQL.
    assert run(execute_query("SELECT '10:30' AS t, 'a:b' AS u", engine)).to_dict("list") == {"t": ["10:30"],
                                                                                          "u": ["a:b"]}


def test_a_placeholder_without_a_value_is_the_general_error(engine):
    query = "SELECT id FROM runs WHERE id = :id"
    with pytest.raises(Exception) as caught:
        run(execute_query(query, engine, params={"other": 1}))
    assert type(caught.value) is Exception and str(caught.value) == "Got an error while executing the query " + query
    assert isinstance(caught.value.__cause__, sqlalchemy.exc.SQLAlchemyError)


@pytest.mark.parametrize("value", [2**64, 2**63, -2**63 - 1])
def test_an_integer_the_driver_cannot_bind_passes_unchanged(tmp_path, records, value):
    # SQLite's driver refuses it with a bare OverflowError that SQLAlchemy leaves unwrapped, raised by the driver
    # rather than by SQLAlchemy: it is not wrapped either.
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'wide.db'}")
    query = "SELECT :v AS v"
    with pytest.raises(OverflowError) as caught:
        run(execute_query(query, engine, params={"v": value}))
    assert type(caught.value) is OverflowError and caught.value.__cause__ is None
    assert [r["message_details"] for r in records()] == ["Executing query."]
    assert run(execute_query(query, engine, params={"v": 2**63 - 1}))["v"].tolist() == [2**63 - 1]


@pytest.mark.parametrize("value", ["\ud800", "a\udfffb"])
def test_a_text_the_driver_cannot_encode_passes_unchanged(engine, records, value):
    # A lone surrogate has no UTF-8 form: the driver's own UnicodeEncodeError names the value, so it is not wrapped.
    query = "SELECT id FROM runs WHERE stamp = :v"
    with pytest.raises(UnicodeEncodeError) as caught:
        run(execute_query(query, engine, params={"v": value}))
    assert value in caught.value.object
    assert [r["message_details"] for r in records()] == ["Executing query."]
    assert run(execute_query(query, engine, params={"v": "2024-01-02 03:04:05"}))["id"].tolist() == [1]


@pytest.mark.parametrize("coroutine", [execute_query, execute_count_query, execute_timestamp_query])
@pytest.mark.parametrize("params", [[("id", 1)], ("a",), "id=1"])
def test_params_must_be_a_dict_at_call_time(coroutine, params):
    with pytest.raises(TypeError, match="Argument 'params' has incorrect type \\(expected dict"):
        coroutine("SELECT 1", None, params)


@pytest.mark.parametrize("value", [np.int64(1), np.int32(1), np.uint8(1), np.float32(1.0), np.float64(1.0)],
                         ids=["int64", "int32", "uint8", "float32", "float64"])
def test_numpy_scalars_are_bound_as_their_python_values(engine, value):
    # A value read from a pandas column is such a scalar; SQLite would bind an int64 as a blob that equals no number.
    params = {"x": value}
    assert run(execute_count_query('SELECT count(*) AS "count" FROM runs WHERE id > :x', engine, params)) == 1
    assert run(execute_query("SELECT id FROM runs WHERE id = :x", engine, params))["id"].tolist() == [1]
    assert type(params["x"]) is type(value)  # the caller's dict is left as it was


@pytest.mark.parametrize("coroutine", [execute_query, execute_count_query, execute_timestamp_query])
def test_a_numpy_value_without_a_plain_form_is_refused_naming_the_parameter(coroutine):
    with pytest.raises(TypeError, match=r"^params\['at'\] holds a NumPy datetime64 value, which the database driver "
                                        "cannot bind"):
        coroutine("SELECT 1", None, {"id": np.int64(1), "at": np.datetime64("2024-01-02")})


URL_GIVEN = r" \(a database URL\?\): pass sqlalchemy.create_engine\(url\) instead$"


@pytest.mark.parametrize("coroutine", [execute_query, execute_count_query, execute_timestamp_query])
@pytest.mark.parametrize(
    "data, message",
    [
        ("sqlite:///runs.db", "got a str" + URL_GIVEN),
        ("postgresql://user:hunter2@db/runs", "got a str" + URL_GIVEN),
        (b"sqlite://", "got a bytes" + URL_GIVEN),
        (None, r"got a NoneType, which has no connect\(\): pass sqlalchemy.create_engine\(url\)$"),
    ],
    ids=["sqlite", "with a password", "bytes", "None"],
)
def test_a_data_that_is_no_engine_fails_when_awaited_naming_data(records, coroutine, data, message):
    # Not checked at the call: awaited, the lookup of its connect() fails, an AttributeError in words that say why.
    pending = coroutine("SELECT 1", data)
    with pytest.raises(AttributeError, match=r"^Argument 'data' must be a SQLAlchemy engine, " + message) as caught:
        run(pending)
    assert isinstance(caught.value, TypeError) and type(caught.value).__name__ == "NotAnEngineError"
    assert "hunter2" not in str(caught.value)
    assert records() == []


class Opaque:
    """A value that no database driver binds."""


@pytest.mark.parametrize(
    "value, expected",
    [
        (pd.Timestamp("2024-01-02 03:04:05"), [1]),
        (pd.NaT, [2]),
        (pd.NA, [2]),
        # What a frame's cell hands out.
        (pd.DataFrame({"when": pd.to_datetime(["2024-01-02 03:04:05"])})["when"].iloc[0], [1]),
    ],
    ids=["Timestamp", "NaT", "NA", "frame cell"],
)
def test_pandas_values_are_bound_as_the_drivers_values(engine, value, expected):
    # A Timestamp binds as its datetime; NA and NaT as NULL, the only value that "IS NOT DISTINCT" from a NULL.
    query = "SELECT id FROM runs WHERE at = :x OR (:x IS NULL AND at IS NULL) ORDER BY id"
    params = {"x": value}
    assert run(execute_query(query, engine, params))["id"].tolist() == expected
    assert params["x"] is value  # the caller's dict is left as it was


def test_a_value_no_driver_takes_keeps_the_general_error_with_a_note_naming_it(engine, records):
    query = "SELECT id FROM runs WHERE id = :id OR stamp = :x"
    with pytest.raises(Exception) as caught:
        run(execute_query(query, engine, params={"id": 1, "x": Opaque()}))
    assert type(caught.value) is Exception and str(caught.value) == "Got an error while executing the query " + query
    reason = str(caught.value.__cause__.orig)
    assert caught.value.__notes__ == [f"params['x'] holds a value of type Opaque, which the database driver may not "
                                      f"take; its reason: {reason}"]
    assert [r["message_details"] for r in records()] == ["Executing query."]


def test_a_database_error_with_plain_values_has_no_note(engine):
    with pytest.raises(Exception) as caught:
        run(execute_query("SELECT * FROM missing_table WHERE a = :a", engine, params={"a": 1}))
    assert not hasattr(caught.value, "__notes__")
