"""The query runner against pandas.read_sql on the same engine, on a SQLite file and on a throw-away PostgreSQL server.

Prints, per engine: a 1e5-row result read by `execute_query` and by `pandas.read_sql` (first call and best of warm
runs, interleaved, frames compared) with the ratio ours / pandas; then 200 one-row queries gathered on one event loop
against the same queries run one after another (per-query overhead and concurrency gain).
"""
import asyncio
import logging
import os
import sys
import tempfile
import time

import pandas as pd
import sqlalchemy
from orvanta.clients.readers.backgroundreader import execute_count_query, execute_query

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from postgres_server import PostgresServer  # noqa: E402

ROWS = 100_000
SMALL_QUERIES = 200
WARM_RUNS = 5


def fill(engine):
    frame = pd.DataFrame({"id": range(ROWS), "score": [i * 0.5 for i in range(ROWS)],
                          "label": [f"row {i}" for i in range(ROWS)]})
    frame.to_sql("scores", engine, index=False, if_exists="replace", chunksize=10_000)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def bench(name, engine):
    fill(engine)
    query = "SELECT id, score, label FROM scores"

    def ours():
        return asyncio.run(execute_query(query, engine))

    def peer():
        with engine.connect() as connection:
            return pd.read_sql(query, connection)

    first_ours, frame_ours = timed(ours)
    first_peer, frame_peer = timed(peer)
    pd.testing.assert_frame_equal(frame_ours, frame_peer)
    warm_ours = warm_peer = float("inf")
    for _ in range(WARM_RUNS):  # interleaved, so drift of a shared machine hits both sides alike
        warm_ours = min(warm_ours, timed(ours)[0])
        warm_peer = min(warm_peer, timed(peer)[0])
    print(f"{name}: {ROWS} rows  first ours {first_ours:.3f}s pandas {first_peer:.3f}s ratio "
          f"{first_ours / first_peer:.2f}  warm ours {warm_ours:.3f}s pandas {warm_peer:.3f}s ratio "
          f"{warm_ours / warm_peer:.2f}")

    small = [f"SELECT score AS count FROM scores WHERE id = {i}" for i in range(SMALL_QUERIES)]

    async def gathered():
        return await asyncio.gather(*[execute_count_query(q, engine) for q in small])

    async def one_by_one():
        return [await execute_count_query(q, engine) for q in small]

    t_gathered, got_gathered = timed(lambda: asyncio.run(gathered()))
    t_serial, got_serial = timed(lambda: asyncio.run(one_by_one()))
    assert got_gathered == got_serial == [i * 0.5 for i in range(SMALL_QUERIES)]
    print(f"{name}: {SMALL_QUERIES} one-row queries  one by one {t_serial:.3f}s "
          f"({1e3 * t_serial / SMALL_QUERIES:.2f} ms per query)  gathered {t_gathered:.3f}s  "
          f"gain {t_serial / t_gathered:.2f}x")


def main():
    logging.getLogger("orvanta.clients.readers.backgroundreader").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as folder:
        bench("sqlite", sqlalchemy.create_engine(f"sqlite:///{os.path.join(folder, 'bench.db')}"))
    server = PostgresServer().start()
    try:
        engine = sqlalchemy.create_engine(f"postgresql+psycopg2://{server.user}:{server.password}@{server.host}:"
                                          f"{server.port}/postgres", pool_size=20)
        bench("postgresql", engine)
        engine.dispose()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
