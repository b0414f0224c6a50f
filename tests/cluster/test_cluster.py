"""The library on a Spark standalone cluster (a master and two workers, each a JVM of its own with its own Python
workers): every path that runs the library's code on executors gives the results of local mode."""
import json
import math
import os
import subprocess
import sys

import pytest
from standalone import StandaloneCluster

WORKLOADS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workloads.py")
NAMES = ["fairness", "text_transformer", "shap_job_mode", "explainability_group", "evaluation_job"]


def run_workloads(master, folder):
    """Starts workloads.py on `master`; the driver is a process of its own, as a host's would be."""
    output = os.path.join(folder, master.replace("/", "_").replace(":", "_") + ".json")
    log = open(output + ".log", "w")
    process = subprocess.Popen([sys.executable, WORKLOADS, master, output], stdout=log, stderr=subprocess.STDOUT,
                               cwd=folder, env=dict(os.environ, PYSPARK_PYTHON=sys.executable))
    log.close()
    return process, output


def finished(process, output, timeout=900):
    if process.wait(timeout=timeout) != 0:
        with open(output + ".log", errors="replace") as handle:
            pytest.fail(f"workloads failed:\n{handle.read()[-5000:]}")
    with open(output) as handle:
        return json.load(handle)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("cluster-runs"))
    cluster = StandaloneCluster().start()
    try:
        on_cluster = run_workloads(cluster.master, folder)
        local = run_workloads("local[2]", folder)
        return finished(*on_cluster), finished(*local)
    finally:
        cluster.stop()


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
    on_cluster, local = results
    assert_close(on_cluster[name], local[name], name)


def test_the_workloads_produced_results(results):
    """The comparison above means something only if each workload gave a result with content."""
    _, local = results
    assert local["fairness"]["statistical_parity_difference"] and local["fairness"]["subset_scan"]
    assert local["fairness"]["mean_individual_disparity"][0]["predictions"] is not None
    assert len(local["text_transformer"]) == 6
    assert len(local["shap_job_mode"]["local"]) == 12 and local["shap_job_mode"]["global"]["total_records"] == 12
    assert len(local["explainability_group"]["local"]) == 6
    assert local["evaluation_job"]["output"] and local["evaluation_job"]["statuses"][-1] == "FINISHED"
