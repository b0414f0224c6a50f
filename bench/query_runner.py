"""The query runner against pandas.read_sql on the same engine, on a SQLite file and on a throw-away PostgreSQL server.

Per engine: a 1e5-row result read by `execute_query` and by `pandas.read_sql` (first call in a fresh process, warm
calls taking turns, frames compared) with the ratios ours / pandas (above 1: slower); then 200 one-row queries
gathered on one event loop against the same queries run one after another (the ratio gathered / one by one is the
concurrency gain, below 1 when gathering helps). bench/benchlib.py measures and reports.
Run from bench/: ../.venv/bin/python query_runner.py
"""
import asyncio
import logging
import os
import sys
import tempfile

import benchlib
import pandas as pd
import sqlalchemy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from postgres_server import PostgresServer  # noqa: E402

ROWS = 100_000
SMALL_QUERIES = 200


def fill(engine):
    frame = pd.DataFrame({"id": range(ROWS), "score": [i * 0.5 for i in range(ROWS)],
                          "label": [f"row {i}" for i in range(ROWS)]})
    frame.to_sql("scores", engine, index=False, if_exists="replace", chunksize=10_000)


def engine_for(url):
    if url.startswith("postgresql"):
        return sqlalchemy.create_engine(url, pool_size=20)
    return sqlalchemy.create_engine(url)


def read_all(side, url):
    """The whole table, by execute_query ("ours") or pandas.read_sql ("pandas")."""
    engine = engine_for(url)
    query = "SELECT id, score, label FROM scores"
    if side == "ours":
        from orvanta.clients.readers.backgroundreader import execute_query

        logging.getLogger("orvanta.clients.readers.backgroundreader").setLevel(logging.WARNING)
        return lambda: asyncio.run(execute_query(query, engine))

    def peer():
        with engine.connect() as connection:
            return pd.read_sql(query, connection)
    return peer


def small_queries(side, url):
    """200 one-row queries through execute_count_query, gathered on one loop or awaited one after another."""
    from orvanta.clients.readers.backgroundreader import execute_count_query

    logging.getLogger("orvanta.clients.readers.backgroundreader").setLevel(logging.WARNING)
    engine = engine_for(url)
    small = [f"SELECT score AS count FROM scores WHERE id = {i}" for i in range(SMALL_QUERIES)]

    async def gathered():
        return await asyncio.gather(*[execute_count_query(q, engine) for q in small])

    async def one_by_one():
        return [await execute_count_query(q, engine) for q in small]
    return (lambda: asyncio.run(gathered())) if side == "gathered" else (lambda: asyncio.run(one_by_one()))


def frames_equal(ours, peer):
    try:
        pd.testing.assert_frame_equal(ours, peer)
        return True
    except AssertionError:
        return False


def bench(name, url):
    fill(engine_for(url))
    benchlib.header(f"{name}: {ROWS} rows read whole", case_width=24)
    benchlib.measure(f"{name} {ROWS} rows", read_all, ["ours", "pandas"], {"url": url}, check=frames_equal)
    benchlib.header(f"{name}: {SMALL_QUERIES} one-row queries, gathered on one event loop against one after another",
                    case_width=24, ratio="gathered/serial")
    measured = benchlib.measure(f"{name} queries", small_queries, ["gathered", "one by one"], {"url": url},
                                check=lambda a, b: a == b == [i * 0.5 for i in range(SMALL_QUERIES)])
    serial = measured.warm_median("one by one")
    print(f"  one by one: {benchlib.seconds_text(serial / SMALL_QUERIES)} per query (warm median)")


def main():
    with tempfile.TemporaryDirectory() as folder:
        bench("sqlite", f"sqlite:///{os.path.join(folder, 'bench.db')}")
    server = PostgresServer().start()
    try:
        bench("postgresql", f"postgresql+psycopg2://{server.user}:{server.password}@{server.host}:{server.port}/postgres")
    finally:
        server.stop()


if __name__ == "__main__":
    benchlib.run(main)
