"""The job class that --job names: a class derived from TALVBaseJob, or a TypeError that says what was named."""
import pytest
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob
from zorvane_veq_utils.joblib.launcher import load_job_class


def test_a_job_class_is_loaded():
    job_class = load_job_class("orvanta.core.scoringrun.MetricsEvaluationJob")
    assert job_class.__name__ == "MetricsEvaluationJob" and issubclass(job_class, TALVBaseJob)


@pytest.mark.parametrize(
    "dotted, message",
    [
        ("os.path", r"^--job 'os.path' names a module, not a job class: name a class derived from TALVBaseJob "),
        ("json.dumps", r"^--job 'json.dumps' names a function, not a job class"),
        ("json.JSONDecoder", r"^--job 'json.JSONDecoder' names the class JSONDecoder, not a job class"),
        (None, r"^--job needs module.Class as a text, not NoneType None$"),
        (b"os.path", r"^--job needs module.Class as a text, not bytes b'os.path'$"),
    ],
    ids=["module", "function", "class of no job", "None", "bytes"],
)
def test_what_is_no_job_class_is_refused_naming_it(dotted, message):
    with pytest.raises(TypeError, match=message):
        load_job_class(dotted)
