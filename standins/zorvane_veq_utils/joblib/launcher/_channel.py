"""What passes between the launcher's two processes: the job's process sends its statuses, traces, log records and
phases to the supervisor, a JSON object a line, on a socket whose every read the kernel marks with the process that
wrote it (a child that the job forks holds the same socket, and its word is told apart from the job's process's); the
supervisor asks on a pipe who holds a stop signal. Both ends write whole messages and read whole lines, in time linear
in their size."""
import json
import os
import socket
import struct
import threading

from zorvane_veq_utils.joblib.jobs.talv_spark_job import _json_text
from zorvane_veq_utils.joblib.launcher._processes import CHANNEL_VARIABLE
from zorvane_veq_utils.joblib.launcher._stop import TOOK

# The sender of what a read brings, as the kernel gives it: pid, uid, gid.
CREDENTIALS = struct.Struct("iII")


def sender_of(ancillary):
    """The process id of a read's writer, as the kernel marks it (0 without a mark)."""
    return next((CREDENTIALS.unpack(value[:CREDENTIALS.size])[0] for level, kind, value in ancillary
                 if (level, kind) == (socket.SOL_SOCKET, socket.SCM_CREDENTIALS)), 0)


def channel():
    """The supervisor's end of a new channel, each read marked with its sender, and the job's process's end."""
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    # Before anything is sent: every write carries its writer from then on, and no read joins two writers' bytes.
    mine.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    mine.setblocking(False)
    return mine, theirs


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
            return self.rest()
        return self.take(data)

    def close(self):
        os.close(self.descriptor)

    def rest(self):
        """What is left without its line's end."""
        rest, self._buffer, self._searched = bytes(self._buffer), bytearray(), 0
        return [rest] if rest else []

    def take(self, data):
        """The whole lines that `data` ends."""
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


class Senders:
    """The supervisor's end of the channel: the whole lines of each process that writes on it, with its process id as
    the kernel says it (whatever the process writes, it cannot pass for another)."""

    def __init__(self, socket_):
        self._socket = socket_
        self.descriptor = socket_.fileno()
        self.ended = False
        self._lines = {}

    def read(self):
        """(pid, line) for each whole line that has come (and what is left of each sender's, once all have ended)."""
        try:
            data, ancillary, _, _ = self._socket.recvmsg(1 << 20, socket.CMSG_SPACE(CREDENTIALS.size))
        except BlockingIOError:
            return []
        if not data:
            self.ended = True
            return [(pid, rest) for pid, lines in self._lines.items() for rest in lines.rest()]
        # A read never joins two writers' bytes: it brings one sender's.
        pid = sender_of(ancillary)
        lines = self._lines.get(pid)
        if lines is None:
            lines = self._lines[pid] = Lines(None)
        return [(pid, line) for line in lines.take(data)]

    def close(self):
        self._socket.close()


class Channel:
    """The job's process's end: messages to the supervisor, and the answers to what it asks. A child that the job
    forks sends only the job's records and log records through it."""

    def __init__(self, signals):
        # (Its first moments took the rest: the signals' wake-up descriptor, the tie to the supervisor's life.)
        sending, asked, _, _ = os.environ.pop(CHANNEL_VARIABLE).split(",")
        self._sending, self._asked, self._signals = int(sending), int(asked), signals
        self._lock, self._lock_pid = threading.Lock(), os.getpid()
        # The start-up code has run: a stop is the run's to unwind from here (before, the supervisor ends the process
        # at once). Said before any word of a stop that it took.
        self.send("ready")
        # A stop that this process takes, and a second one, which the handler notes here: it cannot send in the thread
        # that it interrupts. Before the threads start: a stop that comes meanwhile is told once they do.
        self._told, told = os.pipe()
        os.set_blocking(told, False)
        signals.tell = lambda what, number: os.write(told, what + bytes([number]))
        if signals.received is not None:
            # Taken before there was a channel to tell it on.
            signals.tell(TOOK, signals.received)
        threading.Thread(target=self._answer, daemon=True, name="launcher-answers").start()
        threading.Thread(target=self._tell, daemon=True, name="launcher-told").start()

    def send(self, kind, **values):
        """Sends a message whole (a stop that comes meanwhile is raised once it is sent); False when the supervisor has
        gone. A child that the job forked sends only the job's own messages (its records and log records)."""
        if self._signals.forked():
            if kind not in CHILDRENS:
                return False
            if self._lock_pid != os.getpid():
                # The parent's lock may have been held by another thread at the fork.
                self._lock, self._lock_pid = threading.Lock(), os.getpid()
        message = {"kind": kind, **values}
        try:
            # ASCII: a lone surrogate that the job's text holds passes too.
            text = json.dumps(message)
        except RecursionError:  # a status saved from deep in the job's own calls
            text = _json_text(message)
        with self._lock, self._signals.held():
            try:
                # Another process's writes may come between the parts of a long one: the supervisor tells them apart.
                return write_all(self._sending, (text + "\n").encode("ascii"))
            except OSError:
                return False

    def _answer(self):
        with open(self._asked, "rb", buffering=0) as asked:
            for line in asked:
                # "?": the signal came to this process, which is not to get it again.
                came_here = line.startswith(b"?")
                number = int(line.lstrip(b"?"))
                # Whether a stop came to this process before: the supervisor's signal may be a second one.
                earlier, since = self._signals.received, self._signals.received_at
                holder = self._signals.holder(number) if came_here else self._signals.deliver(number)
                self.send("holder", number=number, holder=holder, earlier=earlier, since=since)

    def _tell(self):
        # Each note is written whole (two bytes), and so read.
        while told := os.read(self._told, 2):
            self.send("took" if told[:1] == TOOK else "again", number=told[1], earlier=self._signals.received,
                      since=self._signals.received_at)
