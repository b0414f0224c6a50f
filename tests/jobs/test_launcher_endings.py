"""How a run of the launcher ends: the endings table, each row run and checked by launcher_runs.how_a_run_ends."""
import os
import re
import signal

import pytest
from launcher_runs import (
    FLOOD_AT_START_SITE,
    HELPERS_AT_START_SITE,
    KILLED_BEFORE_THE_JOB,
    NO_LOG_FILE,
    SHORT_STOP,
    STOP_AT_IMPORT_SITE,
    STOPPED_BY,
    STOPS_BLOCKED,
    UNDER_SPARK_SUBMIT,
    WAIT_AT_START_SITE,
    WHERE_BEFORE_THE_JOB,
    how_a_run_ends,
)


# How a run ends, through `python -m`: a signal once the JVM runs (the session is starting: the master never answers)
# or once the job has marked where it waits (in its Python code, in a Spark job, in an import, or in a thread that it
# left holding the process), to the launcher or to its whole process group, also while the JVM does not answer (it is
# stopped), a second signal, a JVM killed mid-run (also under a job that reports its failure itself) or ended by a
# SIGTERM of its own, a Java error after which the JVM does not answer (raised as it is or wrapped by the job, with or
# without a signal), a job that takes the signal for itself (asyncio, signal.signal), a job's forked children (a pool
# that ends, a child that the job terminates, a pool alive at a stop), an import that a stop leaves half done, threads
# that the job leaves working, a JVM that cannot start, a job that exits, a log that refuses writes, a reader of
# standard error that goes away, a thread that writes after main() has returned, and standard error closed from the
# start; a reader that stops reading, a job's process killed after its failure, a group's stop as the job's process
# starts, a stop as the launcher imports, a cleanup after a stop, a second signal after the job's own, a second signal
# to the job's process alone, a worker's "FINISHED" or raw lines on the launcher's channel before a stop, spark-submit
# stopped alone (also by SIGKILL, while a Spark task runs) and a line cut at 64 MB where a secret stands. Each checks the last status, the exit code, the seconds against the bound and that nothing of the run is left.
@pytest.mark.parametrize("job, arguments, options, environment, ending, exit_code, statuses, reason, logged", [
    pytest.param("WaitingJob", {}, ["--master", "spark://127.0.0.1:1"], {}, ("jvm", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-at-start"),
    pytest.param("WaitingJob", {}, ["--master", "spark://127.0.0.1:1"], {}, ("jvm", signal.SIGINT), 130,
                 ["FAILED"], STOPPED_BY[signal.SIGINT], None, id="sigint-at-start"),
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-python"),
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGINT), 130,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGINT], None, id="sigint-in-python"),
    # A closed terminal or a dropped remote session.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGHUP), 129,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGHUP], None, id="sighup-in-python"),
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGQUIT), 131,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGQUIT], None, id="sigquit-in-python"),
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-spark-job"),
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("marker", signal.SIGINT), 130,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGINT], None, id="sigint-in-spark-job"),
    # The JVM gets the signal too, and goes while the launcher stops.
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("group", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-group"),
    # The JVM does not answer (as in a long garbage collection): the stop ends at its bound, or at a second signal.
    pytest.param("WaitingJob", {"where": "spark"}, [], SHORT_STOP, ("frozen", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed", id="sigterm-jvm-frozen"),
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("frozen", signal.SIGTERM, signal.SIGINT), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "SIGINT came while the run stopped: its JVM is killed", id="second-signal-jvm-frozen"),
    # The job's imports wrap the stop in an error of their own, or swallow it: the job does not run.
    pytest.param("importing_job.ImportingJob", {"import": "wraps"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-import-wrapped"),
    pytest.param("importing_job.ImportingJob", {"import": "swallows"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-import-swallowed"),
    # The job goes on after the stop: what it reports then is dropped.
    pytest.param("SwallowingJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-swallowed-by-the-job"),
    # The job has finished; a thread that it left holds the process.
    pytest.param("LingeringJob", {}, [], {}, ("marker", signal.SIGINT), 130, ["STARTED", "FINISHED"], None,
                 "The job ending_jobs.LingeringJob was stopped by SIGINT while it ended", id="sigint-while-lingering"),
    # What an out-of-memory killer does.
    # (Its failure is sent before the launcher waits for the JVM: the JVM's end may be named in a second status.)
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("jvm-killed",), 1,
                 (["STARTED", "FAILED"], ["STARTED", "FAILED", "FAILED"]),
                 re.compile(r"The JVM exited \(killed by SIGKILL\) while the job ran: \S"), None, id="jvm-killed"),
    # The job reports its failure itself; the JVM's end, which it could not see, is named all the same.
    pytest.param("ReportingJob", {}, [], {}, ("jvm-killed",), 1, ["STARTED", "FAILED", "FAILED"],
                 # What the call that found the JVM gone raises depends on where the job was.
                 re.compile(r"^The JVM exited \(killed by SIGKILL\) while the job ran: The job's own report: \w+$"),
                 None,
                 id="jvm-killed-job-reports"),
    # A Java error, and then the JVM stops answering: the status is written before anything asks the JVM (its text
    # would), and the run's end keeps the bound; a signal that comes meanwhile is logged and sets the exit code.
    pytest.param("JavaFailingJob", {"error": "py4j"}, [], SHORT_STOP, ("java-frozen",), 1, ["STARTED", "FAILED"],
                 "Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("py4j.protocol.Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed"), id="py4j-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "captured"}, [], SHORT_STOP, ("java-frozen",), 1, ["STARTED", "FAILED"],
                 'NumberFormatException: For input string: "x"',
                 ('NumberFormatException: For input string: "x"',
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed"),
                 id="captured-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "py4j"}, [], SHORT_STOP, ("java-frozen", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], "Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="py4j-error-jvm-frozen-sigterm"),
    pytest.param("JavaFailingJob", {"error": "captured"}, [], SHORT_STOP, ("java-frozen", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], 'NumberFormatException: For input string: "x"',
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="captured-error-jvm-frozen-sigterm"),
    # A job that takes the signal for itself (asyncio) gets it; once it has returned, the run's end keeps its bound.
    pytest.param("AsyncJob", {}, [], SHORT_STOP, ("marker", signal.SIGTERM), 0, ["STARTED", "FINISHED"], None,
                 "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                 "(exit 0)", id="sigterm-taken-by-the-job"),
    # The same, wrapped by the job in an error of its own, whose text is the Java error's (it asks the JVM): the
    # status names the classes; nothing waits on the text.
    pytest.param("JavaFailingJob", {"error": "py4j", "wrap": True}, [], SHORT_STOP, ("java-frozen",), 1,
                 ["STARTED", "FAILED"],
                 "RuntimeError from Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("The job ending_jobs.JavaFailingJob failed\nTraceback (most recent call last)",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 1)"), id="wrapped-py4j-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "captured", "wrap": True}, [], SHORT_STOP, ("java-frozen",), 1,
                 ["STARTED", "FAILED"], 'RuntimeError from NumberFormatException: For input string: "x"',
                 "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                 "(exit 1)", id="wrapped-captured-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "py4j", "wrap": True}, [], SHORT_STOP, ("java-frozen", signal.SIGTERM),
                 143, ["STARTED", "FAILED"],
                 "RuntimeError from Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="wrapped-py4j-error-jvm-frozen-sigterm"),
    pytest.param("JavaFailingJob", {"error": "captured", "wrap": True}, [], SHORT_STOP,
                 ("java-frozen", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 'RuntimeError from NumberFormatException: For input string: "x"',
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="wrapped-captured-error-jvm-frozen-sigterm"),
    # A job that holds SIGTERM with a handler of its own shuts down as it will; the launcher neither reports nor
    # bounds that stop.
    pytest.param("GracefulJob", {"shutdown": 3}, [], {}, ("marker", signal.SIGTERM), 0, ["STARTED", "FINISHED"], None,
                 None, id="sigterm-handled-by-the-job"),
    # The job's forked children are its own: a pool that ends its workers, a child that the job terminates.
    pytest.param("ForkingJob", {"children": "pool"}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None,
                 id="fork-pool-ends"),
    pytest.param("ForkingJob", {"children": "process"}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None,
                 id="forked-child-terminated"),
    # A pool alive at a stop: its workers end with the group's signal, or with the pool's finalizer at the exit.
    pytest.param("ForkingJob", {"children": "alive"}, [], {}, ("group", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="fork-pool-alive-group-sigterm"),
    pytest.param("ForkingJob", {"children": "alive"}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="fork-pool-alive-sigterm"),
    # A stop that leaves an import half done, which the run's end must not need.
    pytest.param("importing_job.ImportingJob", {"import": "breaks"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-import-half-done"),
    # Threads that the job leaves working do not hold a stop.
    pytest.param("BusyThreadsJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-with-busy-threads"),
    # A log that refuses writes (a full disk) is said once on standard error; the run's end goes on.
    pytest.param("FailingJob", {}, ["--cores", "1", "--log-file", "/dev/full"], {}, None, 1, ["STARTED", "FAILED"],
                 "ValueError: the table is empty", "the log /dev/full cannot be written ([Errno 28] No space left on device)",
                 id="log-refuses-writes"),
    # The JVM ends by a SIGTERM of its own while a Spark job waits: its shutdown fails the Spark job, and the JVM's
    # exit is named (in the first status when the call found it gone already, else in one more).
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("jvm-terminated",), 1,
                 (["STARTED", "FAILED"], ["STARTED", "FAILED", "FAILED"]),
                 # The best reason that came: the JVM's exit, or the Java text that says what its shutdown did.
                 re.compile(r"^(The JVM exited \(exit code 143\) while the job ran: \S|"
                            r"Py4JJavaError: [\s\S]*SparkContext was shut down)"), None, id="jvm-terminated"),
    pytest.param("WaitingJob", {}, [], {"PYSPARK_SUBMIT_ARGS": "--driver-memory 1zz pyspark-shell"}, None, 1,
                 ["FAILED"], re.compile("The JVM's last error lines:\nInvalid maximum heap size: -Xmx1zz\nError: Could "
                                        "not create the Java Virtual Machine"), None, id="jvm-heap-size-refused"),
    pytest.param("ExitingJob", {"code": 0}, [], {}, None, 1, ["STARTED", "FAILED"],
                 "The job exited (code 0) before it finished", None, id="exit-0"),
    pytest.param("ExitingJob", {"code": 3}, [], {}, None, 1, ["STARTED", "FAILED"],
                 "The job exited (code 3) before it finished", None, id="exit-3"),
    # A child that the job forks and that leaves the job's code ends as Python ends it, and leaves the run alone.
    *(pytest.param("ForkedChildJob", {"leave": leave}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None,
                   id=f"forked-child-{leave}") for leave in ("exit", "raise", "return")),
    # A stop that comes while the job forks (in an at-fork hook, where Python drops what a handler raises).
    pytest.param("ForkLoopJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-while-forking"),
    # A grandchild, a child in a session of its own and the children that a thread keeps starting end with the run.
    pytest.param("DescendantsJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-with-descendants"),
    pytest.param("OpenFileJob", {}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None, id="file-left-open"),
    pytest.param("OpenFileJob", {"wait": True}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="file-left-open-sigterm"),
    # A native call holds the interpreter lock past the bound: the run is killed at the bound all the same.
    pytest.param("NativeJob", {}, [], SHORT_STOP, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-in-native-call"),
    # The line that the job leaves pending holds the password last; the launcher's records go to the same place.
    pytest.param("WaitingJob", {"where": "spark"}, ["--cores", "1", NO_LOG_FILE], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="pending-line-without-log-file"),
    pytest.param("WaitingJob", {"where": "spark"}, ["--cores", "1", "--log-file", "/dev/full"], {},
                 ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "the log /dev/full cannot be written ([Errno 28] No space left on device)",
                 id="pending-line-log-refuses-writes"),
    pytest.param("HugeErrorJob", {}, [], {}, None, 1, ["STARTED", "FAILED"],
                 re.compile(r"^ValueError: x{8180}x*\.\.\. \(99991820 characters cut\)$"), None, id="huge-error-text"),
    # The text of an error in the chain never comes: the log record comes without it, and nothing waits on it.
    pytest.param("HangingChainJob", {}, [], {"ZORVANE_VEQ_STOP_SECONDS": "8"}, None, 1, ["STARTED", "FAILED"],
                 "ValueError: plain", "ending_jobs.Hanging: (its text did not come within 2 s)",
                 id="hanging-text-in-chain"),
    # A job that gives SIGTERM its default back is ended by it.
    pytest.param("DefaultSignalJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-default-in-job"),
    # The job's process dies before the run's end: the supervisor says how.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("job-killed", signal.SIGKILL), 1, ["STARTED", "FAILED"],
                 "The job's process was killed by SIGKILL before the run ended", None, id="job-process-killed"),
    pytest.param("CrashingJob", {}, [], {}, None, 1, ["STARTED", "FAILED"],
                 "The job's process was killed by SIGSEGV before the run ended", None, id="job-process-crashes"),
    # The supervisor alone is killed: nothing more is written, and nothing of the run is left.
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("supervisor-killed",), -signal.SIGKILL, ["STARTED"], None,
                 None, id="supervisor-killed"),
    pytest.param("ChattyJob", {}, [], {}, ("reader-gone",), 0, ["STARTED", "FINISHED"], None, None,
                 id="reader-gone"),
    pytest.param("LateJob", {}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None, id="late-thread"),
    pytest.param("ChattyJob", {}, [], {}, ("stderr-closed",), 0, ["STARTED", "FINISHED"], None, None,
                 id="stderr-closed"),
    # A reader of standard error that stops reading (a pager at its prompt) holds neither the stop nor its bound; what
    # it did not take is counted in the log.
    pytest.param("FloodingJob", {}, [], SHORT_STOP, ("reader-stalls", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="reader-stalls"),
    pytest.param("FloodingJob", {"seconds": 6}, [], {}, ("reader-stalls",), 0, ["STARTED", "FINISHED"], None,
                 "lines to the run's standard error were dropped", id="reader-stalls-job-finishes"),
    # A memory killer ends the job's process while its run's end waits on the JVM: the failure was sent first, and
    # the death is named with it.
    pytest.param("LostConnectionJob", {}, [], {}, ("failed-then-killed",), 1, ["STARTED", "FAILED", "FAILED"],
                 "The job's process was killed by SIGKILL before the run ended; the job failed: "
                 "ConnectionRefusedError: the warehouse refused the connection", None, id="killed-after-failing"),
    # A scheduler cancels the batch that it has just started: a stop, whatever the job's process was doing.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("group-at-start", signal.SIGTERM), 143, ["FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-group-at-start"),
    # The same while the launcher is busy copying what the job's process writes as it starts.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{FLOOD_AT_START_SITE}:{os.path.dirname(__file__)}",
                  "ORVANTA_TEST_FLOOD_AT_START": "100000"}, ("group-at-start", signal.SIGTERM), 143, ["FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-group-while-copying"),
    # A stop signal that comes as the launcher imports what it needs.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{STOP_AT_IMPORT_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_STOP_AT": "orvanta"},
                 None, 143, ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-at-import"),
    # A stop that comes while the job's process builds its channel or reads its command line: the run's, said to have
    # come before the job started, with no traceback of the launcher's (in the log, or on standard error without one).
    *(pytest.param("WaitingJob", {"where": "python"}, options,
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": at},
                   (f"{to}-waiting", signal.SIGTERM), 143, ["FAILED"], STOPPED_BY[signal.SIGTERM],
                   WHERE_BEFORE_THE_JOB.format("SIGTERM"),
                   id=f"sigterm-to-the-{to}-as-the-jobs-process-reads-its-{at.replace(' ', '-')}{suffix}")
      for at in ("channel", "command line") for to in ("group", "job")
      for options, suffix in (([], ""), (["--cores", "1", NO_LOG_FILE], "-without-log-file"))),
    # A stop while start-up code of the job's process (a site's sitecustomize) holds it before it is ready, and never
    # lets it go: said at once (the test waits for the status while the start-up code waits), the process killed, the
    # run ended within the bound from the signal.
    *(pytest.param("WaitingJob", {"where": "python"}, [],
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": "start"},
                   (f"{to}-held", number), 128 + number, ["FAILED"], STOPPED_BY[number],
                   KILLED_BEFORE_THE_JOB.format(number.name),
                   id=f"{number.name.lower()}-to-the-{to}-held-by-start-up-code")
      for to, numbers in (("job", (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)),
                          ("group", (signal.SIGTERM,)))
      for number in numbers),
    # Start-up code that changes the process's signal handling while it holds the job's process: a wake-up descriptor
    # of its own, the stop signals set back to their defaults (whose default would end the process) or taken by a
    # handler of its own: a stop to the job's process is the run's all the same, said at once and bounded. Ignored, a
    # stop to the job's process alone is lost meanwhile (the page says so): a stop to the group is the run's.
    *(pytest.param("WaitingJob", {"where": "python"}, [],
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": "start",
                    "ORVANTA_TEST_START_SIGNALS": signals}, (f"{to}-held", signal.SIGTERM), 143, ["FAILED"],
                   STOPPED_BY[signal.SIGTERM], KILLED_BEFORE_THE_JOB.format("SIGTERM"),
                   id=f"sigterm-to-the-{to}-held-by-start-up-code-that-{what}")
      for signals, what, to in (("wake-up", "took-the-wake-up-descriptor", "job"),
                                ("default", "set-the-stops-default", "job"),
                                ("handler", "took-the-stops", "job"),
                                ("ignore", "ignores-the-stops", "group"))),
    # Once the start-up code has returned, the launcher's handling stands again: its wake-up descriptor tells a stop to
    # the job's process alone during a native call at once.
    pytest.param("NativeJob", {}, [], {**SHORT_STOP, "PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}",
                                       "ORVANTA_TEST_START_SIGNALS": "wake-up"},
                 ("job-alone", signal.SIGTERM), 143, ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-to-the-jobs-process-in-native-call-after-start-up-code-took-the-wake-up-descriptor"),
    # A stop while PySpark is imported, or while the session starts, without a log file: no traceback of the
    # launcher's or PySpark's reaches the run's standard error.
    *(pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", NO_LOG_FILE],
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": at},
                   (f"{to}-waiting", signal.SIGTERM), 143, ["FAILED"], STOPPED_BY[signal.SIGTERM],
                   WHERE_BEFORE_THE_JOB.format("SIGTERM"),
                   id=f"sigterm-to-the-{to}-as-the-jobs-process-{doing}-without-log-file")
      for at, doing in (("pyspark", "imports-pyspark"), ("session", "starts-its-session")) for to in ("job", "group")),
    # A status file that cannot be opened at the start (a missing folder, a folder's path) ends the run before the job
    # starts, as a log file does: said on standard error (the log takes the record, when there is one), exit 1.
    pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", "--status-file", "missing/status.jsonl"], {}, None,
                 1, [], None, "zorvane_veq_utils.launcher: the status file missing/status.jsonl cannot be opened "
                              "([Errno 2] No such file or directory): the job does not start",
                 id="status-file-in-a-missing-folder"),
    pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", "--status-file", ".", NO_LOG_FILE], {}, None, 1,
                 [], None, "The job ending_jobs.WaitingJob could not start: IsADirectoryError: [Errno 21] Is a "
                           "directory: '.'", id="status-file-a-folder-without-log-file"),
    # What start-up code starts, at once or later from a thread that it started, blocks no stop signal: the job ends
    # such helpers with SIGTERM.
    pytest.param("HelpersJob", {}, [], {"PYTHONPATH": f"{HELPERS_AT_START_SITE}:{os.path.dirname(__file__)}",
                                        "ORVANTA_TEST_HELPERS": "1"},
                 ("helpers",), 0, ["STARTED", "FINISHED"], None, None, id="helpers-of-start-up-code-take-sigterm"),
    # A parent that starts the launcher with the stop signals blocked (spark-submit's JVM blocks SIGQUIT): each is a
    # stop all the same.
    *(pytest.param("WaitingJob", {"where": "python"}, [STOPS_BLOCKED], {}, ("marker", number), 128 + number,
                   ["STARTED", "FAILED"], STOPPED_BY[number], None,
                   id=f"{number.name.lower()}-to-the-launcher-started-with-stops-blocked")
      for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)),
    pytest.param("WaitingJob", {"where": "python"}, [UNDER_SPARK_SUBMIT], {}, ("supervisor", signal.SIGQUIT), 131,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGQUIT], None,
                 id="sigquit-to-the-supervisor-under-spark-submit"),
    # A SIGINT to the job's process once PySpark's context has started, which takes SIGINT for itself as it starts:
    # the run's stop all the same.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": "session"},
                 ("job-waiting", signal.SIGINT), 130, ["FAILED"], STOPPED_BY[signal.SIGINT], None,
                 id="sigint-to-the-jobs-process-as-its-session-starts"),
    # The job's cleanup runs whole: the stop is raised once.
    pytest.param("CleanupJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-cleanup-runs-whole"),
    # A stop to the job's process alone, or to the group, in the job's process's first moments (its interpreter's start,
    # the launcher's imports), some time after it began: held until its handlers stand, then the run's stop.
    *(pytest.param("WaitingJob", {"where": "python"}, [], {}, (f"{to}-early", number, delay), 128 + number, ["FAILED"],
                   STOPPED_BY[number], None, id=f"{number.name.lower()}-to-the-{to}-{delay}-s-after-the-jobs-start")
      for number in (signal.SIGTERM, signal.SIGINT) for to in ("job", "group") for delay in (0, 0.05, 0.1, 0.2)),
    # A first stop to the job's process alone while a native call holds its interpreter's lock: said at once (the test
    # waits for the status while the call runs), and bounded from the signal.
    pytest.param("NativeJob", {}, [], SHORT_STOP, ("job-alone", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-to-the-jobs-process-in-native-call"),
    # A worker of a fresh interpreter writes the status file itself: the run's last status ends it all the same.
    pytest.param("ReportingWorkerJob", {"worker": "fresh after the job"}, [], {}, None, 0,
                 ["STARTED", "FINISHED", "FAILED", "FINISHED"], None, None, id="fresh-worker-fails-after-the-job"),
    pytest.param("ReportingWorkerJob", {"worker": "fresh trace after the stop"}, [], {}, ("marker", signal.SIGTERM),
                 143, ["STARTED", "FAILED", "FAILED"], STOPPED_BY[signal.SIGTERM], None,
                 id="fresh-worker-trace-after-sigterm"),
    # The first signal reached only the job's process, whose JVM does not answer to the session's stop: a signal to the
    # launcher ends the run at once.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("frozen-job", signal.SIGTERM, signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "SIGTERM came while the run stopped: its JVM is killed", id="second-signal-after-the-jobs-own"),
    # spark-submit stopped alone: the launcher, whose parent it is, stops the run.
    pytest.param("WaitingJob", {"where": "python"}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], "The run was stopped as its parent spark-submit has gone", None,
                 id="spark-submit-stopped-alone"),
    # The same while a Spark task runs: the JVM that goes is the session's, and the Spark job's failure that its end
    # causes (its shutdown cancels the Spark job, or the connection is refused) is not the job's.
    *(pytest.param("WaitingJob", {"where": "spark"}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", number),
                   128 + number if number == signal.SIGTERM else -number, ["STARTED", "FAILED"],
                   "The run was stopped as its parent spark-submit has gone", None,
                   id=f"spark-submit-{number.name.lower()}-alone-in-spark-job")
      for number in (signal.SIGTERM, signal.SIGKILL)),
    # A job that reports that failure itself, as the library's jobs do: the stop's status follows its report.
    pytest.param("ReportingJob", {}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED", "FAILED"], "The run was stopped as its parent spark-submit has gone", None,
                 id="spark-submit-sigterm-alone-job-reports"),
    # spark-submit stopped alone once a failure has been reported (on a loaded machine its end may be seen after the
    # failure that it caused): the run's reason is its end all the same, whichever came first.
    pytest.param("LingeringJob", {"fail": True}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", signal.SIGTERM), 143,
                 (["STARTED", "FAILED", "FAILED"], ["STARTED", "FAILED", "FAILED", "FAILED"]),
                 "The run was stopped as its parent spark-submit has gone", None,
                 id="spark-submit-sigterm-alone-after-the-failure-was-reported"),
    # A worker's status is a record of its own: the run's end is the job's process's to say.
    pytest.param("ReportingWorkerJob", {"worker": "status"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FINISHED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="worker-finished-then-sigterm"),
    # Whatever a worker saves after the run's last status, the file ends with that status again.
    pytest.param("ReportingWorkerJob", {"worker": "after the job"}, [], {}, None, 0,
                 ["STARTED", "FINISHED", "FAILED", "FINISHED"], None, None, id="worker-fails-after-the-job-finished"),
    pytest.param("ReportingWorkerJob", {"worker": "trace after the stop"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED", "STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None,
                 id="worker-trace-after-sigterm"),
    # What a worker writes on the launcher's channel that it holds is no message of the job's process.
    pytest.param("ReportingWorkerJob", {"worker": "raw"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "a raw line of the worker's postgresql://monitor:***@db.example/credit ***",
                 id="worker-raw-lines-then-sigterm"),
    # A second signal to the job's process alone, while the session's stop waits on a JVM that does not answer.
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("frozen-then-job", signal.SIGTERM, signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "SIGTERM came while the run stopped: its JVM is killed", id="second-signal-to-the-jobs-process"),
    # A stop signal to the job's process alone, whose cleanup takes long: reported at once (the test waits for the
    # status before it lets the cleanup end) and bounded as a stop to the launcher.
    pytest.param("CleanupJob", {"steps": 3000}, [], {}, ("job-alone-released", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-jobs-process-reported-at-once"),
    pytest.param("CleanupJob", {"steps": 3000}, [], SHORT_STOP, ("job-alone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-to-the-jobs-process-cleanup-bounded"),
    # A line longer than the longest part, cut where a remembered secret stands: the secret is redacted whole.
    pytest.param("LongLineJob", {}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None, id="long-line-secret-at-cut"),
])
def test_how_a_run_ends(tmp_path, record_property, job, arguments, options, environment, ending, exit_code, statuses,
                        reason, logged):
    how_a_run_ends(tmp_path, record_property, job, arguments, options, environment, ending, exit_code, statuses,
                   reason, logged)
