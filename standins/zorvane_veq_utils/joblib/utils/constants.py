"""Stands in for the job library's constants module: the status values and the locations that it knows."""

__all__ = ["STARTED", "FINISHED", "FAILED", "JOB_STATUSES", "LOCATION_TYPES"]

STARTED = "STARTED"
FINISHED = "FINISHED"
FAILED = "FAILED"
JOB_STATUSES = (STARTED, FINISHED, FAILED)

# Where a job's tables live: an SQLite file (the embedded default) or a PostgreSQL server, both read and written
# through Spark's JDBC source.
LOCATION_TYPES = ("sqlite", "postgresql")
