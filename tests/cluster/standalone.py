"""A throw-away Spark standalone cluster for the tests: a master and two workers started from the installed PySpark
(bin/spark-class), on 127.0.0.1 at free ports, with scratch work folders. The workers' environment names no Python:
as docs/cluster.md says, the executors run the interpreter that the driver's PYSPARK_PYTHON names. Stopped, and its
folders removed, whatever happens."""
import os
import re
import shutil
import subprocess
import tempfile
import time

from ending import end, started
from postgres_server import free_port


class StandaloneCluster:
    host = "127.0.0.1"

    def __init__(self, workers=2, cores=1, memory="1g", path_first=None, cores_per_application=None):
        """`path_first`: a folder put in front of the workers' PATH (their executors inherit it).
        `cores_per_application`: the cores that the master gives an application that does not say (all when None);
        fewer than the workers have let applications run side by side."""
        import pyspark

        self.spark_home = os.path.dirname(pyspark.__file__)
        self.root = tempfile.mkdtemp(prefix="orvanta-spark-cluster-")
        self.port = free_port()
        self.workers, self.cores, self.memory = workers, cores, memory
        self.path_first = path_first
        self.cores_per_application = cores_per_application
        self.processes = []

    @property
    def master(self):
        return f"spark://{self.host}:{self.port}"

    def _launch(self, name, main_class, *arguments):
        log = open(os.path.join(self.root, name + ".log"), "w")
        env = {key: value for key, value in os.environ.items()
               if key not in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")}
        env.update(SPARK_HOME=self.spark_home, SPARK_LOCAL_IP=self.host, SPARK_LOG_DIR=self.root)
        # The master and the workers are JVMs like the drivers: the JVM options that the suite gives those.
        env["SPARK_DAEMON_JAVA_OPTS"] = os.environ.get("SPARK_SUBMIT_OPTS", "")
        if self.cores_per_application and name == "master":
            env["SPARK_MASTER_OPTS"] = f"-Dspark.deploy.defaultCores={self.cores_per_application}"
        if name.startswith("worker"):
            # So are the executors, which inherit a worker's environment whichever driver asked for them: its -X
            # options through JAVA_TOOL_OPTIONS (Spark's properties stay the drivers' to give). With the JVM's
            # default compilers the executors spent more CPU compiling than working: the cluster's tests took
            # 500 CPU-s, 330 so.
            env["JAVA_TOOL_OPTIONS"] = " ".join(option for option in env["SPARK_DAEMON_JAVA_OPTS"].split()
                                                if option.startswith("-X"))
            if self.path_first:
                env["PATH"] = self.path_first + os.pathsep + env.get("PATH", "")
        # A session of its own, so that stopping it ends the JVM that spark-class starts under it too.
        process = started([os.path.join(self.spark_home, "bin", "spark-class"), main_class, *arguments],
                          stdout=log, stderr=subprocess.STDOUT, env=env, cwd=self.root)
        log.close()
        self.processes.append((name, process))

    def _wait_for(self, name, text, timeout):
        path = os.path.join(self.root, name + ".log")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path, errors="replace") as handle:
                if text in handle.read():
                    return
            if dict(self.processes)[name].poll() is not None:
                break
            time.sleep(0.5)
        with open(path, errors="replace") as handle:
            tail = handle.read()[-3000:]
        raise RuntimeError(f"Spark {name} did not report {text!r} within {timeout} s:\n{tail}")

    def start(self, timeout=600):
        try:
            self._launch("master", "org.apache.spark.deploy.master.Master", "--host", self.host,
                         "--port", str(self.port), "--webui-port", "0")
            self._wait_for("master", "I have been elected leader", timeout)
            for k in range(self.workers):
                work = os.path.join(self.root, f"work-{k}")
                os.mkdir(work)
                self._launch(f"worker-{k}", "org.apache.spark.deploy.worker.Worker", self.master,
                             "--host", self.host, "--cores", str(self.cores), "--memory", self.memory,
                             "--work-dir", work, "--webui-port", "0")
            for k in range(self.workers):
                self._wait_for(f"worker-{k}", "Successfully registered with master", timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def applications(self):
        """(name, number of workers that ran an executor for it) of each application, in the order registered."""
        with open(os.path.join(self.root, "master.log"), errors="replace") as handle:
            registered = re.findall(r"Registered app (.+) with ID (app-\S+)", handle.read())
        return [(name, sum(os.path.isdir(os.path.join(self.root, f"work-{k}", app)) for k in range(self.workers)))
                for name, app in registered]

    def stop(self):
        # The workers first, with the executors that they started, then the master.
        for _, process in reversed(self.processes):
            end(process)
        self.processes = []
        shutil.rmtree(self.root, ignore_errors=True)
