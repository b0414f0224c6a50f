"""The launcher's supervising process. It runs no job code and imports no PySpark, NumPy or pandas: it starts the job's
process (the same interpreter, in the same process group), is the only writer of the status file, the log and the
run's standard output and error (whole lines, redacted), keeps the bounds of a stop and of the run's end, and, as a
child subreaper, ends every process of the run that outlives the job's process."""
import contextlib
import json
import math
import os
import select
import signal
import sys
import threading
import time

from orvanta.common.utils.tracewriter import redact_credentials

from zorvane_veq_utils.joblib.jobs.talv_spark_job import StatusLines
from zorvane_veq_utils.joblib.launcher._channel import CHANNEL_VARIABLE, Lines, write_all
from zorvane_veq_utils.joblib.launcher._errors import _text_without_calls
from zorvane_veq_utils.joblib.launcher._options import parser, read_connection
from zorvane_veq_utils.joblib.launcher._outcome import failed, launcher_record
from zorvane_veq_utils.joblib.launcher._processes import _children, _subreaper, _usable
from zorvane_veq_utils.joblib.launcher._session import host_variables, job_command, loading_main
from zorvane_veq_utils.joblib.launcher._stop import (
    HELD_BY_THE_JOB,
    STOP_SIGNALS,
    WHILE_IT_ENDS,
    _signal_name,
    _stop_seconds,
)

# The job's process says who holds a stop signal within this, else the run counts as stopped; until the run has taken
# a stop, it is delivered again this often (an import or a fork may have swallowed it).
_ANSWER_SECONDS, _AGAIN_SECONDS = 1.0, 0.2
# The run is killed this long before its bound: what killing it and copying its last output take.
_END_NOW_SECONDS = 1.0
# After a stop, how long the job's process has from its main's return (its exit functions, its open files flushed).
_EXIT_FUNCTIONS_SECONDS = 3.0
# The processes of the run left after the job's process get SIGTERM, then SIGKILL this much later.
_GRACE_SECONDS = 2.0
# What is written to a pipe or terminal that stays full this long (a reader that does not read) is dropped.
_WRITE_SECONDS = 2.0
# A line of the job's output longer than this is copied in parts.
_LONGEST_LINE = 64 << 20


class _Supervisor:
    def __init__(self, options, argv):
        self.options, self.argv, self.lines, self.phase = options, argv, StatusLines(), "starting"
        # `launchers`: whether the last status is the launcher's own "FAILED", which a better reason may replace;
        # `signalled`: whether a stop signal came to this process.
        self.launchers = self.signalled = False
        self.last_status = self.stopped = self.late = self.code = self.unseen = self.pid = self.ended = None
        self.asked, self.again, self.deadline, self.why = {}, None, None, None
        self.unwritable, self.readers, self.previous, self.others = set(), {}, {}, set()
        self.status_fd = self.status_error = self.log_fd = self.wake = self.ask = None

    # Writing: whole lines, at once.

    def _write(self, descriptor, data, what=None):
        if descriptor is None or not self.outputs.get(descriptor, True):
            return
        try:
            write_all(descriptor, data, _WRITE_SECONDS)
        except OSError as error:
            if what is not None:
                self._cannot_write(what, error)

    def _cannot_write(self, what, error):
        """Says once on standard error that the log or the status file refuses writes; the run goes on."""
        if what in self.unwritable:
            return
        self.unwritable.add(what)
        path = self.options.log_file if what == "log" else self.options.status_file
        line = f"zorvane_veq_utils.launcher: the {what} {path} cannot be written ({error}); the run goes on\n"
        self._write(2, redact_credentials(line).encode("utf-8", "replace"))
        if what != "log" and self.log_fd is not None:
            self.log(f"The {what} {path} cannot be written: {error}")

    def record(self, text):
        """A log record (the job's, formatted and redacted already), to the log file or to standard error."""
        data = (text + "\n").encode("utf-8", "replace")
        if self.log_fd is None:
            self._write(2, data)
        else:
            self._write(self.log_fd, data, "log")

    def log(self, message):
        self.record(launcher_record(message))

    def status(self, *entries, launchers=False):
        text = self.lines.lines(*entries)
        if any("status" in entry for entry in entries):
            self.last_status = [entry for entry in entries if "status" in entry][-1]["status"]
            self.launchers = launchers
        if self.status_error is not None:
            self._cannot_write("status file", self.status_error)
        self._write(self.status_fd, text.encode("utf-8", "replace"), "status file")

    # The run's start.

    def _open(self):
        self.outputs = {descriptor: _usable(descriptor) for descriptor in (0, 1, 2)}
        if self.options.status_file:
            try:
                self.status_fd = os.open(self.options.status_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
            except OSError as error:
                self.status_error = error
        if self.options.log_file:
            self.log_fd = os.open(self.options.log_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        self.seconds = _stop_seconds()

    def _take_signals(self):
        """Every stop signal and SIGCHLD wakes the loop through a pipe; one that the launcher was started ignoring stays
        ignored (the job's process inherits that too). Only the main thread can take them (a host's main())."""
        if threading.current_thread() is not threading.main_thread():
            return
        self.wake, awake = os.pipe()
        for descriptor in (self.wake, awake):
            os.set_blocking(descriptor, False)
        self.previous[None] = signal.set_wakeup_fd(awake, warn_on_full_buffer=False)
        for number in (*STOP_SIGNALS, signal.SIGCHLD):
            self.previous[number] = signal.getsignal(number)
            if self.previous[number] != signal.SIG_IGN or number == signal.SIGCHLD:
                signal.signal(number, lambda number, frame: None)

    def _give_signals_back(self):
        for number, previous in self.previous.items():
            if number is None:
                os.close(signal.set_wakeup_fd(previous))
            elif previous is not None:
                signal.signal(number, previous)

    def _spawn(self):
        out, err, channel, asked = os.pipe(), os.pipe(), os.pipe(), os.pipe()
        for descriptor in (channel[1], asked[0]):
            os.set_inheritable(descriptor, True)
        environment = dict(os.environ, **{CHANNEL_VARIABLE: f"{channel[1]},{asked[0]},{os.getpid()}"},
                           **host_variables())
        try:
            self.pid = os.posix_spawn(sys.executable, [*job_command(), *self.argv],
                                      environment, setsigmask=(), file_actions=[(os.POSIX_SPAWN_DUP2, out[1], 1),
                                                                                (os.POSIX_SPAWN_DUP2, err[1], 2)])
        finally:
            for descriptor in (out[1], err[1], channel[1], asked[0]):
                os.close(descriptor)
        self.ask = asked[1]
        for (descriptor, _), longest, target in ((out, _LONGEST_LINE, 1), (err, _LONGEST_LINE, 2),
                                                 (channel, None, None)):
            os.set_blocking(descriptor, False)
            self.readers[descriptor] = (Lines(descriptor, longest), target)

    # What comes from the job's process.

    def _read(self, descriptor):
        lines, target = self.readers[descriptor]
        for line in lines.read():
            if target is None:
                try:
                    message = json.loads(line)
                except ValueError:
                    # Not the job's process's (a child that it forked wrote there): copied as a line of its own.
                    message = {"kind": "log", "text": redact_credentials(line.decode("utf-8", "replace")).rstrip("\n")}
                self._message(message)
            else:
                self._copy(target, line.decode("utf-8", "replace"))
        if lines.ended:
            del self.readers[descriptor]
            os.close(descriptor)

    def _copy(self, target, text):
        """A line of the run's output, redacted, as a line of its own."""
        text = redact_credentials(text)
        self._write(target, (text if text.endswith("\n") else text + "\n").encode("utf-8", "replace"))

    def _message(self, message):
        kind = message["kind"]
        if kind == "records":
            # After a stop, the job's statuses do not count.
            entries = [entry for entry in message["entries"] if self.stopped is None or "status" not in entry]
            if entries:
                self.status(*entries)
        elif kind == "fail":
            if self.stopped is None and self.last_status not in message["unless"]:
                self.status(message["entry"], launchers=True)
        elif kind == "reason":
            if self.launchers and self.stopped is None:
                self.status(message["trace"], message["entry"], launchers=True)
            elif message["java"]:
                self.status(message["trace"])
        elif kind == "log":
            self.record(message["text"])
        elif kind == "output":
            self._copy(message["target"], message["text"])
        elif kind == "phase":
            self.code, self.again = message["code"], None
            if message["phase"] == "ended":
                self.phase = "ended"
                if self.stopped is None:
                    self._bound(self.seconds, f"The run's end is about to outlast its bound of {self.seconds:g} s",
                                message["since"])
            else:
                self.phase = "returned"
                if self.stopped is not None:
                    # The threads that the job left are not waited for.
                    self.deadline = min(self.deadline or math.inf, time.monotonic() + _EXIT_FUNCTIONS_SECONDS)
                    self.why = None
        elif kind == "holder" and message["number"] in self.asked:
            came = self.asked.pop(message["number"])[1]
            if message["holder"] == WHILE_IT_ENDS:
                self._late(message["number"])
            elif message["holder"] != HELD_BY_THE_JOB:
                self._stop(message["number"], came)
        elif kind == "stopping":
            if self.stopped is None and not self.signalled:
                self.unseen = message["number"]
            self._stop(message["number"], time.monotonic())
            self.again = None

    # Signals, stops and bounds.

    def _bound(self, seconds, why, since=None):
        self.deadline, self.why = (time.monotonic() if since is None else since) + seconds - _END_NOW_SECONDS, why

    def _signal(self, number):
        if number not in STOP_SIGNALS:
            return
        if number == self.unseen:
            # The job's process took a signal to the whole group first: this is the same signal, not a second one.
            self.unseen = None
            return
        self.signalled = True
        if self.stopped is not None or self.late is not None:
            self._end_now(f"{_signal_name(number)} came while the run stopped")
        elif self.phase == "returned":
            self._late(number)
            self._end_now(None)
        elif self.phase == "ended":
            self._late(number)
        else:
            self.asked[number] = (time.monotonic() + _ANSWER_SECONDS, time.monotonic())
            self._ask(number)

    def _ask(self, number):
        with contextlib.suppress(OSError):
            os.write(self.ask, b"%d\n" % number)  # the job's process hands it on and says who holds it

    def _late(self, number):
        if self.late is None:
            self.late = number
            self.log(f"The job {self.options.job} was stopped by {_signal_name(number)} while it ended")

    def _stop(self, number, came):
        if self.stopped is not None:
            return
        self.stopped = number
        self._bound(self.seconds, f"The stop is about to outlast its bound of {self.seconds:g} s", came)
        if self.last_status not in ("FAILED", "FINISHED"):
            self.status(failed(f"The run was stopped by {_signal_name(number)}"))
        self.log(f"The job {self.options.job} was stopped by {_signal_name(number)}")
        if self.phase == "starting" or self.phase == "running":
            self.again = time.monotonic() + _AGAIN_SECONDS

    def _timers(self):
        now = time.monotonic()
        for number, (deadline, came) in list(self.asked.items()):
            if now >= deadline:
                # No answer: the job's process cannot run Python now (a native call holds it), or has not started.
                del self.asked[number]
                with contextlib.suppress(OSError):
                    os.kill(self.pid, number)
                self._stop(number, came)
        if self.again is not None and now >= self.again:
            self._ask(self.stopped)
            self.again = now + _AGAIN_SECONDS
        if self.deadline is not None and now >= self.deadline:
            self._end_now(self.why)

    def _code(self):
        for number in (self.stopped, self.late):
            if number is not None:
                return 128 + number
        return 1 if self.code is None else self.code

    def _end_now(self, why):
        if why is not None:
            self.log(f"{why}: its JVM is killed and the process ends now (exit {self._code()})")
        self._end_the_rest(0)

    # The processes of the run.

    def _reap(self, pid=-1):
        """Reaps `pid`, or every child that has ended (unless a host's own children may be among them)."""
        if pid == -1 and self.others:
            pid = self.pid
        with contextlib.suppress(ChildProcessError):
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == 0:
                    return
                if done == self.pid:
                    self.ended = status
                    self._judge()
                if pid != -1:
                    return

    def _judge(self):
        """The job's process has ended: one that ended before the run's end gets a "FAILED" that says how."""
        for descriptor in list(self.readers):
            self._read(descriptor)
        if self.asked:
            # Its end answered: the stop signal ended it (the job set it back to its default).
            number, (_, came) = min(self.asked.items())
            self.asked.clear()
            self._stop(number, came)
        if self.stopped is not None or self.phase not in ("starting", "running"):
            return
        how = (f"was killed by {_signal_name(os.WTERMSIG(self.ended))}" if os.WIFSIGNALED(self.ended)
               else f"exited (code {os.waitstatus_to_exitcode(self.ended)})")
        reason = f"The job's process {how} before the run ended"
        self.phase = "ended"
        if self.last_status != "FAILED":
            self.status(failed(reason), launchers=True)
        self.log(f"The job {self.options.job} failed: {reason}")

    def _pump(self, seconds):
        """Copies what comes within `seconds`, and takes the signals."""
        waited = [*self.readers, *([] if self.wake is None else [self.wake])]
        for descriptor in select.select(waited, [], [], max(0.0, seconds))[0]:
            if descriptor == self.wake:
                with contextlib.suppress(BlockingIOError):
                    for number in os.read(self.wake, 64):
                        self._signal(number)
            elif descriptor in self.readers:
                self._read(descriptor)

    def _end_the_rest(self, grace):
        """Every process of the run left (the job's process first, while it lives): SIGTERM, then SIGKILL after
        `grace` seconds. Only this process's children are signalled, which it has not reaped, so that no pid is
        reused; the children of one that ends become its children in turn."""
        self.deadline, self.again, self.asked = None, None, {}
        terminate_until = time.monotonic() + grace
        sent = {}
        while True:
            children = {pid: ended for pid, ended in _children().items() if pid not in self.others}
            if not children:
                # Only a scan after the last reap: one /proc scan may read a child's parent before it was reaped.
                return
            for pid in [pid for pid, ended in children.items() if ended]:
                self._reap(pid)
            alive = [pid for pid, ended in children.items() if not ended]
            number = signal.SIGTERM if time.monotonic() < terminate_until else signal.SIGKILL
            for pid in alive:
                if sent.get(pid) != number:
                    with contextlib.suppress(OSError):
                        os.kill(pid, number)
                    sent[pid] = number
            self._pump(0.02 if alive else 0)

    def run(self):
        try:
            self._open()
        except (OSError, ValueError) as error:
            self.status(failed(_text_without_calls(error)), launchers=True)
            self.log(f"The job {self.options.job} could not start: {_text_without_calls(error)}")
            return 1
        self._take_signals()
        subreaper = _subreaper(True)
        try:
            # A host's own children (main() called in its process) are not the run's.
            self.others = set(_children())
            self._spawn()
            while self.ended is None:
                waits = [moment for moment in (self.deadline, self.again, *(d for d, _ in self.asked.values()))
                         if moment is not None]
                self._pump(min([0.5, *(moment - time.monotonic() for moment in waits)]))
                self._reap()
                if self.ended is None:
                    self._timers()
            self._end_the_rest(_GRACE_SECONDS)
            until = time.monotonic() + _WRITE_SECONDS
            while self.readers and time.monotonic() < until:
                self._pump(until - time.monotonic())
            return self._code()
        finally:
            _subreaper(subreaper)
            self._give_signals_back()
            for descriptor in (self.status_fd, self.log_fd, self.ask, self.wake, *self.readers):
                if descriptor is not None:
                    os.close(descriptor)


def main(argv=None):
    """Runs the job that the command line `argv` names (sys.argv's when None) in a process of its own, under this one,
    as the launcher's command does, and returns the exit code."""
    if loading_main():
        raise RuntimeError("launcher.main() was called while the job's process loaded the host's main script for the "
                           'job class that it defines: call it under `if __name__ == "__main__":`, or put the job '
                           "class in a module")
    argv = sys.argv[1:] if argv is None else list(argv)
    options = parser().parse_args(argv)
    with contextlib.suppress(OSError, ValueError, TypeError):
        # Only for its secrets: a file that cannot be read holds none, and the job's process says why.
        read_connection(options)
    return _Supervisor(options, argv).run()
