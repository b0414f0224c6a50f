"""Both jobs against a PostgreSQL server: the training table read (partitioned) and the result tables written
through Spark's JDBC source with password authentication."""
import json
import uuid

import job_transformers
import pytest
from jobdata import FAIRNESS, output_json, statuses
from orvanta.core.scoringrun import MetricsEvaluationJob
from orvanta.core.trainingrun import FitTransformerJob
from zorvane_veq_utils.joblib.utils.db_utils import DbUtils

from orvanta.metrics.fairness.transformers import transformer as transformer_module
from orvanta.metrics.fairness.transformers import utils as definitions


class PostgresLocation:
    location_type = "postgresql"

    def __init__(self, server, db):
        self.server, self.db = server, db
        self.properties = server.connection_properties()

    def rows(self, sql):
        return [line.split("|") for line in self.server.sql(sql, self.db).splitlines()]


@pytest.fixture
def pg(postgres, spark, credit):
    """A fresh database holding the training table "Scored" (mixed case: only a quoted name reaches it)."""
    location = PostgresLocation(postgres, postgres.create_database("jobs_" + uuid.uuid4().hex[:8]))
    DbUtils.append_frame(spark.createDataFrame(credit), "postgresql", location.db, "Scored", "public",
                         location.properties)
    return location


def training(**more):
    return dict({"type": "training", "db": None, "schema": "public", "table": "Scored"}, **more)


def test_evaluation_job_reads_and_stores_in_postgresql(make_job, pg, tmp_path, explainers):
    configuration = dict(FAIRNESS, explainability={"metrics_configuration": {"shap": {"features": ["income"]}}})
    table_list = [training(db=pg.db, partition_column="id", num_partitions=4),
                  {"type": "explain_results", "db": pg.db, "schema": "public", "table": "explanations"}]
    job = make_job(MetricsEvaluationJob, {"metric_configuration": configuration, "tables": table_list,
                                          "output_file_path": str(tmp_path / "out")}, pg)
    job.run_job()
    assert statuses(job) == ["STARTED", "FINISHED"]
    assert explainers.ShapJobMode.seen[0]["partitions"] == 4
    result = output_json(str(tmp_path / "out"))["metrics_result"]
    assert list(result) == ["fairness", "explainability"]
    assert result["explainability"]["shap"]["global_explanation"]["total_records"] == 40
    assert len(result["explainability"]["shap"]["local_explanations"]) == 40
    assert pg.rows("SELECT COUNT(*), COUNT(DISTINCT run_id) FROM public.explanations") == [["40", "1"]]


def test_fitting_job_stores_the_text_frame_in_postgresql(make_job, pg, tmp_path, monkeypatch):
    mapping = dict(job_transformers.KNOWN)
    monkeypatch.setattr(transformer_module, "get_all_classes", lambda base: dict(mapping))
    monkeypatch.setattr(definitions, "get_all_classes", lambda base: dict(mapping))
    configuration = dict(FAIRNESS, fairness=dict(FAIRNESS["fairness"],
                                                 metrics_configuration={job_transformers.TPSD: {}}))
    table_list = [training(db=pg.db), {"type": "fairness_results", "db": pg.db, "table": "fairness"}]
    job = make_job(FitTransformerJob, {"metric_configuration": configuration, "tables": table_list,
                                       "output_file_path": str(tmp_path)}, pg)
    job.run_job()
    assert statuses(job) == ["STARTED", "FINISHED"]
    rows = pg.rows("SELECT id, attributes FROM fairness ORDER BY id LIMIT 1")
    assert rows[0][0] == "0" and json.loads(rows[0][1])[1] == "person"


def test_a_refused_login_is_reported_without_the_password(make_job, pg, tmp_path):
    properties = dict(pg.properties, password="wrong-" + uuid.uuid4().hex)
    job = make_job(MetricsEvaluationJob, {"metric_configuration": FAIRNESS, "tables": [training(db=pg.db)],
                                          "output_file_path": str(tmp_path / "out")}, pg, properties)
    with pytest.raises(Exception, match="password authentication failed"):
        job.run_job()
    assert statuses(job) == ["STARTED", "FAILED"]
    reported = json.dumps([job.statuses, job.traces, job.logger.lines])
    assert properties["password"] not in reported
