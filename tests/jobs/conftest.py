import job_plugins
import pytest
from jobdata import Recorder, SqliteLocation, credit_rows


@pytest.fixture
def sqlite(tmp_path):
    folder = tmp_path / "databases"
    folder.mkdir()
    return SqliteLocation(folder)


@pytest.fixture
def credit():
    return credit_rows()


@pytest.fixture
def make_job(spark):
    """Creates a job as the launcher does, with a recording logger and statuses kept in memory."""

    def make(cls, arguments, location, properties=None, status_file=None):
        return cls(spark, arguments, properties if properties is not None else location.properties,
                   location.location_type, status_file, Recorder())

    return make


@pytest.fixture
def explainers():
    undo = job_plugins.register_all()
    yield job_plugins
    undo()
