"""The run's output: every line that a target (standard output and error, the log, the status file) did not get is
counted and said once in another; a slow reader is not a stalled one; a named pipe without a reader holds nothing."""
import argparse
import contextlib
import functools
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest
from launcher_runs import (
    ENDS_WITHIN,
    LAUNCHER,
    RUN_MARKER,
    SHORT_STOP,
    STOPPED_BY,
    as_a_scheduler_starts,
    job_process_of,
    processes_of_the_run,
    statuses_in,
    wait_for,
    wait_for_the_runs_end,
)
from zorvane_veq_utils.joblib import launcher

# The run's output: every line that a target (standard output and error, the log, the status file) did not get is
# counted and said once in another, in every ending; a slow reader is not a stalled one; a named pipe without a reader
# holds nothing.
DROPPED = re.compile(r"(\d+) lines? to the run's (standard output|standard error|log|status file) (?:were|was) "
                     r"dropped: (.+)")


def dropped_in(text, what):
    counts = [(int(count), reason) for count, target, reason in DROPPED.findall(text) if target == what]
    assert len(counts) <= 1, text[-3000:]
    return counts[0] if counts else (0, None)


def start_a_run(tmp_path, job, arguments, *files, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                environment=None):
    """Starts the launcher on the job of ending_jobs, marked as the run's, as a scheduler does; returns the process and
    the run's marker."""
    marker = uuid.uuid4().hex
    (tmp_path / "arguments.json").write_text(json.dumps(dict(arguments, marker=str(tmp_path / "waiting"))))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    launched = subprocess.Popen(
        [*LAUNCHER, "--job", f"ending_jobs.{job}", "--arguments", "arguments.json", "--connection", "connection.json",
         *files, "--cores", "1"], cwd=tmp_path, stdout=stdout, stderr=stderr, start_new_session=True,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable,
                 PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(__file__), os.environ.get("PYTHONPATH")])),
                 **(environment or {}), **{RUN_MARKER: marker}),
        preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=False))
    return launched, marker


def end_the_run(launched, marker):
    """After a test: nothing of the run is left."""
    launched.kill()
    for pid in processes_of_the_run(marker):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("target, dumped", [("group", True), ("launcher", False), ("job's process", False)])
def test_sigquit_to_the_group_puts_the_jvms_thread_dump_on_standard_output(tmp_path, target, dumped):
    """The JVM takes a SIGQUIT that reaches it for a thread dump, which it writes on its standard output, the run's; a
    SIGQUIT to the launcher or to the job's process alone does not reach it. Either way the run stops."""
    with (tmp_path / "stdout.txt").open("wb") as stdout, (tmp_path / "stderr.txt").open("wb") as stderr:
        launched, marker = start_a_run(tmp_path, "WaitingJob", {"where": "python", "text": "waits\n"},
                                       "--status-file", "status.jsonl", "--log-file", "job.log", stdout=stdout,
                                       stderr=stderr)
    try:
        wait_for((tmp_path / "waiting").exists, 120, "the job did not reach its wait")
        if target == "group":
            os.killpg(launched.pid, signal.SIGQUIT)
        else:
            os.kill(launched.pid if target == "launcher" else job_process_of(marker), signal.SIGQUIT)
        assert launched.wait(timeout=120) == 128 + signal.SIGQUIT
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert statuses_in(tmp_path / "status.jsonl") == ["STARTED", "FAILED"]
    output = (tmp_path / "stdout.txt").read_text(errors="replace")
    assert ("Full thread dump" in output) == dumped, output[:2000]
    assert "Full thread dump" not in (tmp_path / "stderr.txt").read_text(errors="replace")


@pytest.mark.parametrize("which", ["log", "status file"])
def test_a_named_pipe_without_a_reader_holds_no_stop(tmp_path, which):
    """A --log-file or --status-file that is a named pipe that nobody reads (a log collector not started yet, or one
    that died) is said on standard error, and its lines wait as for a stalled reader: a SIGTERM ends the run as a stop
    does, said in the other file, and what the pipe did not get is counted."""
    os.mkfifo(tmp_path / "pipe")
    files = {"log": ["--status-file", "status.jsonl", "--log-file", "pipe"],
             "status file": ["--status-file", "pipe", "--log-file", "job.log"]}[which]
    launched, marker = start_a_run(tmp_path, "WaitingJob", {"where": "python", "text": "pending"}, *files,
                                   stderr=subprocess.PIPE)
    try:
        wait_for((tmp_path / "waiting").exists, 120, "the job did not reach its wait")
        launched.send_signal(signal.SIGTERM)
        stderr = launched.communicate(timeout=120)[1].decode(errors="replace")
        assert launched.returncode == 143, stderr[-3000:]
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert stderr.count(f"the {which} pipe cannot be opened yet ([Errno 6] No such device or address)") == 1, stderr
    if which == "log":
        assert statuses_in(tmp_path / "status.jsonl") == ["STARTED", "FAILED"]
        assert json.loads((tmp_path / "status.jsonl").read_text().splitlines()[-1])["additional_info"] == {
            "exception": STOPPED_BY[signal.SIGTERM]}
        said = stderr
    else:
        said = (tmp_path / "job.log").read_text()
        assert "The job ending_jobs.WaitingJob was stopped by SIGTERM" in said
    # Its records, the stop's among them (for the status file: STARTED and FAILED), dropped as its reader took none.
    count, reason = dropped_in(said, which)
    assert reason == "it did not take them for 2 s", said[-3000:]
    assert count == 2 if which == "status file" else count >= 2, said[-3000:]


@pytest.mark.parametrize("ending, arguments, environment, exit_code, statuses", [
    pytest.param("stop", {}, {}, 143, ["STARTED", "FAILED"], id="stop"),
    pytest.param("finish", {"seconds": 3}, {}, 0, ["STARTED", "FINISHED"], id="finish"),
    # The job waits on after the stop: the bound kills the run.
    pytest.param("bound", {"hang": True}, SHORT_STOP, 143, ["STARTED", "FAILED"], id="bound"),
])
def test_every_line_that_a_stalled_reader_did_not_take_is_counted(tmp_path, ending, arguments, environment, exit_code,
                                                                  statuses):
    """A reader of standard output that takes nothing while the job floods it (it reads only once the run has ended):
    what it gets and what the log counts are all that the job wrote, whether the job finishes, is stopped, or is ended
    by the bound; what was still queued at the run's end is in the count."""
    counted = tmp_path / "counted"
    launched, marker = start_a_run(tmp_path, "CountedFloodJob", dict(arguments, counted=str(counted)),
                                   "--status-file", "status.jsonl", "--log-file", "job.log", stdout=subprocess.PIPE,
                                   environment=environment)
    try:
        # Once the job has written more than the pipe holds.
        wait_for((tmp_path / "waiting").exists, 120, "the job did not reach its wait")
        if ending != "finish":
            launched.send_signal(signal.SIGTERM)
        assert launched.wait(timeout=120) == exit_code
        received = launched.stdout.read()
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert statuses_in(tmp_path / "status.jsonl") == statuses
    log = (tmp_path / "job.log").read_text()
    assert ("outlast its bound" in log) == (ending == "bound"), log[-3000:]
    dropped, reason = dropped_in(log, "standard output")
    # Whole lines of the job's and nothing else: a line cut short by the pipe's end is one of those counted.
    lines = received.split(b"\n")[:-1]
    assert lines == [b"%d %s" % (number, b"f" * 1000) for number in range(len(lines))]
    assert dropped > 0 and len(lines) + dropped == int(counted.read_text()), (len(lines), dropped, counted.read_text())
    assert reason == "it did not take them for 2 s"


def test_a_slow_reader_of_a_burst_loses_nothing(tmp_path):
    """A reader that takes 8 KB every 50 ms (far more often than every 2 s) gets every line of two bursts of 750 KB
    that the job writes 3 s apart, more than it takes in 3 s: it is slow, not stalled. (The job finishes once the
    reader has taken all.)"""
    bursts, lines = 2, 3000
    taken = tmp_path / "taken"
    launched, marker = start_a_run(tmp_path, "BurstJob", {"bursts": bursts, "lines": lines, "pause": 3,
                                                          "taken": str(taken)},
                                   "--status-file", "status.jsonl", "--log-file", "job.log", stdout=subprocess.PIPE)
    received = bytearray()
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            chunk = os.read(launched.stdout.fileno(), 8 << 10)
            if not chunk:
                break
            received += chunk
            if received.count(b"\n") >= bursts * lines:
                taken.touch()
            time.sleep(0.05)
        assert launched.wait(timeout=120) == 0
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert received.decode().splitlines() == [f"{burst} {number} {'b' * 240}" for burst in range(bursts)
                                              for number in range(lines)]
    assert dropped_in((tmp_path / "job.log").read_text(), "standard output") == (0, None)
    assert statuses_in(tmp_path / "status.jsonl") == ["STARTED", "FINISHED"]


def take_to_the_end(descriptor, received):
    for chunk in iter(functools.partial(os.read, descriptor, 1 << 16), b""):
        received += chunk


@pytest.mark.parametrize("what", ["log", "status file"])
@pytest.mark.parametrize("reader", ["comes late", "never reads", "never comes"])
def test_a_named_pipe_gets_each_line_or_its_count(tmp_path, capfd, what, reader):
    """The supervisor's output to a named pipe, as a --log-file or a --status-file: a reader that opens it after the
    run's first lines gets them and those that follow; whatever the reader, what it gets and what is counted on
    standard error are all the lines written, each whole."""
    from zorvane_veq_utils.joblib.launcher._supervisor_output import Output

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    options = argparse.Namespace(log_file=str(pipe) if what == "log" else None,
                                 status_file=str(pipe) if what == "status file" else None)
    output = Output(options, lambda text: text, lambda message: f"record {message}")
    # (In a thread: an open that waits for a reader would hold the test, not fail it.)
    opening = threading.Thread(target=output.open, daemon=True)
    opening.start()
    opening.join(60)
    assert not opening.is_alive(), "the open waits for a reader"
    write = output.log_text if what == "log" else lambda text: output.status_text(text + "\n")
    # More than the pipe holds.
    sent = [f"line {number} {'x' * 100}" for number in range(2000)]
    for line in sent[:1000]:
        write(line)
    received, reading = bytearray(), None
    if reader != "never comes":
        reading = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(reading, True)
    if reader == "comes late":
        # Once the supervisor has opened the pipe (before, a read finds no writer: the end).
        assert select.select([reading], [], [], 60)[0]
        taking = threading.Thread(target=take_to_the_end, args=(reading, received))
        taking.start()
    for line in sent[1000:]:
        write(line)
    if reader == "comes late":
        # Before the close, whose bound would cut short a reader that the machine's load delays.
        wait_for(lambda: received.count(b"\n") == len(sent), ENDS_WITHIN, "the reader did not get every line")
    output.close(time.monotonic() + 0.5)
    if reader == "comes late":
        taking.join(timeout=60)
    elif reading is not None:
        take_to_the_end(reading, received)
    if reading is not None:
        os.close(reading)
    said = capfd.readouterr().err
    assert said.count(f"the {what} {pipe} cannot be opened yet ([Errno 6] No such device or address)") == 1, said
    dropped, _ = dropped_in(said, what)
    got = received.decode().split("\n")
    # A line that the pipe took in part at the run's end is one of those counted.
    whole = got[:-1]
    assert whole == sent[:len(whole)] and len(whole) + dropped == len(sent), (len(whole), dropped)
    if reader == "comes late":
        assert dropped == 0


@pytest.mark.parametrize("ending, to, log_file, exit_code, statuses", [
    pytest.param("finish", 1, True, 0, ["STARTED", "FINISHED"], id="log-file"),
    pytest.param("finish", 1, False, 0, ["STARTED", "FINISHED"], id="no-log-file"),
    # Standard error is the log: its own count is said there, after what it took.
    pytest.param("finish", 2, False, 0, ["STARTED", "FINISHED"], id="standard-error-no-log-file"),
    # The run's end is bound from the death of the job's process.
    pytest.param("job-killed", 1, True, 1, ["STARTED", "FAILED"], id="job-process-killed"),
])
def test_a_slow_reader_at_the_runs_end_gets_its_lines_or_their_count(tmp_path, record_property, ending, to, log_file,
                                                                       exit_code, statuses):
    """A reader that keeps taking (4 KB every 50 ms), far slower than the 10 MB that the job writes at once: it is
    written until shortly before the run's bound, and what it did not get by then is counted and said, in the log,
    or on standard error without a log file (standard error's own count too); the run ends within the bound."""
    lines = 10_000
    with (tmp_path / "stderr.txt").open("wb") as stderr:
        launched, marker = start_a_run(
            tmp_path, "QueuedLinesJob", {"lines": lines, "to": to, "wait": ending == "job-killed"},
            "--status-file", "status.jsonl", *(["--log-file", "job.log"] if log_file else []),
            stdout=subprocess.PIPE if to == 1 else subprocess.DEVNULL, stderr=subprocess.PIPE if to == 2 else stderr,
            environment=SHORT_STOP)
    slow = launched.stdout if to == 1 else launched.stderr
    received = bytearray()

    def take():
        while chunk := os.read(slow.fileno(), 4 << 10):
            received.extend(chunk)
            if launched.poll() is None:
                time.sleep(0.05)

    taking = threading.Thread(target=take, daemon=True)
    taking.start()
    try:
        if ending == "job-killed":
            wait_for((tmp_path / "waiting").exists, 120, "the job did not write its lines")
            os.kill(job_process_of(marker), signal.SIGKILL)
            killed = time.monotonic()
        assert launched.wait(timeout=120) == exit_code
        if ending == "job-killed":
            seconds = time.monotonic() - killed
            record_property("seconds from the kill to the exit", round(seconds, 1))
            assert seconds <= float(SHORT_STOP[launcher.STOP_SECONDS_VARIABLE]), seconds
        taking.join(60)
        assert not taking.is_alive()
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
        slow.close()
    assert statuses_in(tmp_path / "status.jsonl") == statuses
    said = (tmp_path / "job.log").read_text() if log_file else received.decode(errors="replace") if to == 2 else (
        tmp_path / "stderr.txt").read_text()
    dropped, reason = dropped_in(said, "standard output" if to == 1 else "standard error")
    expected = [b"%d %s" % (number, b"q" * 1000) for number in range(lines)]
    if to == 1:
        # Whole lines of the job's, in order; a line that the reader took in part is among those counted.
        got = received.split(b"\n")[:-1]
        assert got == expected[:len(got)] and len(got) + dropped == lines, (len(got), dropped)
    else:
        # Among the JVM's lines and the launcher's records, which the count holds too.
        got = [line for line in received.split(b"\n") if re.fullmatch(rb"\d+ q{1000}", line)]
        assert got == expected[:len(got)] and len(got) + dropped >= lines, (len(got), dropped)
    assert reason in (None, "the run ended before it took them", "it did not take them for 2 s"), said[-3000:]


def test_a_status_file_whose_reader_comes_late_gets_the_runs_last_status(tmp_path, capfd):
    """A named pipe as the status file, whose reader comes once the first status has waited for it more than 2 s: what
    waits gives way to the status that comes, so that the reader gets the run's last status, and the one dropped is
    counted in the singular."""
    from zorvane_veq_utils.joblib.launcher._supervisor_output import _WRITE_SECONDS, Output

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    output = Output(argparse.Namespace(log_file=None, status_file=str(pipe)), lambda text: text,
                    lambda message: f"record {message}")
    output.open()
    output.status_text('{"status": "STARTED"}\n')
    # The status has waited longer than a stalled reader is given, on the writer's own clock.
    waited_from = time.monotonic()
    while time.monotonic() - waited_from <= _WRITE_SECONDS:
        time.sleep(0.1)
    output.status_text('{"status": "FINISHED"}\n')
    reading = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        os.set_blocking(reading, True)
        # Once the writer has opened the pipe (before, a read finds no writer: the end).
        assert select.select([reading], [], [], 60)[0]
        received = bytearray(os.read(reading, 1 << 16))
        output.close(time.monotonic() + 10)
        take_to_the_end(reading, received)
    finally:
        os.close(reading)
    assert received == b'{"status": "FINISHED"}\n'
    said = capfd.readouterr().err
    assert "record 1 line to the run's status file was dropped: it did not take it for 2 s\n" in said, said
