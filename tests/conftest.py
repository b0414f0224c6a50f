import os
import subprocess
import sys

import pytest

# The suite's workers already fill the cores, so each of them, and every process it starts, spends no CPU on
# parallelism of its own: one BLAS thread (OpenBLAS's thread per core in each made the others' spinning threads hold up
# every decomposition: a 1024 x 1024 eigh took 24 s beside the suite, 0.7 s on one thread), and JVMs (the session's,
# the launcher's, the examples') that compile with the quick compiler only and collect garbage on one thread: eight
# Spark sessions started side by side took 50 s with the JVM's defaults, 28 s so. Set before NumPy or a JVM starts.
# Their Spark sessions also start their Python workers from spark_daemon/zipcache_daemon.py: Spark's daemon, with the
# installed pyspark's compiled modules before Spark's zips and without CPython 3.11's reading of every zip on the path
# before each task (it says why); two fairness test modules took 45 % less CPU without that reading alone.
JVM_OPTIONS = "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC"
SPARK_DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "spark_daemon")
if os.environ.get("PYTEST_XDIST_WORKER"):
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(variable, "1")
    # (Spark splits the options at white space: a folder whose path has some keeps Spark's daemon.)
    daemon = "" if any(c.isspace() for c in SPARK_DAEMON) else (
        f" -Dspark.python.daemon.module=zipcache_daemon -Dspark.executorEnv.PYTHONPATH={SPARK_DAEMON}")
    os.environ.setdefault("SPARK_SUBMIT_OPTS", JVM_OPTIONS + daemon)
    # The JVM that spark-submit runs first to build the command of the one that it starts.
    os.environ.setdefault("SPARK_LAUNCHER_OPTS", JVM_OPTIONS)

import jvm_classes  # noqa: E402
import rewritten_modules  # noqa: E402

import orvanta  # noqa: E402
from orvanta.common.utils import tracewriter  # noqa: E402

# The tests exercise the package as installed (plug-in discovery walks the installed files), never the sources.
if "site-packages" not in os.path.dirname(orvanta.__file__):
    raise RuntimeError(f"orvanta imported from {orvanta.__file__}, not from the installed package")


# The suite runs on pytest-xdist's workers (make test: -n auto, --dist loadgroup from pyproject.toml), each a process
# of its own with its own Spark session (a JVM of about 1 GiB) and, once a test asks, its own PostgreSQL server; the
# launcher's tests start a JVM more for each run. One worker per core, as many as the memory holds.
WORKER_MEMORY = 2.5 * 2**30


def pytest_xdist_auto_num_workers(config):
    with open("/proc/meminfo") as meminfo:
        available = next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemAvailable:"))
    return max(1, min(len(os.sched_getaffinity(0)), int(available // WORKER_MEMORY)))


# The tests that write plug-in folders into the installed package (engine/conftest.py's plugin_tree): every plug-in
# discovery walks the whole package and imports what it finds, so another worker's test would import their modules
# (which raise, or register plug-ins) or trip over a folder half removed. They run last, alone.
ALONE = "installed-package-writers"

# Items that take long on any machine (`@pytest.mark.long`: a fixed wait, a whole example): their work is handed out
# before all else, so that none of them starts when the other workers are near their end and ends the run alone.
LONG = "long-items:"


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    """A test that uses a fixture made once for its module (or class) runs on the worker that runs the module's other
    such tests: else each worker would make it again (a cluster, a demo's run). The rest is spread one test at a
    time."""
    for item in items:
        shared = [definition for definitions in item._fixtureinfo.name2fixturedefs.values()
                  for definition in definitions if definition.scope in ("module", "class", "package")]
        if "plugin_tree" in item.fixturenames:
            item.add_marker(pytest.mark.xdist_group(ALONE))
        elif shared:
            item.add_marker(pytest.mark.xdist_group(item.nodeid.partition("::")[0]))
    # A long item's group, if it has one, goes first whole, so that its items still share a worker.
    def group(item):
        marker = item.get_closest_marker("xdist_group")
        return marker.args[0] if marker else None

    long_groups = {group(item) for item in items if item.get_closest_marker("long")} - {None}
    ungrouped = 0
    for item in items:
        if group(item) in long_groups:
            item.add_marker(pytest.mark.xdist_group(LONG + group(item)), append=False)
        elif group(item) is None and item.get_closest_marker("long"):
            ungrouped += 1
            item.add_marker(pytest.mark.xdist_group(f"{LONG}{ungrouped}"), append=False)


@pytest.hookimpl(tryfirst=True)
def pytest_xdist_make_scheduler(config, log):
    """--dist loadgroup, but the ALONE group waits until every other test has ended, then runs on one worker while
    the others have stopped."""
    if config.getvalue("dist") != "loadgroup":
        return None
    from xdist.scheduler import LoadGroupScheduling

    class AloneLast(LoadGroupScheduling):
        # A worker runs the last test it was sent only once it gets more, or is shut down: so each worker that finds
        # only the ALONE group left is shut down, but the last, which gets the group once the others have ended.
        keeper = None
        long_first = False

        def _assign_work_unit(self, node):
            if not self.long_first:
                self.long_first = True
                # (xdist names an item's scope after all its groups, joined.)
                for scope in reversed([scope for scope in self.workqueue if LONG in scope]):
                    self.workqueue.move_to_end(scope, last=False)
            if ALONE in self.workqueue and len(self.workqueue) > 1:
                self.workqueue.move_to_end(ALONE)
            if list(self.workqueue) != [ALONE]:
                super()._assign_work_unit(node)
            elif any(other is not node and not other.shutting_down for other in self.nodes):
                node.shutdown()
            else:
                self.keeper = node
                self._release_alone()

        def _release_alone(self):
            if (self.keeper is not None and ALONE in self.workqueue
                    and not any(self._pending_of(work) for other, work in self.assigned_work.items()
                                if other is not self.keeper)):
                super()._assign_work_unit(self.keeper)

        def mark_test_complete(self, node, item_index, duration=0):
            super().mark_test_complete(node, item_index, duration)
            self._release_alone()

    return AloneLast(config, log)


# The suite's JVMs map a class-data-sharing archive of the classes that Spark's work loads (jvm_classes.py), once one
# is made, and spark-submit's first JVM one of its own: a run on workers makes them beside its first tests when build/
# holds none for this Java and these jars, and hands the path to the workers, which give them to the JVMs that start
# from then on. A session and its first job took 22 CPU-seconds without it, 14 with it; the first JVM 0.45 to 0.6 at
# each spark-submit, 0.15 to 0.25 with its own.
CLASS_ARCHIVE = "ORVANTA_TESTS_CLASS_ARCHIVE"


def pytest_configure(config):
    config.addinivalue_line("markers", "long: takes tens of seconds on any machine; handed to a worker first")
    if os.environ.get("PYTEST_XDIST_WORKER"):
        return
    if workers := getattr(config.option, "numprocesses", None):
        config.rewritten_modules = rewritten_modules.write_all(config, min(workers, len(os.sched_getaffinity(0))))
    options = os.environ.get("SPARK_SUBMIT_OPTS", JVM_OPTIONS)
    launcher_options = os.environ.get("SPARK_LAUNCHER_OPTS", JVM_OPTIONS)
    archive = jvm_classes.archive_path(options, launcher_options)
    if archive is None:
        return
    os.environ[CLASS_ARCHIVE] = archive
    if not os.path.exists(archive) and getattr(config.option, "numprocesses", None):
        config.class_archive_maker = jvm_classes.start(archive, options, launcher_options)


def pytest_unconfigure(config):
    rewritten_modules.remove(getattr(config, "rewritten_modules", []))
    if maker := getattr(config, "class_archive_maker", None):
        jvm_classes.stop(maker)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    archive = os.environ.get(CLASS_ARCHIVE)
    if not archive:
        return
    mapped_by = {"SPARK_SUBMIT_OPTS": archive, "SPARK_LAUNCHER_OPTS": jvm_classes.launcher_archive(archive)}
    for variable, mapped in mapped_by.items():
        options = os.environ.get(variable, "")
        if "SharedArchiveFile" not in options and os.path.exists(mapped):
            os.environ[variable] = f"{options} -XX:SharedArchiveFile={mapped} {jvm_classes.QUIET}".strip()


@pytest.fixture(autouse=True)
def no_remembered_secrets():
    """Secrets that a job or a test remembered stay with the process: every test starts and ends without any, so that
    a redaction that a test checks is the one it set up."""
    forget_all_secrets()
    yield
    forget_all_secrets()


def forget_all_secrets():
    # Each forgetting undoes one remembering of each secret.
    while remembered := tracewriter._remembered_secrets():
        tracewriter._forget_secrets(remembered)


# The settings of the test session that can change while it runs: (test value, Spark's default). The others
# (UI, default parallelism, driver memory, jars) are fixed when the session starts. The test session evaluates
# expressions as they stand instead of generating and compiling Java for each query: on the tests' small frames the
# compiling cost more than it saved (the fairness and drift tests, run side by side both ways, took 6 % less CPU
# without it). The tests on Spark's defaults keep the generated code.
RUNTIME_SETTINGS = {
    "spark.sql.shuffle.partitions": ("1", "200"),
    "spark.sql.execution.arrow.pyspark.enabled": ("true", "false"),
    "spark.sql.codegen.wholeStage": ("false", "true"),
    "spark.sql.codegen.factoryMode": ("NO_CODEGEN", "FALLBACK"),
}


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run; workers run this interpreter, so they import the same build. It
    loads the SQLite and PostgreSQL JDBC drivers that the batch jobs read and write through."""
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    from zorvane_veq_utils.joblib.launcher import jdbc_jars

    builder = (
        SparkSession.builder.master("local[2]")
        .appName("orvanta-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.default.parallelism", "2")
        # The tests' frames hold a few thousand rows: Spark's default heap fits them with room to spare.
        .config("spark.driver.memory", "1g")
        .config("spark.jars", jdbc_jars())
    )
    for key, (value, _) in RUNTIME_SETTINGS.items():
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def spark_default(spark):
    """The same session with its runtime settings at Spark's defaults (Arrow off, 200 shuffle partitions, generated
    code), as a host or a job runs the library; the test settings come back when the test ends."""
    previous = {key: spark.conf.get(key) for key in RUNTIME_SETTINGS}
    for key, (_, default) in RUNTIME_SETTINGS.items():
        spark.conf.set(key, default)
    try:
        yield spark
    finally:
        for key, value in previous.items():
            spark.conf.set(key, value)


@pytest.fixture(params=["spark", "spark_default"])
def spark_each(request):
    """For code that builds Spark frames: the test runs once on the test session and once on Spark's defaults."""
    return request.getfixturevalue(request.param)


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server for the whole run (see postgres_server.py); stopped and removed at the end."""
    from postgres_server import PostgresServer

    server = PostgresServer()
    try:
        yield server.start()
    finally:
        server.stop()


@pytest.fixture(scope="session")
def bare_workers(tmp_path_factory):
    """run(script, marker="RAISED ", named=True) runs a Python script in a child interpreter whose Spark workers
    start the base interpreter, which has neither this package nor the driver's environment, and returns the lines
    it printed that start with `marker` (there must be some). With `named` the driver's PYSPARK_PYTHON names the base
    interpreter; without it the variable is unset and the workers start the `python3` that leads the PATH, a link to
    the base interpreter. Skips when the base interpreter has the package."""
    base = sys._base_executable

    def run(script, marker="RAISED ", named=True):
        # Run from an empty folder: the source tree must not stand in for the package on the workers.
        folder = tmp_path_factory.mktemp("bare-workers")
        if subprocess.run([base, "-c", "import orvanta"], cwd=folder, capture_output=True).returncode == 0:
            pytest.skip("the base interpreter has the package itself")
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "PYSPARK_DRIVER_PYTHON", "PYSPARK_PYTHON")}
        if named:
            env["PYSPARK_PYTHON"] = base
        else:
            links = tmp_path_factory.mktemp("bare-python3")
            os.symlink(base, links / "python3")
            env["PATH"] = str(links) + os.pathsep + env.get("PATH", "")
        # A bound against a hang only: the text fairness example took 148 s here beside other work (a load of 25).
        child = subprocess.run([sys.executable, "-c", script], cwd=folder, env=env, capture_output=True, text=True,
                               timeout=1800)
        printed = [line for line in child.stdout.splitlines() if line.startswith(marker)]
        assert printed, child.stdout + child.stderr[-3000:]
        return printed

    return run
