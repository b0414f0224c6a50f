"""The launcher's start: the command line, the session that it takes (local, a master URL, spark-submit's), the
JDBC jars, starts that fail, and what the supervisor imports."""
import json
import os
import re
import shutil
import subprocess
import sys
import types
import urllib.parse
import zipfile

import py4j.protocol
import pytest
from jobdata import FAIRNESS, output_json, tables
from launcher_runs import (
    HIDDEN_JARS,
    LAUNCHER,
    SECRET,
    launch,
    run_to_its_end,
)
from zorvane_veq_utils.joblib import launcher

# What each start below gets unless the case changes it: a connection that carries a password, and a log file.
START = {"job": "orvanta.core.scoringrun.MetricsEvaluationJob", "arguments": {"tables": []},
         "connection": {"location_type": "sqlite",
                        "jdbc_connection_properties": {"url": f"jdbc:sqlite:/nowhere;password={SECRET}"}},
         "options": ["--log-file", "job.log"], "program": LAUNCHER, "environment": None}


@pytest.mark.parametrize("change, reason", [
    pytest.param({"arguments": None}, "No such file or directory", id="arguments-file-missing"),
    pytest.param({"connection": "{oops"}, "connection.json is not JSON: Expecting", id="connection-not-json"),
    pytest.param({"connection": "[]"}, "The connection file must hold one JSON object", id="connection-not-object"),
    pytest.param({"job": "nosuch_module.Job"}, "No module named 'nosuch_module'", id="job-not-found"),
    pytest.param({"connection": {"location_type": "oracle", "jdbc_connection_properties": {"password": SECRET}}},
                 "Unknown location type 'oracle'", id="job-rejects-its-members"),
    pytest.param({"options": ["--log-file", "job.log", "--cores", "0"]},
                 "The core count must be a whole number from 1 to", id="no-cores"),
    pytest.param({"options": ["--log-file", "job.log", "--cores", "1000000000"]},
                 "per CPU of this machine", id="absurd-cores"),
    pytest.param({"program": [sys.executable, HIDDEN_JARS, "empty"]},
                 "JDBC driver jar(s) not installed", id="no-jdbc-jars"),
    pytest.param({"options": ["--log-file", "job.log", "--master", f"spark://alice:{SECRET}@nohost.invalid:7077"]},
                 "spark://alice:***@nohost.invalid:7077", id="master-with-password"),
    # Spark gives the master up after its retries, a minute.
    pytest.param({"options": ["--log-file", "job.log", "--master", "spark://127.0.0.1:1"]},
                 "the master did not accept the application", marks=pytest.mark.long, id="master-unreachable"),
    pytest.param({"options": ["--log-file", "no-folder/job.log"]}, "No such file or directory", id="log-unopenable"),
    pytest.param({"connection": {"location_type": "sqlite", "jdbc_connection_properties": [SECRET]}},
                 'The "jdbc_connection_properties" of the connection file must be a JSON object, not an array',
                 id="properties-not-object"),
    # The JVM exits before the session starts: what it said is the reason, not PySpark's word alone.
    pytest.param({"options": ["--log-file", "job.log", "--master", f"sparc://alice:{SECRET}@nohost.invalid:7077"]},
                 "[JAVA_GATEWAY_EXITED] Java gateway process exited before sending its port number. The JVM's last "
                 'error lines:\nException in thread "main" org.apache.spark.SparkException: Master must either be '
                 "yarn or start with spark, mesos, k8s, or local", id="master-scheme-typo"),
    pytest.param({"options": ["--log-file", "job.log", "--master", "yarn"],
                  "environment": {"HADOOP_CONF_DIR": None, "YARN_CONF_DIR": None}},
                 "When running with master 'yarn' either HADOOP_CONF_DIR or YARN_CONF_DIR must be set",
                 id="yarn-without-its-configuration"),
    pytest.param({"environment": {"PYSPARK_SUBMIT_ARGS": "--driver-memory 700m"}},
                 "The JVM's last error lines:\nError: Missing application resource.", id="submit-args-unended"),
    # The shell script that starts the JVM says why, in no line that names an error.
    pytest.param({"environment": {"JAVA_HOME": "/nonexistent"}}, "/nonexistent/bin/java: No such file or directory",
                 id="java-home-without-java"),
    pytest.param({"environment": {"ZORVANE_VEQ_STOP_SECONDS": "0"}},
                 "ZORVANE_VEQ_STOP_SECONDS must be a number of seconds from 5 to 90, not '0'", id="stop-bound-zero"),
    pytest.param({"environment": {"ZORVANE_VEQ_STOP_SECONDS": "soon"}},
                 "ZORVANE_VEQ_STOP_SECONDS must be a number of seconds from 5 to 90, not 'soon'", id="stop-bound-text"),
])
def test_a_start_that_fails_is_reported_without_secrets(tmp_path, change, reason):
    case = dict(START, **change)
    (tmp_path / "empty").mkdir()
    result, records = launch(tmp_path, case["job"], case["arguments"], case["connection"], *case["options"],
                             program=case["program"], environment=case["environment"])
    assert result.returncode == 1, result.stderr[-3000:]
    # No job ran: the launcher's status is the only one, first, in the shape the jobs write. A Java error's text is
    # asked of the JVM only once the status is written: it follows in a trace record, as the jobs write them, and the
    # status again after it.
    status, *traces = records
    assert list(status) == ["status", "additional_info", "time"] and status["status"] == "FAILED", records
    if traces:
        # The text that came later, in a trace, then in a status that holds it whole.
        assert records[-1]["status"] == "FAILED" and traces[0]["exception"] in records[-1]["additional_info"][
            "exception"], records
        traces = traces[:-1]
    assert all(list(trace) == ["exception", "traceback", "time"] for trace in traces) and len(traces) <= 1, records
    assert any(reason in text for text in [status["additional_info"]["exception"]] + [trace["exception"] for trace in
                                                                                       traces]), records
    log = (tmp_path / "job.log").read_text() if (tmp_path / "job.log").exists() else result.stderr
    line = f"The job {case['job']} could not start: {status['additional_info']['exception']}"
    assert line in log, log[-3000:]
    for text in (log, (tmp_path / "status.jsonl").read_text(), result.stdout, result.stderr):
        assert SECRET not in text


def test_without_debian_jars_a_run_names_the_packages_and_other_ways(tmp_path):
    (tmp_path / "empty").mkdir()
    _, records = launch(tmp_path, START["job"], START["arguments"], START["connection"],
                        program=[sys.executable, HIDDEN_JARS, "empty"])
    reason = records[-1]["additional_info"]["exception"]
    for named in ("sqlite-jdbc.jar", "postgresql.jar", "libxerial-sqlite-jdbc-java", "libpostgresql-jdbc-java",
                  "spark-submit --jars", "spark.jars"):
        assert named in reason, reason


def test_under_spark_submit_jars_of_its_own_are_enough(tmp_path, sqlite, credit):
    """Debian's jars are not there; spark-submit's copies of them, elsewhere, load the drivers."""
    import pyspark

    (tmp_path / "empty").mkdir()
    (tmp_path / "jars").mkdir()
    copies = [shutil.copy(jar, tmp_path / "jars" / f"own-{os.path.basename(jar)}") for jar in launcher.JDBC_JARS]
    sqlite.table("credit", "scored", credit)
    arguments = {"metric_configuration": FAIRNESS, "tables": tables(), "output_file_path": str(tmp_path / "out")}
    submit = [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", "local[2]",
              "--jars", ",".join(map(str, copies)), HIDDEN_JARS, "empty"]
    result, records = launch(tmp_path, "orvanta.core.scoringrun.MetricsEvaluationJob", arguments,
                             {"location_type": "sqlite", "jdbc_connection_properties": sqlite.properties},
                             program=submit)
    assert result.returncode == 0, result.stderr[-3000:]
    assert [record.get("status") for record in records if "status" in record] == ["STARTED", "FINISHED"]
    assert "statistical_parity_difference" in output_json(str(tmp_path / "out"))["metrics_result"]["fairness"]


def jar_file(jar):
    return os.path.realpath(urllib.parse.urlparse(jar).path)


@pytest.fixture
def session_report(tmp_path):
    """Runs tests/jobs/session_job.py's job by `how` and returns what it saw of its session."""

    def run(how, *options):
        report = tmp_path / "session.json"
        (tmp_path / "arguments.json").write_text(json.dumps({"report": str(report)}))
        (tmp_path / "connection.json").write_text("{}")
        status_file = tmp_path / "status.jsonl"
        job = ["--job", "session_job.SessionJob", "--arguments", str(tmp_path / "arguments.json"),
               "--connection", str(tmp_path / "connection.json"), "--status-file", str(status_file), *options]
        environment = {key: value for key, value in os.environ.items() if key != "PYSPARK_PYTHON"}
        environment["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__))
        if how[0] == "spark-submit":
            import pyspark

            # spark-submit starts the driver's Python itself, with the interpreter that PYSPARK_PYTHON names.
            environment["PYSPARK_PYTHON"] = sys.executable
            command = [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), *how[1:],
                       launcher.__file__, *job]
        else:
            command = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", *job]
        result = run_to_its_end(command, status_file, cwd=tmp_path, env=environment)
        assert result.returncode == 0, result.stderr[-3000:]
        return json.loads(report.read_text())

    return run


def test_the_launcher_runs_locally_by_default(session_report):
    session = session_report(["python"], "--cores", "3")
    assert session["master"] == "local[3]" and session["python"] == os.path.normpath(sys.executable)
    assert [jar_file(jar) for jar in session["jars"].split(",")] == [jar_file(jar) for jar in launcher.JDBC_JARS]


def test_the_launcher_takes_a_master_url(session_report):
    session = session_report(["python"], "--master", "local[1]")
    assert session["master"] == "local[1]"
    assert [jar_file(jar) for jar in session["jars"].split(",")] == [jar_file(jar) for jar in launcher.JDBC_JARS]


def test_under_spark_submit_the_launcher_keeps_its_master_and_jars(tmp_path, session_report):
    """spark-submit's master stays, and its --jars stay beside the JDBC drivers, each jar once."""
    extra = tmp_path / "extra.jar"
    with zipfile.ZipFile(extra, "w") as jar:
        jar.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
    session = session_report(["spark-submit", "--master", "local[3]", "--jars",
                              f"{extra},{launcher.JDBC_JARS[0]}"])
    assert session["master"] == "local[3]"
    assert sorted(jar_file(jar) for jar in session["jars"].split(",")) == sorted(
        jar_file(jar) for jar in [str(extra), *launcher.JDBC_JARS])


@pytest.mark.parametrize("cores", ["3", "1000000000"])
def test_under_spark_submit_the_core_count_is_ignored_and_logged(tmp_path, session_report, cores):
    """spark-submit's session is made already: the count is not checked, and the log says that it does nothing."""
    session = session_report(["spark-submit", "--master", "local[2]"], "--cores", cores, "--log-file", "job.log")
    assert session["master"] == "local[2]"
    assert (f"The core count {cores} is ignored: the session runs on spark-submit's master local[2]"
            in (tmp_path / "job.log").read_text())


@pytest.mark.parametrize("options, message", [
    (["--master", "local[1]", "--cores", "2"], "not allowed with argument"),
    # A mistyped option is quoted with its value.
    (["--mastr", f"spark://alice:{SECRET}@host:7077"], "unrecognized arguments: --mastr spark://alice:***@host:7077"),
])
def test_a_command_line_it_cannot_read_is_refused(tmp_path, options, message):
    result = subprocess.run([*LAUNCHER, "--job", "x.Y", "--arguments", "a.json", "--connection", "c.json", *options],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and message in result.stderr and SECRET not in result.stderr
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("how", ["command", "host"])
def test_the_supervisor_imports_nothing_of_the_jobs_side(tmp_path, how):
    """The supervisor's whole import chain (the command's, as `python -m` loads it before it reads the command line, or
    a host's that calls main()) holds no module of the job's process's side, which their names say (`_job*`), and so
    no PySpark, NumPy or pandas."""
    package = "zorvane_veq_utils.joblib.launcher"
    if how == "command":
        result = subprocess.run([*LAUNCHER[:1], "-X", "importtime", *LAUNCHER[1:], "--help"], cwd=tmp_path,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0 and "--status-file" in result.stdout
        imported = {line.rpartition("|")[2].strip() for line in result.stderr.splitlines() if "|" in line}
    else:
        result = subprocess.run([sys.executable, "-c", f"import sys; from {package} import _supervisor; print(*sys.modules)"],
                                cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        imported = set(result.stdout.split())
    launchers = {name.rpartition(".")[2] for name in imported if name.startswith(f"{package}.")}
    assert {"_supervisor", "_supervisor_stop", "_channel", "_stop"} <= launchers, launchers
    assert not {name for name in launchers if name.startswith("_job")}, launchers
    assert not {name.split(".")[0] for name in imported} & {"pyspark", "numpy", "pandas", "py4j"}


def test_help_and_dir_list_the_names_loaded_when_asked_for():
    """The session's names, which the package loads from the job's side only when they are asked for: dir() lists them
    without loading them, and help() shows them."""
    code = """if True:
        import json, pydoc, sys
        from zorvane_veq_utils.joblib import launcher

        listed = dir(launcher)
        loaded = "zorvane_veq_utils.joblib.launcher._job_session" in sys.modules
        print(json.dumps([listed, loaded, pydoc.render_doc(launcher, renderer=pydoc.plaintext)]))
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    listed, loaded, helped = json.loads(result.stdout)
    assert not loaded
    for name in ("JDBC_JARS", "jdbc_jars", "spark_session", "local_spark_session", "load_job_class", "local_master",
                 "main", "STOP_SECONDS"):
        assert name in listed
        assert re.search(rf"^    {name}\b", helped, re.M), helped


def session_whose_jvm(refuses):
    """A session whose JVM takes a new shutdown hook, or raises `refuses` for it."""
    def add(hook):
        if refuses is not None:
            raise refuses

    runtime = types.SimpleNamespace(addShutdownHook=add, removeShutdownHook=lambda hook: None)
    lang = types.SimpleNamespace(Runtime=types.SimpleNamespace(getRuntime=lambda: runtime), Thread=object)
    return types.SimpleNamespace(_jvm=types.SimpleNamespace(java=types.SimpleNamespace(lang=lang)))


@pytest.mark.parametrize("refuses, going", [
    (None, False),
    (py4j.protocol.Py4JJavaError("An error occurred while calling o5.addShutdownHook",
                                  types.SimpleNamespace(_target_id="o6")), True),
    # PySpark's converter of that error asked the JVM again, and found it gone.
    (py4j.protocol.Py4JError("An error occurred while calling z:java.lang.Class.forName"), True),
    (py4j.protocol.Py4JNetworkError("Answer from Java side is empty"), True),
    (ConnectionRefusedError(111, "Connection refused"), True),
    (RuntimeError("not the JVM's"), False),
], ids=["answers", "refuses", "gone while its refusal was read", "gone", "refused connection", "another error"])
def test_a_jvm_that_has_begun_to_exit_is_known_by_its_answer(refuses, going):
    from zorvane_veq_utils.joblib.launcher._job import _shutting_down

    assert _shutting_down(session_whose_jvm(refuses)) is going


LOCAL_LIMIT = launcher.LOCAL_THREADS_PER_CPU * (os.cpu_count() or 1)


@pytest.mark.parametrize("cores, master", [(1, "local[1]"), (LOCAL_LIMIT, f"local[{LOCAL_LIMIT}]"),
                                           (0, None), (LOCAL_LIMIT + 1, None), (True, None), (2.0, None), ("2", None)])
def test_a_local_session_takes_a_whole_number_of_cores_up_to_the_bound(cores, master):
    if master is None:
        with pytest.raises(ValueError, match=f"a whole number from 1 to {LOCAL_LIMIT} "):
            launcher.local_master(cores)
    else:
        assert launcher.local_master(cores) == master


def test_a_running_session_with_jars_needs_no_debian_jars(spark, tmp_path, monkeypatch):
    """The launcher gets the session that runs already, whose spark.jars hold the drivers."""
    monkeypatch.setattr(launcher, "JDBC_JARS", tuple(str(tmp_path / os.path.basename(jar))
                                                     for jar in launcher.JDBC_JARS))
    with pytest.raises(FileNotFoundError, match="libxerial-sqlite-jdbc-java"):
        launcher.jdbc_jars()
    partitions = spark.conf.get("spark.sql.shuffle.partitions")
    try:
        assert launcher.spark_session("reused").sparkContext is spark.sparkContext
    finally:
        spark.conf.set("spark.sql.shuffle.partitions", partitions)
