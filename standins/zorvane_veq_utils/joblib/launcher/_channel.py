"""What passes between the launcher's two processes: the job's process sends its statuses, traces, log records and
phases to the supervisor, a JSON object a line on a pipe of its own; the supervisor asks on another pipe who holds a
stop signal. Both ends write whole messages and read whole lines, in time linear in their size."""
import json
import os
import select
import signal
import sys
import threading

from zorvane_veq_utils.joblib.jobs.talv_spark_job import _json_text
from zorvane_veq_utils.joblib.launcher._processes import _dies_with

# Names, for the job's process, the descriptors of both pipes and the supervisor's process id.
CHANNEL_VARIABLE = "ZORVANE_VEQ_LAUNCHER_CHANNEL"
# A pipe takes a write of this size whole: no other process's write cuts into it.
_PIPE_BUF = select.PIPE_BUF


def write_all(descriptor, data):
    """Writes `data` whole, in time linear in its size. True once all was written."""
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]
    return True


class Lines:
    """The whole lines that a pipe brings, each once; a line longer than `longest` bytes is handed on in parts, each cut
    where `cut(buffer, at)` moves the cut at `at` to (at `at` without it)."""

    def __init__(self, descriptor, longest=None, cut=None):
        self.descriptor = descriptor
        self.longest = longest
        self._cut = cut
        self.ended = False
        self._buffer = bytearray()
        self._searched = 0

    def read(self):
        """The whole lines that have come (the rest of the last one too, once the pipe has ended)."""
        try:
            data = os.read(self.descriptor, 1 << 20)
        except BlockingIOError:
            return []
        if not data:
            self.ended = True
            rest, self._buffer = bytes(self._buffer), bytearray()
            return [rest] if rest else []
        self._buffer += data
        lines = []
        start, search = 0, self._searched
        while (end := self._buffer.find(b"\n", search)) >= 0:
            lines.append(bytes(self._buffer[start:end + 1]))
            start = search = end + 1
        del self._buffer[:start]
        # What is left holds no line's end: the next read searches only what it adds.
        self._searched = len(self._buffer)
        if self.longest is not None and len(self._buffer) > self.longest:
            at = len(self._buffer)
            at = (self._cut(self._buffer, at) or at) if self._cut is not None else at
            lines.append(bytes(self._buffer[:at]))
            del self._buffer[:at]
            self._searched = len(self._buffer)
        return lines


# The messages that a child that the job forked sends too: the job's records (statuses, traces) and log records.
CHILDRENS = ("records", "log")


class Parts:
    """The supervisor's end of the channel: the messages of each sender whole, from the parts of those too long for
    one write."""

    def __init__(self):
        self._started = {}

    def add(self, line):
        """The message that `line` ends (None while its parts come)."""
        if line[:1] not in (b"+", b"="):
            return line
        sender, _, part = line[1:].rstrip(b"\n").partition(b" ")
        parts = self._started.setdefault(sender, [])
        parts.append(part)
        if line[:1] == b"+":
            return None
        return b"".join(self._started.pop(sender))


class Channel:
    """The job's process's end: messages to the supervisor, and the answers to what it asks. A child that the job
    forks sends nothing through it (its records go to its standard error)."""

    def __init__(self, signals):
        sending, asked, supervisor = os.environ.pop(CHANNEL_VARIABLE).split(",")
        self._sending, self._asked, self._signals = int(sending), int(asked), signals
        self._lock, self._lock_pid = threading.Lock(), os.getpid()
        # Nothing of the run outlives a supervisor that is killed: its death kills this process (whose JVM exits as
        # its standard input closes).
        if not _dies_with(int(supervisor), signal.SIGKILL):
            sys.exit("zorvane_veq_utils.launcher: the supervisor has gone")
        threading.Thread(target=self._answer, daemon=True, name="launcher-answers").start()

    def send(self, kind, **values):
        """Sends a message whole (a stop that comes meanwhile is raised once it is sent); False when the supervisor has
        gone. A child that the job forked sends only the job's own messages (its records and log records), marked as
        its own."""
        forked = self._signals.forked()
        if forked:
            if kind not in CHILDRENS:
                return False
            values["from"] = os.getpid()
            if self._lock_pid != os.getpid():
                # The parent's lock may have been held by another thread at the fork.
                self._lock, self._lock_pid = threading.Lock(), os.getpid()
        message = {"kind": kind, **values}
        try:
            # ASCII: a lone surrogate that the job's text holds passes too.
            text = json.dumps(message)
        except RecursionError:  # a status saved from deep in the job's own calls
            text = _json_text(message)
        data = (text + "\n").encode("ascii")
        with self._lock, self._signals.held():
            try:
                if len(data) <= _PIPE_BUF:
                    return write_all(self._sending, data)
                # In parts that the pipe takes whole, so that another process's messages never cut into them.
                view, size = memoryview(data)[:-1], _PIPE_BUF - 32
                for start in range(0, len(view), size):
                    last = start + size >= len(view)
                    write_all(self._sending, b"%c%d " % (b"=" if last else b"+", os.getpid())
                              + view[start:start + size] + b"\n")
                return True
            except OSError:
                return False

    def _answer(self):
        with open(self._asked, "rb", buffering=0) as asked:
            for line in asked:
                number = int(line)
                # Whether a stop came to this process before: the supervisor's signal may be a second one.
                earlier, since = self._signals.received, self._signals.received_at
                self.send("holder", number=number, holder=self._signals.deliver(number), earlier=earlier, since=since)
