"""What passes between the launcher's two processes: the job's process sends its statuses, traces, log records and
phases to the supervisor, a JSON object a line on a pipe of its own; the supervisor asks on another pipe who holds a
stop signal. Both ends write whole messages and read whole lines, in time linear in their size."""
import json
import os
import select
import signal
import stat
import sys
import threading

from zorvane_veq_utils.joblib.launcher._processes import _dies_with

# Names, for the job's process, the descriptors of both pipes and the supervisor's process id.
CHANNEL_VARIABLE = "ZORVANE_VEQ_LAUNCHER_CHANNEL"
# A pipe takes a write of this size at once when poll() says that it is writable.
_PIPE_BUF = select.PIPE_BUF


def write_all(descriptor, data, seconds=None):
    """Writes `data` whole, in time linear in its size; to a pipe or a terminal that stays full for `seconds` (a reader
    that does not read), the rest is dropped, so that no writer waits on it for good. True when all was written."""
    view = memoryview(data)
    whole = seconds is None or stat.S_ISREG(os.fstat(descriptor).st_mode)
    poller = None if whole else select.poll()
    if poller is not None:
        poller.register(descriptor, select.POLLOUT)
    while view:
        if poller is not None and not poller.poll(seconds * 1000):
            return False
        view = view[os.write(descriptor, view if whole else view[:_PIPE_BUF]):]
    return True


class Lines:
    """The whole lines that a pipe brings, each once; a line longer than `longest` bytes is handed on in parts."""

    def __init__(self, descriptor, longest=None):
        self.descriptor = descriptor
        self.longest = longest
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
            lines.append(bytes(self._buffer))
            self._buffer.clear()
            self._searched = 0
        return lines


class Channel:
    """The job's process's end: messages to the supervisor, and the answers to what it asks. A child that the job
    forks sends nothing through it (its records go to its standard error)."""

    def __init__(self, signals):
        sending, asked, supervisor = os.environ.pop(CHANNEL_VARIABLE).split(",")
        self._sending, self._asked, self._signals = int(sending), int(asked), signals
        self._lock = threading.Lock()
        # Nothing of the run outlives a supervisor that is killed: its death kills this process (whose JVM exits as
        # its standard input closes).
        if not _dies_with(int(supervisor), signal.SIGKILL):
            sys.exit("zorvane_veq_utils.launcher: the supervisor has gone")
        threading.Thread(target=self._answer, daemon=True, name="launcher-answers").start()

    def send(self, kind, **values):
        """Sends a message whole (a stop that comes meanwhile is raised once it is sent); False when the supervisor has
        gone or this is a forked child."""
        if self._signals.forked():
            return False
        # ASCII: a lone surrogate that the job's text holds passes too.
        data = (json.dumps({"kind": kind, **values}) + "\n").encode("ascii")
        with self._lock, self._signals.held():
            try:
                return write_all(self._sending, data)
            except OSError:
                return False

    def _answer(self):
        with open(self._asked, "rb", buffering=0) as asked:
            for line in asked:
                number = int(line)
                self.send("holder", number=number, holder=self._signals.deliver(number))
