"""The library on a Spark standalone cluster (a master and two workers, each a JVM of its own with its own Python
workers): every path that runs the library's code on executors gives the results of local mode."""
import contextlib
import json
import math
import os
import subprocess
import sys
import time

import pytest
from ending import end, started
from standalone import StandaloneCluster
from workloads import PATH_PYTHON3_MARK

WORKLOADS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workloads.py")
NAMES = ["interpreters", "fairness", "text_transformer", "counterfactual_text", "postprocessor", "shap_job_mode",
         "explainability_group", "evaluation_job", "submitted_evaluation_job"]


def run_workloads(master, folder):
    """Starts workloads.py on `master`; the driver is a process of its own, as a host's would be, and the only
    place where PYSPARK_PYTHON is set (the cluster's workers are started without it)."""
    output = os.path.join(folder, master.replace("/", "_").replace(":", "_") + ".json")
    log = open(output + ".log", "w")
    process = started([sys.executable, WORKLOADS, master, output], stdout=log, stderr=subprocess.STDOUT, cwd=folder,
                      env=dict(os.environ, PYSPARK_PYTHON=sys.executable))
    log.close()
    return process, output


# Bounds against a hang only: the whole fixture (the cluster's start, then the three drivers side by side) took
# 258 s beside other work (a load of 7 to 25 on 8 cores) before the third ran beside the others.
def finished(process, output, timeout=3600):
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        code = f"did not finish within {timeout} s"
    if code != 0:
        with open(output + ".log", errors="replace") as handle:
            pytest.fail(f"workloads on {os.path.basename(output)} failed ({code}):\n{handle.read()[-5000:]}")
    with open(output) as handle:
        return json.load(handle)


def python3_on_path(folder):
    """A folder holding a python3 that marks the Python workers it starts and runs this interpreter."""
    folder = os.path.join(folder, "bin")
    os.mkdir(folder)
    with open(os.path.join(folder, "python3"), "w") as handle:
        handle.write(f'#!/bin/sh\n{PATH_PYTHON3_MARK}=1 exec "{os.path.normpath(sys.executable)}" "$@"\n')
    os.chmod(os.path.join(folder, "python3"), 0o755)
    return folder


def interpreters_without_the_variable(master, folder):
    """Starts a driver whose environment does not name PYSPARK_PYTHON; interpreters_of() gives its executors'
    interpreters."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")}
    code = ("import json, sys, workloads\nspark = workloads.session(sys.argv[1])\n"
            "print(json.dumps(workloads.interpreters(spark)))\nspark.stop()")
    return started([sys.executable, "-c", code, master], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                   cwd=folder, env=dict(environment, PYTHONPATH=os.path.dirname(WORKLOADS)))


def interpreters_of(process):
    try:
        stdout, stderr = process.communicate(timeout=1800)
    finally:
        end(process)
    assert process.returncode == 0, stderr[-5000:]
    return json.loads(stdout.strip().splitlines()[-1])


def registered(cluster, count, driver, output, timeout=1800):
    """Waits until the cluster lists `count` applications, while `driver` (which starts them) runs."""
    deadline = time.monotonic() + timeout
    while len(cluster.applications()) < count:
        if driver.poll() is not None:
            finished(driver, output)
            pytest.fail(f"the cluster lists {cluster.applications()} once the workloads have ended")
        assert time.monotonic() < deadline, f"the cluster lists {cluster.applications()} after {timeout} s"
        time.sleep(0.5)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Whatever fails or times out, every process started here is ended: the drivers, whatever they started (a
    launcher's run, spark-submit's JVM), then the cluster."""
    folder = str(tmp_path_factory.mktemp("cluster-runs"))
    with contextlib.ExitStack() as running:
        # A core on each worker for each of the three applications that run at once (the workloads' session and
        # the two runs of the evaluation job), with the memory of their executors.
        cluster = StandaloneCluster(cores=3, memory="3g", cores_per_application=2,
                                    path_first=python3_on_path(folder)).start()
        running.callback(cluster.stop)
        on_cluster = run_workloads(cluster.master, folder)
        running.callback(end, on_cluster[0])
        local = run_workloads("local[2]", folder)
        running.callback(end, local[0])
        # The driver without PYSPARK_PYTHON registers once the workloads' three applications have: it gets its
        # executors when the evaluation jobs' cores are free again.
        registered(cluster, 3, *on_cluster)
        unset = interpreters_without_the_variable(cluster.master, folder)
        running.callback(end, unset)
        on_cluster, local, unset = finished(*on_cluster), finished(*local), interpreters_of(unset)
        # Read once every driver has ended, so that each application's executors have all been started.
        return on_cluster, local, {"applications": cluster.applications(), "interpreters without PYSPARK_PYTHON": unset}


def assert_close(cluster, local, where="result"):
    """Equal values, numbers within a rounding of the sums' order (partitions add up in another order)."""
    if isinstance(local, float) or isinstance(cluster, float):
        assert isinstance(cluster, (int, float)) and isinstance(local, (int, float)), where
        assert (math.isnan(cluster) and math.isnan(local)) or cluster == pytest.approx(local, rel=1e-9, abs=1e-12), \
            where
    elif isinstance(local, dict):
        assert isinstance(cluster, dict) and list(cluster) == list(local), where
        for key in local:
            assert_close(cluster[key], local[key], f"{where}[{key!r}]")
    elif isinstance(local, list):
        assert isinstance(cluster, list) and len(cluster) == len(local), where
        for k, (a, b) in enumerate(zip(cluster, local)):
            assert_close(a, b, f"{where}[{k}]")
    else:
        assert cluster == local, where


@pytest.mark.parametrize("name", NAMES)
def test_cluster_gives_the_local_results(results, name):
    on_cluster, local, _ = results
    assert_close(on_cluster[name], local[name], name)


def test_every_driver_ran_its_executors_on_both_workers(results):
    """The workloads' session, the evaluation job under the launcher with --master and under spark-submit, then the
    driver without PYSPARK_PYTHON: a launcher that set its own local master would leave no application here."""
    _, _, cluster = results
    assert cluster["applications"] == [("orvanta-cluster-workloads", 2), ("MetricsEvaluationJob", 2),
                                       ("MetricsEvaluationJob", 2), ("orvanta-cluster-workloads", 2)]


def test_the_executors_run_the_python_that_the_driver_names(results):
    """The workers were started without PYSPARK_PYTHON: the driver's variable decides, and without it the executors
    run the python3 on the workers' PATH (the marked one here)."""
    on_cluster, _, cluster = results
    assert on_cluster["interpreters"] == [[os.path.normpath(sys.executable), None]]
    assert cluster["interpreters without PYSPARK_PYTHON"] == [[os.path.normpath(sys.executable), "1"]]


def test_the_workloads_produced_results(results):
    """The comparison above means something only if each workload gave a result with content."""
    _, local, _ = results
    assert local["interpreters"] == [[os.path.normpath(sys.executable), None]]
    assert local["fairness"]["statistical_parity_difference"] and local["fairness"]["subset_scan"]
    assert local["fairness"]["mean_individual_disparity"][0]["predictions"] is not None
    assert len(local["text_transformer"]) == 6
    twins = {row["id"]: row["counterfactual_text"] for row in local["counterfactual_text"]}
    assert len(twins) == 23 and twins[1].startswith("he led the data team") and twins[2].startswith("she led")
    assert len(local["postprocessor"]) == 23 and all(len(probabilities) == 2 for _, probabilities in
                                                      local["postprocessor"])
    assert len(local["shap_job_mode"]["local"]) == 12 and local["shap_job_mode"]["global"]["total_records"] == 12
    assert len(local["explainability_group"]["local"]) == 6
    for job in ("evaluation_job", "submitted_evaluation_job"):
        assert local[job]["output"] and local[job]["statuses"] == ["STARTED", "FINISHED"]


# A driver that waits for ever, with what it started: a child in its group, and one in a session of its own (as
# Spark's Python daemon leaves the group) with a child of its own. Prints the four pids, on standard error too.
WAITING_TREE = """
import os, signal, subprocess, sys, time
if sys.argv[1] == "ignores":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
sleep = [sys.executable, "-c", "import time; time.sleep(600)"]
starter = "import subprocess, sys, time; print(subprocess.Popen(sys.argv[1:]).pid, flush=True); time.sleep(600)"
children = [subprocess.Popen(sleep),
            subprocess.Popen([sys.executable, "-c", starter, *sleep], stdout=subprocess.PIPE, start_new_session=True)]
pids = f"{os.getpid()} {children[0].pid} {children[1].pid} {int(children[1].stdout.readline())}"
print(pids, flush=True)
print("pids", pids, file=sys.stderr, flush=True)
time.sleep(600)
"""


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("sigterm", ["ends", "ignores"])
def test_a_driver_is_ended_with_everything_it_started(sigterm):
    process = started([sys.executable, "-c", WAITING_TREE, sigterm], stdout=subprocess.PIPE, text=True)
    try:
        pids = [int(pid) for pid in process.stdout.readline().split()]
        assert len(pids) == 4 and all(map(running, pids)), pids
    finally:
        end(process, grace=1)
    assert not [pid for pid in pids if running(pid)]


def test_a_job_of_the_workloads_that_outlasts_its_time_fails_and_leaves_nothing():
    from workloads import run_job

    with pytest.raises(RuntimeError, match="did not end within 15 s") as raised:
        run_job([sys.executable, "-c", WAITING_TREE, "ends"], timeout=15)
    pids = [int(pid) for pid in str(raised.value).partition("pids ")[2].split()]
    assert len(pids) == 4 and not [pid for pid in pids if running(pid)]
