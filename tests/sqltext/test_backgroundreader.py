"""The query runner's coroutines against a SQLite file and a PostgreSQL server."""
import asyncio
import datetime as dt
import json
import logging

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
