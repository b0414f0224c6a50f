"""More rows of the launcher's endings table (launcher_runs.how_a_run_ends, which runs each and checks its end):
stops that start-up code left blocked or ignored, stops that the job blocks or the JVM's start holds, spark-submit's end
as the job's process ends, statuses that could not be kept, and the command's start (joined flags, files that cannot be
opened, a Python without ctypes). Each row may add checks of its own on what the run left in its folder."""
import os
import re
import signal

import launcher_runs
import pytest
from launcher_runs import (
    JOINED_FLAGS,
    KILLED_BEFORE_THE_JOB,
    SHORT_STOP,
    STOP_AT_IMPORT_SITE,
    STOPPED_BY,
    UNDER_SPARK_SUBMIT,
    WAIT_AT_START_SITE,
)

HERE = os.path.dirname(os.path.abspath(__file__))
# Start-up code of the job's process that blocks the stop signals in its main thread and leaves them blocked.
BLOCKS_THE_STOPS = {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{HERE}", "ORVANTA_TEST_START_SIGNALS": "block"}
# A Python where `import ctypes` fails.
NO_CTYPES_SITE = os.path.join(HERE, "no_ctypes_site")
SPARK_SUBMIT_GONE = "The run was stopped as its parent spark-submit has gone"


def no_traceback(tmp_path):
    """Nothing of Python's or the launcher's traceback reached the run's standard error."""
    stderr = (tmp_path / "stderr.txt").read_text(errors="replace")
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr[-3000:]


@pytest.mark.parametrize("job, arguments, options, environment, ending, exit_code, statuses, reason, logged, after", [
    # Start-up code left the stop signals blocked in the job's process: once it has returned, a stop to the job's
    # process, to the supervisor or to the group is the run's, and the job's process unwinds it (no bound is reached).
    *(pytest.param("WaitingJob", {"where": "python"}, [], BLOCKS_THE_STOPS, (to, number), 128 + number,
                   ["STARTED", "FAILED"], STOPPED_BY[number], None, None,
                   id=f"{number.name.lower()}-to-the-{name}-after-start-up-code-left-the-stops-blocked")
      for to, name, number in (("job-alone", "jobs-process", signal.SIGTERM),
                               ("job-alone", "jobs-process", signal.SIGHUP),
                               ("marker", "supervisor", signal.SIGINT),
                               ("group", "group", signal.SIGQUIT))),
    # Start-up code that ignores the stop signals and blocks them, and holds the job's process: a stop to the job's
    # process alone waits there blocked (the kernel keeps a blocked signal, ignored or not), which the launcher sees and
    # takes at once, as any stop before the job's process is ready.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{HERE}", "ORVANTA_TEST_WAIT_AT": "start",
                  "ORVANTA_TEST_START_SIGNALS": "ignore block"}, ("job-held", signal.SIGTERM), 143, ["FAILED"],
                 STOPPED_BY[signal.SIGTERM], KILLED_BEFORE_THE_JOB.format("SIGTERM"), None,
                 id="sigterm-to-the-jobs-process-held-by-start-up-code-that-ignores-and-blocks-the-stops"),
    # A job that blocks the stop signals in its main thread: the stop is said at once, and, as the job cannot take it,
    # the run is killed at the bound.
    pytest.param("corner_jobs.MaskingJob", {}, [], SHORT_STOP, ("job-alone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed", None,
                 id="sigterm-to-the-jobs-process-that-blocks-the-stops-in-its-main-thread"),
    # A stop while the job's process starts the session's JVM, whose start a stop does not cut short, and which does not
    # return: said at once, the run killed at the bound.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {**SHORT_STOP, "PYTHONPATH": f"{WAIT_AT_START_SITE}:{HERE}", "ORVANTA_TEST_WAIT_AT": "jvm"},
                 ("job-held", signal.SIGTERM), 143, ["FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed", None,
                 id="sigterm-to-the-jobs-process-while-the-start-of-its-jvm-holds-it"),
    # The same during a native call: its C-level handler tells the stop at once, the call holds it to the bound.
    pytest.param("NativeJob", {}, [], {**SHORT_STOP, **BLOCKS_THE_STOPS}, ("job-alone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed", None,
                 id="sigterm-to-the-jobs-process-in-native-call-after-start-up-code-left-the-stops-blocked"),
    # spark-submit ends once the job has reported its failure and its process has begun its end, and the supervisor
    # hears of that end before it reads the job's word: the run's reason is spark-submit's end all the same, after the
    # job's own report. (Held so, the order is the same however loaded the machine is: each repetition checks it.)
    *(pytest.param("corner_jobs.FailingAsItEndsJob", {}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone-as-it-ends",),
                   -signal.SIGKILL, ["STARTED", "FAILED", "FAILED"], SPARK_SUBMIT_GONE,
                   "The job corner_jobs.FailingAsItEndsJob was stopped by SIGTERM: its parent spark-submit has gone",
                   None, id=f"spark-submit-gone-as-the-jobs-process-ends-{repetition}")
      for repetition in range(2)),
    # Statuses that could not all be written end the run in a failure, however the job ended: said on standard error
    # with how many were lost and where.
    pytest.param("OpenFileJob", {}, ["--cores", "1", "--status-file", "/dev/full"], {}, None, 1, [], None,
                 ("the status file /dev/full cannot be written ([Errno 28] No space left on device); the run goes on",
                  "zorvane_veq_utils.launcher: 2 lines to the status file /dev/full were lost: it refused them; the run "
                  "exits with 1"), None, id="status-file-refuses-writes-job-finishes"),
    pytest.param("ExitingJob", {"code": 3}, ["--cores", "1", "--status-file", "/dev/full"], {}, None, 1, [], None,
                 "zorvane_veq_utils.launcher: 2 lines to the status file /dev/full were lost: it refused them; the run "
                 "exits with 1", None, id="status-file-refuses-writes-job-fails"),
    # `python -sm ...`: the command is seen in joined flags too, so that a SIGINT while the package loads ends it as
    # its default does, with no KeyboardInterrupt traceback of the launcher's files.
    pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", JOINED_FLAGS],
                 {"PYTHONPATH": f"{STOP_AT_IMPORT_SITE}:{HERE}",
                  "ORVANTA_TEST_STOP_AT": "zorvane_veq_utils.joblib.launcher._stop",
                  "ORVANTA_TEST_STOP_SIGNAL": "SIGINT"}, None, -signal.SIGINT, [], None, None, no_traceback,
                 id="sigint-as-the-package-loads-under-joined-flags"),
    # The same command runs a job as `-m` does.
    pytest.param("ExitingJob", {"code": 3}, ["--cores", "1", JOINED_FLAGS], {}, None, 1, ["STARTED", "FAILED"],
                 "The job exited (code 3) before it finished", None, None, id="joined-flags-run-the-job"),
    # Both files in a missing folder: standard error names each, with its cause.
    pytest.param("WaitingJob", {"where": "python"},
                 ["--cores", "1", "--status-file", "missing/status.jsonl", "--log-file", "missing/job.log"], {}, None,
                 1, [], None,
                 ("The job ending_jobs.WaitingJob could not start: FileNotFoundError: [Errno 2] No such file or "
                  "directory: 'missing/status.jsonl'",
                  "zorvane_veq_utils.launcher: the log missing/job.log cannot be opened ([Errno 2] No such file or "
                  "directory): the job does not start"), None, id="status-file-and-log-in-a-missing-folder"),
    # A Python without ctypes: the run does not start, and says why and what to do, in the status file and the log.
    pytest.param("WaitingJob", {"where": "python"}, [], {"PYTHONPATH": f"{NO_CTYPES_SITE}:{HERE}"}, None, 1,
                 ["FAILED"], re.compile(r"^RuntimeError: this Python cannot load ctypes \((?:ModuleNotFound|Import)Error: .*\), through "
                                        r"which the launcher ties every process of the run to itself .* the job was "
                                        r"not started\. Run the launcher with a Python whose `import ctypes` works"),
                 "The job ending_jobs.WaitingJob could not start: RuntimeError: this Python cannot load ctypes", None,
                 id="python-without-ctypes"),
])
def test_how_a_run_ends_in_its_last_corners(tmp_path, record_property, job, arguments, options, environment, ending,
                                            exit_code, statuses, reason, logged, after):
    launcher_runs.how_a_run_ends(tmp_path, record_property, job, arguments, options, environment, ending,
                                 exit_code, statuses, reason, logged)
    if after is not None:
        after(tmp_path)
