"""Stands in for the job library's table reader and writer, on Spark's JDBC source.

A location is an SQLite folder (location type "sqlite": the connection's "url" is ``jdbc:sqlite:<folder>`` and the
database ``db`` is the file ``<folder>/<db>.db``) or a PostgreSQL server (location type "postgresql": the "url" is
``jdbc:postgresql://<host>:<port>`` and ``db`` is the database on it). The other connection entries ("user",
"password", "driver", ...) go to the JDBC driver as they are.

Every name that reaches SQL text or the URL (database, schema, table, column) must be a plain identifier (letters,
digits and underscores, not starting with a digit) and is quoted where it is used, so a name from a job's arguments
never changes the statement or the file that is opened.
"""
import contextlib
import decimal
import math
import os
import re
import sqlite3

__all__ = ["DbUtils", "check_identifier", "quote_identifier", "qualified_table", "jdbc_url", "driver_options"]

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# PostgreSQL truncates longer names silently, which would make two configured names meet.
_MAX_IDENTIFIER = 63
_DRIVERS = {"sqlite": "org.sqlite.JDBC", "postgresql": "org.postgresql.Driver"}


def check_identifier(name, what):
    """`name` itself when it is a plain identifier, else ValueError (TypeError for a non-text) naming `what`."""
    if not isinstance(name, str):
        raise TypeError(f"The {what} name must be a text, not {type(name).__name__}")
    if not _IDENTIFIER.match(name) or len(name) > _MAX_IDENTIFIER:
        raise ValueError(
            f"The {what} name {name!r} is not a plain identifier: use up to {_MAX_IDENTIFIER} letters, digits and "
            "underscores, not starting with a digit")
    return name


def quote_identifier(name, what):
    return '"' + check_identifier(name, what) + '"'


def qualified_table(schema_name, table):
    """The quoted table name, with its quoted schema when one is given."""
    quoted = quote_identifier(table, "table")
    if schema_name:
        quoted = quote_identifier(schema_name, "schema") + "." + quoted
    return quoted


def _location(location_type):
    if location_type not in _DRIVERS:
        raise ValueError(f"Unknown location type {location_type!r}: expected one of {sorted(_DRIVERS)}")
    return location_type


def _connection(connection_properties):
    if not isinstance(connection_properties, dict):
        raise TypeError("The JDBC connection properties must be a dictionary, not "
                        f"{type(connection_properties).__name__}")
    url = connection_properties.get("url")
    if not isinstance(url, str) or not url:
        raise ValueError('The JDBC connection properties need a "url" entry')
    return url


def jdbc_url(location_type, db, connection_properties):
    """The JDBC URL of database `db` at the location that the connection properties name."""
    base = _connection(connection_properties)
    prefix = "jdbc:" + _location(location_type) + ":"
    if not base.startswith(prefix):
        raise ValueError(f"The JDBC url does not start with {prefix!r} for the location type {location_type!r}")
    check_identifier(db, "database")
    if location_type == "sqlite":
        return base.rstrip("/") + "/" + db + ".db"
    address, _, query = base.partition("?")
    if address.count("/") > 2:
        raise ValueError("The PostgreSQL url names the server only (jdbc:postgresql://host:port); the database comes "
                         "from the table description")
    return address + "/" + db + ("?" + query if query else "")


def driver_options(location_type, connection_properties):
    """The options given to the JDBC driver: every connection entry but the url, with the location's driver."""
    options = {"driver": _DRIVERS[_location(location_type)]}
    for key, value in _connection_items(connection_properties):
        options[key] = str(value)
    return options


def _connection_items(connection_properties):
    _connection(connection_properties)
    return [(k, v) for k, v in connection_properties.items() if k != "url" and v is not None]


def _reader(spark, location_type, db, connection_properties):
    reader = spark.read.format("jdbc").option("url", jdbc_url(location_type, db, connection_properties))
    return reader.options(**driver_options(location_type, connection_properties))


def _table_reader(spark, location_type, db, schema_name, table, connection_properties):
    reader = (_reader(spark, location_type, db, connection_properties)
              .option("dbtable", qualified_table(schema_name, table)))
    if location_type == "sqlite":
        wide = _sqlite_integer_columns(jdbc_url(location_type, db, connection_properties), schema_name, table)
        if wide:
            reader = reader.option("customSchema", ", ".join(f"`{name.replace('`', '``')}` BIGINT" for name in wide))
    return reader


def _sqlite_integer_columns(url, schema_name, table):
    """SQLite integers are 64-bit, but its driver reports a column declared INTEGER as a 32-bit one, which would wrap
    larger values: the integer columns, read from the file's own table description (cheaper than asking Spark for
    the schema once more), are read as BIGINT."""
    path = url[len("jdbc:sqlite:"):]
    if not os.path.exists(path):
        return []  # the JDBC read reports the missing database itself
    pragma = "PRAGMA " + (quote_identifier(schema_name, "schema") + "." if schema_name else "")
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as connection:
        columns = connection.execute(pragma + "table_info(" + quote_identifier(table, "table") + ")").fetchall()
    return [name for _, name, declared, *_ in columns if "INT" in (declared or "").upper()]


def _bound(value, to_whole):
    """A bound as Spark's partitioned read takes it: a number as a whole number (the database may answer MIN and MAX
    of an integer column as a decimal), a date or time as its text."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, (int, float, decimal.Decimal)):
        return to_whole(value)
    return value


def _names(value, what):
    if value is None:
        return []
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"{what} must be a list of column names, not {type(value).__name__}")
    return [check_identifier(name, "column") for name in value]


def _require_columns(frame, names, table):
    missing = [name for name in names if name not in frame.columns]
    if missing:
        raise ValueError(f"The table {table} has no column {', '.join(missing)}")


class DbUtils:
    """Reads a table into a Spark data frame and appends a frame to a table, through Spark's JDBC source."""

    @staticmethod
    def get_table_as_dataframe(spark, location_type, db, table, schema_name=None, connection_properties=None,
                               columns_to_map=None, columns_to_filter=None, probability_column=None,
                               num_partitions=1, partition_column=None, lower_bound=None, upper_bound=None,
                               record_timestamp_column=None):
        """The rows of the table.

        - `columns_to_filter`: rows with a null in any of these columns are left out (the filter runs in the
          database);
        - `columns_to_map` and `probability_column`: text columns holding JSON arrays of numbers (SQLite has no
          array type) are read as arrays of doubles;
        - `num_partitions` above 1 with a `partition_column`: the read is split into that many ranges of the
          column, between `lower_bound` and `upper_bound` or, when either is missing, the column's smallest and
          largest value, asked of the database; without a partition column the read is one partition;
        - `record_timestamp_column`: must be a column of the table.
        """
        from pyspark.sql import functions as F
        from pyspark.sql.types import ArrayType, DoubleType, StringType

        dbtable = qualified_table(schema_name, table)
        mapped = _names(columns_to_map, "columns_to_map")
        filtered = _names(columns_to_filter, "columns_to_filter")
        singles = [check_identifier(c, "column") for c in (probability_column, record_timestamp_column) if c]
        if isinstance(num_partitions, bool) or not isinstance(num_partitions, int) or num_partitions < 1:
            raise ValueError(f"num_partitions must be a whole number of at least 1, not {num_partitions!r}")

        reader = _table_reader(spark, location_type, db, schema_name, table, connection_properties)
        if partition_column and num_partitions > 1:
            check_identifier(partition_column, "partition column")
            if lower_bound is None or upper_bound is None:
                column = quote_identifier(partition_column, "partition column")
                # No row at all for an empty table (SQLite's driver cannot hand over a MIN that is NULL).
                bounds = (_reader(spark, location_type, db, connection_properties)
                          .option("query", f"SELECT * FROM (SELECT MIN({column}) AS lower_bound, MAX({column}) AS "
                                           f"upper_bound FROM {dbtable}) bounds WHERE lower_bound IS NOT NULL")
                          .load().first())
                if bounds is not None:
                    lower_bound = _bound(bounds["lower_bound"], math.floor)
                    upper_bound = _bound(bounds["upper_bound"], math.ceil)
            # An empty table has no bounds: one partition reads it.
            if lower_bound is not None and upper_bound is not None:
                reader = (reader.option("partitionColumn", partition_column)
                          .option("lowerBound", str(lower_bound)).option("upperBound", str(upper_bound))
                          .option("numPartitions", num_partitions))
        frame = reader.load()
        _require_columns(frame, mapped + filtered + singles, dbtable)
        for name in filtered:
            frame = frame.where(F.col(name).isNotNull())
        for name in mapped + ([probability_column] if probability_column else []):
            if isinstance(frame.schema[name].dataType, StringType):
                frame = frame.withColumn(name, F.from_json(F.col(name), ArrayType(DoubleType())))
        return frame

    @staticmethod
    def append_frame(frame, location_type, db, table, schema_name=None, connection_properties=None):
        """Appends the frame's rows to the table (created when missing) in one Spark write."""
        writer = (frame.write.format("jdbc").mode("append")
                  .option("url", jdbc_url(location_type, db, connection_properties))
                  .option("dbtable", qualified_table(schema_name, table))
                  .options(**driver_options(location_type, connection_properties)))
        if location_type == "sqlite":
            # SQLite takes one writer at a time: parallel partitions would fail on the file lock.
            writer = writer.option("numPartitions", 1)
        writer.save()

    @staticmethod
    def read_table(spark, location_type, db, table, schema_name=None, connection_properties=None):
        """The rows of the table, as they are."""
        return _table_reader(spark, location_type, db, schema_name, table, connection_properties).load()
