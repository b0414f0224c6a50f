import os
import sys

import pytest

import orvanta

# The tests exercise the package as installed (plug-in discovery walks the installed files), never the sources.
if "site-packages" not in os.path.dirname(orvanta.__file__):
    raise RuntimeError(f"orvanta imported from {orvanta.__file__}, not from the installed package")


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run; workers run this interpreter, so they import the same build. It
    loads the SQLite and PostgreSQL JDBC drivers that the batch jobs read and write through."""
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    from zorvane_veq_utils.joblib.launcher import jdbc_jars

    session = (
        SparkSession.builder.master("local[2]")
        .appName("orvanta-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .config("spark.default.parallelism", "2")
        # The tests' frames hold a few thousand rows: Spark's default heap fits them with room to spare.
        .config("spark.driver.memory", "1g")
        .config("spark.jars", jdbc_jars())
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server for the whole run (see postgres_server.py); stopped and removed at the end."""
    from postgres_server import PostgresServer

    server = PostgresServer()
    try:
        yield server.start()
    finally:
        server.stop()
