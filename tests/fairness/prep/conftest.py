import contextlib
import uuid

import pytest


@pytest.fixture
def no_spark_job(spark):
    """Asserts that the code under the context starts no Spark job: preparation must stay lazy."""

    @contextlib.contextmanager
    def watch():
        group = f"lazy-{uuid.uuid4().hex}"
        context = spark.sparkContext
        context.setJobGroup(group, "must stay lazy")
        try:
            yield
        finally:
            context.setLocalProperty("spark.jobGroup.id", None)
        assert list(context.statusTracker().getJobIdsForGroup(group)) == []

    return watch
