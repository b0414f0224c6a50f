"""The launcher's supervising process. It runs no job code and imports no PySpark, NumPy or pandas: it starts the job's
process (the same interpreter, in the same process group), is the only writer of the status file, the log and the
run's standard output and error (whole lines, redacted), keeps the bounds of a stop and of the run's end, and, as a
child subreaper, ends every process of the run that outlives the job's process. Its parts: the output
(_supervisor_output), the stop and the signals (_supervisor_stop), the run's processes (_supervisor_processes); this
module holds the loop that joins them and reads what the job's process says."""
import contextlib
import json
import os
import select
import signal
import sys
import time

from orvanta.common.utils.tracewriter import _remembered_secrets, redact_credentials

from zorvane_veq_utils.joblib.jobs.talv_spark_job import StatusLines
from zorvane_veq_utils.joblib.launcher._errors import _text_without_calls
from zorvane_veq_utils.joblib.launcher._host import loading_main
from zorvane_veq_utils.joblib.launcher._options import parser, read_connection
from zorvane_veq_utils.joblib.launcher._processes import tied
from zorvane_veq_utils.joblib.launcher._stop import STOP_SIGNALS, _signal_name, _stop_seconds
from zorvane_veq_utils.joblib.launcher._supervisor_output import _WRITE_SECONDS, Output
from zorvane_veq_utils.joblib.launcher._supervisor_processes import Processes
from zorvane_veq_utils.joblib.launcher._supervisor_stop import KILLED, Signals, Stop
from zorvane_veq_utils.joblib.launcher._texts import failed, launcher_record

# After a stop, how long the job's process has from its main's return (its exit functions, its open files flushed).
_EXIT_FUNCTIONS_SECONDS = 3.0
# The processes of the run left after the job's process get SIGTERM, then SIGKILL this much later.
_GRACE_SECONDS = 2.0
# Until the job's process is ready, how often the supervisor looks for a stop signal that waits there, blocked.
_WAITING_SECONDS = 0.1


def _cut(buffer, at):
    """Where a line too long for one part is cut: before the start of a remembered secret that its end may hold (the
    rest of it comes later), so that no secret is copied in two halves that redaction would not know."""
    cut = at
    for secret in _remembered_secrets():
        data = secret.encode("utf-8", "replace")
        for size in range(min(len(data) - 1, at), 0, -1):
            if buffer.endswith(data[:size], 0, at):
                cut = min(cut, at - size)
                break
    return cut if cut > 0 else at


@contextlib.contextmanager
def _default_digits():
    """Python's default limit on an int's digits while the job's word is read and written, when a host that calls
    main() set a lower one: the job's process writes ints within the default (the status is kept as without a host)."""
    limit = sys.get_int_max_str_digits()
    lower = 0 < limit < sys.int_info.default_max_str_digits
    if lower:
        sys.set_int_max_str_digits(sys.int_info.default_max_str_digits)
    try:
        yield
    finally:
        if lower:
            sys.set_int_max_str_digits(limit)


def _message_of(line, from_the_job):
    """The message that `line` holds, when its sender may send it: any from the job's process; from a child of the
    job's, the job's records and log records, in their shape. None for anything else."""
    try:
        message = json.loads(line)
    except ValueError:
        return None
    if not isinstance(message, dict) or not isinstance(message.get("kind"), str):
        return None
    if from_the_job:
        return message
    kind = message["kind"]
    if kind == "log" and isinstance(message.get("text"), str):
        return message
    entries, after = message.get("entries"), message.get("after")
    if (kind == "records" and isinstance(entries, list) and all(isinstance(entry, dict) for entry in entries)
            and type(message.get("first")) is int
            and (after is None or isinstance(after, list) and all(type(part) is int for part in after))):
        return message
    return None


class _Run:
    exit_functions_seconds = _EXIT_FUNCTIONS_SECONDS

    def __init__(self, options, argv, signals):
        # The run's status lines (the job's process's and the launcher's), and each status line that a process of the
        # job's wrote, by its process id and number: a child's trace is followed by its own process's last status.
        self.options, self.argv, self.signals, self.lines, self.written = options, argv, signals, StatusLines(), {}
        # "running" until the job's process says that the job has "ended", then that its main has "returned".
        self.phase = "running"
        self.output = Output(options, redact_credentials, launcher_record)
        self.processes = Processes()
        self.stop = None
        # The run's last status (a child's is not the run's), whether it is the launcher's own "FAILED" (which a better
        # reason may replace), and the reason of the launcher's last "FAILED" (the job's own, told by the job's
        # process).
        self.last_status, self.launchers, self.failure = None, False, None
        # Whether a child's record came after the run's last status line: the run's end writes that line again.
        self.after_a_child = False
        # When the job's process was seen ended: without a stop or the job's end, the run's end is bound from then.
        self.ended_at = None
        # The exit code that the job's process told, and whether it said that its failure came as its parent went.
        self.code, self.failed_as_the_parent_went = None, False
        # Under spark-submit, the parent whose end stops the run.
        self.parent = os.getppid() if "PYSPARK_GATEWAY_PORT" in os.environ else None

    # What the parts ask of the run.

    def log(self, message):
        self.output.log_text(launcher_record(message))

    def status(self, *entries, launchers=False):
        text = self.lines.lines(*entries)
        statuses = [entry for entry in entries if "status" in entry]
        self.after_a_child = False
        if statuses:
            self.last_status, self.launchers = statuses[-1]["status"], launchers
            if launchers:
                self.failure = statuses[-1].get("additional_info", {}).get("exception")
        self.output.status_text(text)

    def ask(self, number, hand_on=True):
        self.processes.asking(number, hand_on)

    def signal_job(self, number):
        self.processes.signal_job(number)

    def ready(self):
        return self.processes.ready

    def stopped(self, number, cause):
        # The job's word stands, but for a failure (its own report of it too, or the launcher's, whichever came first)
        # once its parent has gone: that is the run's reason.
        if self.last_status not in ("FAILED", "FINISHED") or cause is not None and self.last_status == "FAILED":
            said = f"by {_signal_name(number)}" if cause is None else f"as its {cause}"
            self.status(failed(f"The run was stopped {said}"))
        early = self.processes.pid is not None and not self.processes.ready
        self.log(f"The job {self.options.job} was stopped by {_signal_name(number)}"
                 + ("" if cause is None else f": its {cause}") + (" before the job started" if early else ""))
        if early and self.processes.ended is None:
            # Its start-up code runs (a site's, which may never end): nothing of the job's runs there to unwind.
            self.processes.signal_job(signal.SIGKILL)

    def finished_so_far(self):
        return self.last_status == "FINISHED"

    def kill(self, why):
        if why is not None:
            self.log(f"{why}: its JVM is killed and the process ends now (exit {self._code()})")
        self.processes.end_the_rest(0, self._judge, self._pump)

    # What comes from the job's process.

    def _read(self, descriptor):
        lines, target = self.processes.readers[descriptor]
        for line in lines.read():
            if target is not None:
                self.output.copy(target, line.decode("utf-8", "replace"))
                continue
            sender, line = line
            with _default_digits():
                message = _message_of(line, sender == self.processes.pid)
                if message is None:
                    # Not a message that its sender may send (a child of the job's wrote on the channel that it holds):
                    # copied to the log as the line it is, and taken for nothing else.
                    self.output.log_text(redact_credentials(line.decode("utf-8", "replace")).rstrip("\n"))
                else:
                    self._message(message, None if sender == self.processes.pid else sender)
        # (A message may have ended the run meanwhile, which read the rest.)
        if lines.ended and self.processes.readers.pop(descriptor, None) is not None:
            lines.close()

    def _records(self, message, sender):
        # After a stop, the job's statuses do not count; nor those that another process of the job's saves after the
        # job's end.
        dropped = self.stop.taken or (sender is not None and self.phase != "running")
        entries = [entry for entry in message["entries"] if not dropped or "status" not in entry]
        if not entries:
            return
        if sender is None:
            lines = self.lines
            self.status(*entries)
        else:
            # A child's status is a record of its own, not the run's; its trace is followed by the status that its
            # process saved last, or the one that it had from its parent when it was forked.
            lines = StatusLines()
            lines.last = self.written.get(tuple(message.get("after") or ()))
            self.output.status_text(lines.lines(*entries))
            self.after_a_child = self.lines.last is not None
        if any("status" in entry for entry in entries):
            saved = sum("status" in entry for entry in message["entries"])
            self.written[(self.processes.pid if sender is None else sender, message["first"] + saved - 1)] = lines.last

    def _message(self, message, sender):
        kind = message["kind"]
        if kind == "records":
            self._records(message, sender)
        elif kind == "fail":
            if not self.stop.taken and self.last_status not in message["unless"]:
                self.status(message["entry"], launchers=True)
        elif kind == "reason":
            if self.launchers and not self.stop.taken:
                self.status(message["trace"], message["entry"], launchers=True)
            elif message["java"]:
                self.status(message["trace"])
        elif kind == "log":
            self.output.log_text(message["text"])
        elif kind == "output":
            self.output.copy(message["target"], message["text"])
        elif kind == "phase":
            self.code = message["code"]
            self.phase = message["phase"]
            self.stop.phase(message["phase"], message.get("since"))
        elif kind == "holder":
            self.stop.answered(message["number"], message["holder"], message.get("earlier"), message.get("since"))
        elif kind in ("took", "stopping"):
            # The job's process took a stop: its handler says so at once, and its run once it has unwound.
            self.stop.job_stopping(message["number"], self.signals.came(), message.get("since"),
                                   unwound=kind == "stopping")
        elif kind == "ready":
            self.processes.ready = True
        elif kind == "going":
            self.failed_as_the_parent_went = True
        elif kind == "again":
            self.stop.second_to_the_job(message["number"], message["earlier"], message["since"])

    # The loop.

    def _take(self, came):
        for number in came:
            if number in STOP_SIGNALS:
                self.stop.signal(number)

    def _pump(self, seconds):
        """Copies what comes within `seconds`, and takes the signals."""
        readers = self.processes.readers
        wakes = [wake for wake in (self.signals.wake, self.processes.woken) if wake is not None]
        ready = select.select([*readers, *wakes], [], [], max(0.0, seconds))[0]
        # The signals first: a stop that came is taken before anything that the job's process said after it; and so
        # is spark-submit's end, before the failure that it caused is judged.
        if self.signals.wake in ready:
            self._take(self.signals.came())
        if self.processes.woken is not None and self.processes.woken in ready:
            for number in self.processes.signals_of_the_job():
                if number in STOP_SIGNALS:
                    self.stop.came_to_the_job(number)
        if not self.processes.ready and self.processes.ended is None:
            for number in self.processes.waiting_stops(self.signals.heeded):
                self.stop.came_to_the_job(number)
        if self.processes.ended is None:
            self._parent_gone()
        for descriptor in ready:
            if descriptor in readers:
                self._read(descriptor)

    def _judge(self):
        """The job's process has ended: one that ended before its run's end gets a "FAILED" that says how, with the
        job's own reason when it came. A stop signal that reached this process first is taken first: the death may be
        its."""
        self.ended_at = self.ended_at or time.monotonic()
        self._take(self.signals.came())
        for descriptor in list(self.processes.readers):
            self._read(descriptor)
        ended = self.processes.ended
        if (not self.processes.ready and os.WIFSIGNALED(ended) and os.WTERMSIG(ended) in STOP_SIGNALS
                and not self.stop.taken):
            # A stop signal's default (start-up code set it back, or the interpreter's start had no handler yet) ended
            # the job's process before it was ready: a stop like any other.
            self.stop.stop(os.WTERMSIG(ended), self.ended_at)
        self.stop.job_ended()
        if self.stop.taken or self.stop.state == KILLED or self.phase == "returned":
            # Stopped, or killed at a bound: the run's end is said already.
            return
        ended = self.processes.ended
        how = (f"was killed by {_signal_name(os.WTERMSIG(ended))}" if os.WIFSIGNALED(ended)
               else f"exited (code {os.waitstatus_to_exitcode(ended)})")
        if self.phase == "ended" and self.last_status == "FINISHED":
            # The job has finished: only the session's stop or the exit was cut short.
            self.log(f"The job's process {how} while the run ended")
            return
        reason = f"The job's process {how} before the run ended"
        if self.launchers and self.failure:
            reason = f"{reason}; the job failed: {self.failure}"
        self.phase, self.code = "ended", 1
        self.status(failed(reason), launchers=True)
        self.log(f"The job {self.options.job} failed: {reason}")

    def _code(self):
        if self.stop.number is not None:
            return 128 + self.stop.number
        return 1 if self.code is None else self.code

    def _parent_gone(self):
        if self.parent is not None and os.getppid() != self.parent:
            self.parent = None
            self.stop.signal(signal.SIGTERM, cause="parent spark-submit has gone")

    def run(self):
        try:
            self.output.open()
            self.stop = Stop(self, _stop_seconds())
            tied()
        except (OSError, ValueError, RuntimeError) as error:
            self.stop = self.stop or Stop(self, 0)
            self.status(failed(_text_without_calls(error)), launchers=True)
            self.log(f"The job {self.options.job} could not start: {_text_without_calls(error)}")
            return self.output.close(time.monotonic() + _WRITE_SECONDS, code=1)
        code = None
        try:
            code = self._supervise()
        finally:
            self.processes.close()
            if self.after_a_child:
                # The file ends with the run's last status, whatever the job's children wrote after it.
                self.output.status_text(self.lines.last)
            # And whatever a process that writes the file itself appended (a worker of a fresh interpreter): every
            # process of the run has ended by now.
            code = self.output.close(*self._output_until(), last_status=self.lines.last, code=code)
        return code

    def _supervise(self):
        """The run from the job's process's start to the end of every process of the run; returns the exit code."""
        came = [number for number in self.signals.came() if number in STOP_SIGNALS]
        if came:
            # A stop that came while this process started: the job's process is not started.
            self.stop.stop(came[0], time.monotonic())
            return self._code()
        self.processes.start(self.argv, _cut)
        while self.processes.ended is None:
            self._pump(min([0.5 if self.processes.ready else _WAITING_SECONDS,
                            *(moment - time.monotonic() for moment in self.stop.moments())]))
            if self.processes.reap():
                self._judge()
            if self.processes.ended is None:
                self.stop.timers()
        hard = self._bound()
        self.processes.end_the_rest(_GRACE_SECONDS, self._judge, self._pump)
        until = time.monotonic() + _WRITE_SECONDS
        if hard is not None:
            until = min(until, hard - 0.5)
        while self.processes.readers and time.monotonic() < until:
            self._pump(until - time.monotonic())
        return self._code()

    def _bound(self):
        """The moment of the run's bound: the stop's, the run's end's, or else from the end of the job's process."""
        if self.stop.bound_at is None and self.ended_at is not None:
            return self.ended_at + self.stop.seconds
        return self.stop.bound_at

    def _output_until(self):
        """Until when the output is written (a reader that keeps taking gets what is queued for it, and the counts of
        what it did not get are said): the run's bound (after a kill, 2 s at most before it), or, when a stop signal
        comes meanwhile, the time that the counts need."""
        bound, now = self._bound(), time.monotonic()
        if self.stop.state == KILLED:
            until = now + _WRITE_SECONDS if bound is None else min(now + _WRITE_SECONDS, bound - 0.3)
        else:
            until = now + self.stop.seconds if bound is None else bound - 0.3
        return until, lambda: any(number in STOP_SIGNALS for number in self.signals.came())


def main(argv=None, *, signals=None):
    """Runs the job that the command line `argv` names (sys.argv's when None) in a process of its own, under this one,
    as the launcher's command does, and returns the exit code."""
    if loading_main():
        raise RuntimeError("launcher.main() was called while the job's process loaded the host's main script for the "
                           'job class that it defines: call it under `if __name__ == "__main__":`, or put the job '
                           "class in a module")
    signals = Signals.take() if signals is None else signals
    try:
        argv = sys.argv[1:] if argv is None else list(argv)
        options = parser().parse_args(argv)
        with contextlib.suppress(OSError, ValueError, TypeError):
            # Only for its secrets: a file that cannot be read holds none, and the job's process says why.
            read_connection(options)
        return _Run(options, argv, signals).run()
    finally:
        signals.give_back()
