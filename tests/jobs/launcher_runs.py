"""What the launcher's tests share: runs of the launcher to their end, the processes of a run, and how_a_run_ends,
which runs a row of the endings tables (test_launcher_endings, test_launcher_corners, test_launcher_world) and checks
its end."""
import contextlib
import fcntl
import functools
import json
import os
import re
import signal
import subprocess
import sys
import termios
import time
import uuid

from zorvane_veq_utils.joblib import launcher

LAUNCHER = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher"]
# The launcher on a machine without Debian's JDBC jars: it looks for them in the folder that follows.
HIDDEN_JARS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hidden_jars.py")


def launch(tmp_path, job, arguments, connection, *more, program=LAUNCHER, environment=None):
    """Runs `program` (the launcher) on the job; a file's content is written as JSON, a text as it is, None not at
    all; `environment` changes the variables (None removes one). Returns the finished process and the status file's
    records."""
    for name, content in (("arguments", arguments), ("connection", connection)):
        if content is not None:
            (tmp_path / f"{name}.json").write_text(content if isinstance(content, str) else json.dumps(content))
    status_file = tmp_path / "status.jsonl"
    result = run_to_its_end(
        [*program, "--job", job, "--arguments", str(tmp_path / "arguments.json"),
         "--connection", str(tmp_path / "connection.json"), "--status-file", str(status_file), *more], status_file,
        cwd=tmp_path,
        env={key: value for key, value in dict(os.environ, PYSPARK_PYTHON=sys.executable, **(environment or {})).items()
             if value is not None})
    records = [json.loads(line) for line in status_file.read_text().splitlines()] if status_file.exists() else []
    return result, records


def run_to_its_end(command, status_file, **options):
    """Runs `command`, a launcher's run, as subprocess.run(capture_output=True, text=True) does, for as long as the run
    goes: no fixed time, which a loaded machine would decide; once `status_file` ends with the run's word ("FINISHED"
    or "FAILED"), the run's end has ENDS_WITHIN seconds. Returns the finished process."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options) as process:
        ends_by = None
        while True:
            try:
                stdout, stderr = process.communicate(
                    timeout=0.5 if ends_by is None else max(0.0, ends_by - time.monotonic()))
                break
            except subprocess.TimeoutExpired:
                if ends_by is not None:
                    process.kill()
                    raise
                if last_word(status_file) in ("FINISHED", "FAILED"):
                    ends_by = time.monotonic() + ENDS_WITHIN
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def last_word(status_file):
    """The last status in `status_file` so far (a line that is being written is not one yet)."""
    with contextlib.suppress(OSError):
        for line in reversed(status_file.read_text().splitlines()):
            with contextlib.suppress(ValueError):
                record = json.loads(line)
                if isinstance(record, dict) and "status" in record:
                    return record["status"]
    return None


# A Java stack trace as a stream holds it: the line that names the error, then its frames and its causes.
JAVA_TRACE = re.compile(r"^.*\n(?:(?:\t|Caused by: ).*(?:\n|$))+", re.MULTILINE)


def java_traces(text):
    return [trace for trace in JAVA_TRACE.findall(text) if "\tat " in trace]


# A secret that the runs' connections carry, which nothing of a run may write.
SECRET = "S3cr3t-token"

PROPERTY_SECRET = "P4ss-prop-word"
ENDING_TEXT = f"postgresql://monitor:{SECRET}@db.example/credit {PROPERTY_SECRET}"
RUN_MARKER = "ORVANTA_LAUNCHER_RUN"
# A frozen JVM's stop waits out its bound: a short one keeps the test short.
SHORT_STOP = {"ZORVANE_VEQ_STOP_SECONDS": "5"}
# What a stop or a JVM that exits must not add to the log: Py4J's complaints about the calls that it cut short or that
# found the JVM gone, and the session's stop failing on a JVM that the signal ended too.
STOP_NOISE = ("Exception while sending command", "could not be stopped")


def processes_of_the_run(marker):
    """The command lines of the processes whose environment carries the run's marker: the launcher, its JVM and the
    JVM's Python workers."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ, open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if f"{RUN_MARKER}={marker}".encode() in environ.read().split(b"\0"):
                    found[int(pid)] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
    return found


def jvm_of(marker):
    [pid] = [pid for pid, line in processes_of_the_run(marker).items() if "SparkSubmit" in line]
    return pid


def job_process_of(marker):
    [pid] = [pid for pid, line in processes_of_the_run(marker).items() if "launcher._job" in line]
    return pid


# How long a test waits for what must end (the run's processes once the launcher has exited, or has been killed): on a
# loaded machine a JVM takes seconds to run its shutdown hooks. The rows' point is that they end; the run's bounds are
# the launcher's to keep.
ENDS_WITHIN = 120


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.2)


def the_jobs_process_as_it_starts(supervisor):
    """The job's process of the launcher `supervisor`, as soon as it runs its own command: looked for without a pause,
    so that a stop can reach it in its first moments."""
    deadline = time.monotonic() + ENDS_WITHIN
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            with open(f"/proc/{supervisor}/task/{supervisor}/children") as children:
                for child in children.read().split():
                    with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                        if b"launcher._job" in cmdline.read():
                            return int(child)
    raise AssertionError("the job's process did not start")


def wait_for_the_runs_end(marker):
    wait_for(lambda: not processes_of_the_run(marker), ENDS_WITHIN,
             lambda: f"left running: {processes_of_the_run(marker)}")


def stops_as_their_defaults():
    """In a process that a test starts, before it runs: the stop signals at their defaults and unblocked, whatever the
    test was started with (`nohup` ignores SIGHUP, a background job of a script SIGINT and SIGQUIT, a parent may block
    some), which the process would inherit."""
    for number in launcher.STOP_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, launcher.STOP_SIGNALS)


def as_a_scheduler_starts(close_stderr, blocked=False):
    """In the launcher's process before it runs: the stop signals as a scheduler leaves them, whatever this test was
    started with (a shell's background job ignores SIGINT and SIGQUIT, and the launcher keeps a signal ignored); or
    `blocked`, as a parent that blocks them leaves them (spark-submit's JVM blocks SIGQUIT)."""
    stops_as_their_defaults()
    if blocked:
        signal.pthread_sigmask(signal.SIG_BLOCK, launcher.STOP_SIGNALS)
    if close_stderr:
        os.close(2)


def signals_of(mask):
    """The signals of a mask as /proc/<pid>/status writes it (hexadecimal, bit n - 1 for signal n)."""
    return {number for number in signal.Signals if int(mask, 16) >> (number - 1) & 1}


def blocked_signals(pid):
    """The signals that process `pid` blocks, as the kernel says."""
    with open(f"/proc/{pid}/status") as status:
        return signals_of(next(line.split()[1] for line in status if line.startswith("SigBlk:")))


def parent_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as stat:
        return int(stat.read().rpartition(b")")[2].split()[1])


def statuses_in(path):
    return [json.loads(line).get("status") for line in path.read_text().splitlines()] if path.exists() else []


# Among a row's options: the launcher is given no --log-file (its records go to standard error); spark-submit runs it.
NO_LOG_FILE = "no log file"
UNDER_SPARK_SUBMIT = "under spark-submit"
# The launcher's parent blocks the stop signals before it starts the launcher.
STOPS_BLOCKED = "stop signals blocked"
# The command's flags joined, as schedulers' commands often write them: `python -sm zorvane_veq_utils.joblib.launcher`.
JOINED_FLAGS = "joined flags"
# Makes the launcher send itself SIGTERM as it imports the module that ORVANTA_TEST_STOP_AT names.
# Makes the job's process write ORVANTA_TEST_FLOOD_AT_START hundred lines to standard output as it starts.
FLOOD_AT_START_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood_at_start_site")
STOP_AT_IMPORT_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stop_at_import_site")
# Makes the job's process wait where ORVANTA_TEST_WAIT_AT says, marked, until the test has sent its stop.
WAIT_AT_START_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wait_at_start_site")
# Makes the job's process start helpers as it starts, one at once and one later from a thread started then.
HELPERS_AT_START_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers_at_start_site")
STOPPED_BY = {number: f"The run was stopped by {number.name}"
              for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)}
# What the job's process logs of a stop that came before the job's class began to load, and what the supervisor logs of
# one that came before the job's process had run its start-up code.
WHERE_BEFORE_THE_JOB = "Where the job ending_jobs.WaitingJob was when {} came: before the job started"
KILLED_BEFORE_THE_JOB = "The job ending_jobs.WaitingJob was stopped by {} before the job started"


def how_a_run_ends(tmp_path, record_property, job, arguments, options, environment, ending, exit_code, statuses,
                    reason, logged):
    marker = uuid.uuid4().hex
    waits = tmp_path / "waiting"
    status_file = tmp_path / "status.jsonl"
    (tmp_path / "arguments.json").write_text(json.dumps(dict(arguments, text=ENDING_TEXT, marker=str(waits))))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite", "jdbc_connection_properties": {
        "url": f"jdbc:sqlite:{tmp_path};password={SECRET}", "password": PROPERTY_SECRET}}))
    environment = dict(os.environ, **{"PYSPARK_PYTHON": sys.executable, "PYTHONPATH": os.path.dirname(__file__),
                                      **environment, RUN_MARKER: marker})
    kind = ending[0] if ending else None
    with contextlib.ExitStack() as files:
        if kind in ("reader-gone", "reader-stalls", "stderr-closed"):
            stderr = subprocess.PIPE if kind != "stderr-closed" else None
        else:
            stderr = files.enter_context((tmp_path / "stderr.txt").open("wb"))
        options = options or ["--cores", "1"]
        log_file = [] if NO_LOG_FILE in options else ["--log-file", "job.log"]
        program = [sys.executable, "-sm", LAUNCHER[-1]] if JOINED_FLAGS in options else LAUNCHER
        if UNDER_SPARK_SUBMIT in options:
            import pyspark

            program = [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", "local[1]",
                       launcher.__file__]
        launched = subprocess.Popen(
            [*program, "--job", job if "." in job else f"ending_jobs.{job}", "--arguments", "arguments.json",
             "--connection", "connection.json", "--status-file", "status.jsonl", *log_file,
             *(option for option in options
               if option not in (NO_LOG_FILE, UNDER_SPARK_SUBMIT, STOPS_BLOCKED, JOINED_FLAGS))],
            cwd=tmp_path, env=environment, stdout=subprocess.DEVNULL, stderr=stderr,
            preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=kind == "stderr-closed",
                                         blocked=STOPS_BLOCKED in options),
            # A process group of its own, as a scheduler starts it, so that the group's signal reaches no test.
            start_new_session=True)
    try:
        if kind == "reader-gone":
            # As `launcher ... 2>&1 >/dev/null | head -c 100`.
            launched.stderr.read(100)
            launched.stderr.close()
        elif kind == "jvm":
            wait_for(lambda: any("SparkSubmit" in line for line in processes_of_the_run(marker).values()), 120,
                     "the JVM did not start")
        elif kind in ("job-early", "group-early"):
            job_process = the_jobs_process_as_it_starts(launched.pid)
            # The moment of the stop in the job's process's start is the case: nothing of the run is waited for.
            time.sleep(ending[2])
        elif kind == "group-at-start":
            wait_for(lambda: any("launcher._job" in line for line in processes_of_the_run(marker).values()), 120,
                     "the job's process did not start")
        elif kind == "failed-then-killed":
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the failure was not reported")
        elif kind == "reader-stalls":
            # Standard error's pipe fills (half of it holds what the job writes in a few milliseconds).
            wait_for(lambda: int.from_bytes(fcntl.ioctl(launched.stderr, termios.FIONREAD, bytes(4)),
                                            sys.byteorder) >= 32 << 10, 120, "standard error's pipe did not fill")
        elif kind is not None and kind != "stderr-closed":
            wait_for(waits.exists, 120, "the job did not reach its wait")
        if kind == "java-frozen" and len(ending) > 1:
            # Once the failure is reported.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the failure was not reported")
        if kind in ("frozen", "frozen-job", "frozen-then-job"):
            os.kill(jvm_of(marker), signal.SIGSTOP)
        if kind == "helpers":
            # The helpers that the job's process started as it started, and the thread that started one later.
            helpers = json.loads((tmp_path / "helpers").read_text())
            blocked = {"thread": set(map(signal.Signals, helpers["thread_blocked"])),
                       **{pid: blocked_signals(pid) for pid in helpers["pids"]}}
            assert not any(stops & set(launcher.STOP_SIGNALS) for stops in blocked.values()), blocked
            # The job's process and the interpreters that it starts ran the site's start-up code, as without the
            # launcher, and say so.
            assert helpers["site"] == {"job": [0, True], "spawned": [0, True]}, helpers["site"]
            (tmp_path / "go").write_text("")
        if kind in ("job-killed", "frozen-job", "job-alone", "job-alone-released", "job-waiting", "job-held"):
            os.kill(job_process_of(marker), ending[1])
        elif kind == "supervisor":
            os.kill(parent_of(job_process_of(marker)), ending[1])
        elif kind == "job-early":
            os.kill(job_process, ending[1])
        elif kind == "failed-then-killed":
            os.kill(job_process_of(marker), signal.SIGKILL)
        elif kind == "supervisor-killed":
            launched.kill()
        elif kind == "parent-gone-as-it-ends":
            # The supervisor, held, reads nothing while the job fails and its process begins its end, and then hears of
            # spark-submit's end before it reads the job's word: the order in which the job's process answers that it
            # ends. (spark-submit's JVM is the supervisor's parent and in its process group: no other group is
            # orphaned, so nothing sends the group SIGHUP.)
            supervisor = parent_of(job_process_of(marker))
            os.kill(supervisor, signal.SIGSTOP)
            (tmp_path / "go").write_text("")
            wait_for((tmp_path / "lingering").exists, 120, "the job's process did not begin its end")
            launched.kill()
            wait_for(lambda: parent_of(supervisor) != launched.pid, 120, "spark-submit did not end")
            os.kill(supervisor, signal.SIGCONT)
        if kind == "jvm-killed":
            os.kill(jvm_of(marker), signal.SIGKILL)
        elif kind == "jvm-terminated":
            os.kill(jvm_of(marker), signal.SIGTERM)
        elif kind in ("group", "group-at-start", "group-waiting", "group-early", "group-held"):
            os.killpg(launched.pid, ending[1])
        if kind in ("group-waiting", "job-waiting"):
            (tmp_path / "go").write_text("")
        elif kind in ("jvm", "marker", "frozen", "frozen-then-job", "parent-gone") or (kind == "reader-stalls" and len(ending) > 1) or (kind == "java-frozen" and len(ending) > 1):
            launched.send_signal(ending[1])
        # From the signal, or from the failure that the job marked.
        signalled = (time.monotonic() if kind in ("jvm", "marker", "group", "frozen", "jvm-killed", "jvm-terminated",
                                                  "java-frozen", "job-killed", "group-at-start", "frozen-then-job",
                                                  "frozen-job", "failed-then-killed", "job-alone",
                                                  "job-alone-released", "group-waiting", "job-waiting",
                                                  "job-early", "group-early", "job-held", "group-held",
                                                  "supervisor")
                     or len(ending or ()) > 1
                     else None)
        if kind in ("frozen", "frozen-job") and len(ending) > 2:
            # The stop is reported while the JVM does not answer; the second signal then ends the run.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
            launched.send_signal(ending[2])
        if kind in ("job-held", "group-held"):
            # While the start-up code holds the job's process, which it never lets go.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
        if kind in ("job-alone", "job-alone-released"):
            # While the job's cleanup holds its process: only the handler's word can have said the stop.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
            if kind == "job-alone-released":
                (tmp_path / "released").write_text("")
        if kind == "frozen-then-job":
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
            # More than the second within which a signal to the whole group reaches each process of the run, after the
            # first came to the job's process (whenever its handler ran): again until the run ends (the bound ends it
            # if nothing else does).
            job_process = job_process_of(marker)
            while launched.poll() is None:
                time.sleep(1.5)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(job_process, ending[2])
        assert launched.wait(timeout=240) == exit_code
        if kind == "supervisor-killed":
            # Killed alone: the job's process and its JVM end within seconds.
            signalled = time.monotonic()
            wait_for_the_runs_end(marker)
        if signalled is not None:
            seconds = time.monotonic() - signalled
            record_property("seconds from the signal to the exit", round(seconds, 1))
            # The bound of a stop, and of the run's end after a failure.
            assert seconds <= float(environment.get(launcher.STOP_SECONDS_VARIABLE, launcher.STOP_SECONDS)), seconds
        # Nothing of the run is left: its JVM, the JVM's Python workers, the job's children.
        wait_for_the_runs_end(marker)
    finally:
        launched.kill()
        if launched.stderr is not None:
            launched.stderr.close()
        for pid in processes_of_the_run(marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
    # (A status file that could not be opened holds nothing.)
    records = [json.loads(line) for line in status_file.read_text().splitlines()] if status_file.exists() else []
    # The file ends with the run's last status, whatever the job or the launcher wrote before it.
    assert [record.get("status") for record in records if "status" in record] in (
        statuses if isinstance(statuses, tuple) else (statuses,)), records
    assert not statuses or "status" in records[-1], records
    if isinstance(reason, re.Pattern):
        assert reason.search(records[-1]["additional_info"]["exception"]), records
    elif reason is not None:
        assert records[-1]["additional_info"]["exception"] == reason
    log = (tmp_path / "job.log").read_text() if (tmp_path / "job.log").exists() else ""
    texts = [log, status_file.read_text() if status_file.exists() else ""]
    if kind not in ("reader-gone", "reader-stalls", "stderr-closed"):
        texts.append((tmp_path / "stderr.txt").read_text(errors="replace"))
    if not log_file:
        log = texts[-1]
    said = log + texts[-1] if log_file else log
    if kind in ("jvm", "marker", "group", "frozen", "frozen-job", "frozen-then-job", "job-alone",
                "job-alone-released", "group-waiting", "job-waiting", "job-early", "group-early", "job-held",
                "group-held", "supervisor") and job not in ("AsyncJob", "GracefulJob") and "/dev/full" not in options:
        assert f"The job {job if '.' in job else f'ending_jobs.{job}'} was stopped by {ending[1].name}" in log
    if signalled is not None:
        for noise in STOP_NOISE:
            assert noise not in log, log[-3000:]
    expected = (logged,) if isinstance(logged, str) else logged or ()
    for line in expected:
        assert line in said, said[-3000:]
        # Said once.
        assert said.count(line) == 1, said[-3000:]
    # A bound kept, a second signal, a run's end that failed: only where the case says so.
    for sign in ("outlast its bound", "came while the run stopped", "The run's end could not", "The run's end failed"):
        assert sign not in said or any(sign in line for line in expected), said[-3000:]
    if log_file and kind not in ("reader-gone", "reader-stalls", "stderr-closed"):
        # The launcher's records, tracebacks of where a stop found the job among them, are in the log; none of its
        # tracebacks reaches the run's standard error.
        assert "_Stopped" not in texts[-1], texts[-1][-3000:]
    if kind in ("job-early", "group-early", "job-held", "group-held"):
        # Neither the signal's default nor Python's own handler had it: no traceback (a KeyboardInterrupt's) at all.
        assert "Traceback" not in texts[-1], texts[-1][-3000:]
    if kind in ("job-waiting", "group-waiting") and not log_file:
        # A stop before the job's run_job began: no traceback of the launcher's, PySpark's or Python's on the run's
        # standard error, where the log goes.
        assert "Traceback" not in texts[-1] and "/launcher/" not in texts[-1], texts[-1][-3000:]
    if any("before the job started" in line for line in expected):
        # Nothing of the job's ran: no traceback, which would hold only the launcher's frames.
        assert "Traceback" not in said and "/launcher/" not in said, said[-3000:]
    if kind == "jvm":
        # A JVM whose start was cut short is ended before it fails to write its port into a folder that PySpark has
        # removed, and says so at length.
        assert "NoSuchFileException" not in texts[-1]
    if kind == "marker" and job == "WaitingJob":
        # The line that the job left without its end reached standard error, redacted, and no record of the
        # launcher's or the JVM's ran on into it.
        assert "\npending postgresql://monitor:***@db.example/credit ***\n" in texts[-1], texts[-1][-3000:]
    if job == "OpenFileJob":
        # What the job left open is written as Python writes it at its end.
        assert (tmp_path / "kept.txt").read_text() == "kept\n"
    if job == "CleanupJob" and "steps" not in arguments:
        # Raised once, the stop let the job's cleanup run to its end.
        assert (tmp_path / "cleanup.txt").read_text().splitlines() == [f"step {step}" for step in range(20)]
    if job == "LongLineJob":
        # Copied in parts, neither of which holds a piece of the secret.
        long_lines = [line for line in texts[-1].splitlines() if len(line) > 10_000]
        assert len(long_lines) == 2 and long_lines[-1].endswith(" end")
        pieces = [word for line in long_lines for word in line.split(" ")
                  if word and word != PROPERTY_SECRET and word in PROPERTY_SECRET]
        assert not pieces and long_lines[0].rstrip().endswith("***"), pieces
    if job == "HugeErrorJob":
        # The whole text in the log, once.
        assert log.count("x" * 100_000_000) == 1
    if job == "LateJob":
        for late in ("late postgresql://monitor:***@db.example/credit ***",
                     "late raw postgresql://monitor:***@db.example/credit ***"):
            assert late in texts[-1]
    if kind == "stderr-closed":
        assert "postgresql://monitor:***@db.example/credit ***" in log
    for text in texts:
        assert SECRET not in text and PROPERTY_SECRET not in text
