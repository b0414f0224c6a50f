"""The supervisor's writer of the run's output: the status file, the log and the run's standard output and error. Each
is a target of its own, written by a thread of its own from what the supervisor queues, so that a reader that stops
reading (a pager at its prompt, a terminal paused with Ctrl-S, a log shipper that stalls) holds neither the supervisor's
loop nor the other targets. A target that stays full is written as it drains; what comes while it has been full for
_WRITE_SECONDS, or beyond _QUEUE_LIMIT, is dropped and counted, and said once at the run's end where it can be said."""
import collections
import os
import signal
import stat
import threading
import time

from zorvane_veq_utils.joblib.launcher._channel import write_all
from zorvane_veq_utils.joblib.launcher._processes import _usable
from zorvane_veq_utils.joblib.launcher._stop import STOP_SIGNALS

# A target whose write has waited this long counts as full: what comes meanwhile is dropped.
_WRITE_SECONDS = 2.0
# What a slow target may have queued; beyond it, lines are dropped.
_QUEUE_LIMIT = 256 << 20
# What the writer of a target joins into one write.
_JOINED = 1 << 20
_WHAT = {1: "standard output", 2: "standard error"}


class _Target:
    """One descriptor and the thread that writes what is queued for it, in order."""

    def __init__(self, descriptor, what, refused):
        self.descriptor, self.what, self._refused = descriptor, what, refused
        # A file's writes never wait on a reader: what is queued for it is written whatever the run's bound.
        self.regular = stat.S_ISREG(os.fstat(descriptor).st_mode)
        self.dropped = 0
        self._queue, self._queued = collections.deque(), 0
        self._changed = threading.Condition()
        self._thread = None
        # When the write under way began (None between writes), and whether the target is closing.
        self._since = None
        self._closing = False

    def _full(self, now):
        return self._since is not None and now - self._since > _WRITE_SECONDS

    def put(self, data):
        with self._changed:
            if self._closing or self._full(time.monotonic()) or self._queued > _QUEUE_LIMIT:
                self.dropped += 1
                return
            self._queue.append(data)
            self._queued += len(data)
            if self._thread is None:
                self._thread = threading.Thread(target=self._write, daemon=True, name=f"launcher-{self.what}")
                # The thread never takes a signal of the run's: they all wake the loop in the main thread.
                blocked = signal.pthread_sigmask(signal.SIG_BLOCK, (*STOP_SIGNALS, signal.SIGCHLD))
                try:
                    self._thread.start()
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            self._changed.notify()

    def _write(self):
        while True:
            with self._changed:
                while not self._queue and not self._closing:
                    self._changed.wait()
                if not self._queue:
                    return
                parts, size = [], 0
                while self._queue and (not parts or size + len(self._queue[0]) <= _JOINED):
                    parts.append(self._queue.popleft())
                    size += len(parts[-1])
                self._since = time.monotonic()
            try:
                write_all(self.descriptor, parts[0] if len(parts) == 1 else b"".join(parts))
            except OSError as error:
                self._refused(self, error)
            with self._changed:
                self._queued -= size
                self._since = None
                self._changed.notify_all()

    def drain(self, until):
        """Waits until what is queued is written, the target stays full, or `until`; then takes nothing more. True when
        all was written (the descriptor may be closed)."""
        with self._changed:
            while self._queue or self._since is not None:
                now = time.monotonic()
                if now >= until or self._full(now):
                    break
                self._changed.wait(min(0.05, until - now))
            self._closing = True
            self._changed.notify_all()
            return not self._queue and self._since is None


class Output:
    """The run's output as the supervisor writes it: whole lines, queued at once."""

    def __init__(self, options, redact, record):
        self.options, self._redact, self._record = options, redact, record
        self.status_error = None
        self._unwritable = set()
        self._targets = {}
        self._lock = threading.Lock()
        self.usable = {descriptor: _usable(descriptor) for descriptor in (0, 1, 2)}
        self.status_fd = self.log_fd = None

    def open(self):
        if self.options.status_file:
            try:
                self.status_fd = os.open(self.options.status_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
            except OSError as error:
                self.status_error = error
        if self.options.log_file:
            self.log_fd = os.open(self.options.log_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)

    def _target(self, descriptor, what):
        # A writer's thread may say that its target refuses writes, to another target.
        with self._lock:
            target = self._targets.get(descriptor)
            if target is None:
                target = self._targets[descriptor] = _Target(descriptor, what, self._refused)
            return target

    def write(self, descriptor, data, what=None):
        if descriptor is None or not self.usable.get(descriptor, True):
            return
        self._target(descriptor, what or _WHAT.get(descriptor, str(descriptor))).put(data)

    def _refused(self, target, error):
        if target.what in ("log", "status file"):
            self.cannot_write(target.what, error)

    def cannot_write(self, what, error):
        """Says once on standard error that the log or the status file refuses writes; the run goes on."""
        with self._lock:
            if what in self._unwritable:
                return
            self._unwritable.add(what)
        path = self.options.log_file if what == "log" else self.options.status_file
        line = f"zorvane_veq_utils.launcher: the {what} {path} cannot be written ({error}); the run goes on\n"
        self.write(2, self._redact(line).encode("utf-8", "replace"))
        if what != "log" and self.log_fd is not None:
            self.log_text(self._record(f"The {what} {path} cannot be written: {error}"))

    def log_text(self, text):
        """A log record (formatted and redacted already), to the log file or to standard error."""
        data = (text + "\n").encode("utf-8", "replace")
        if self.log_fd is None:
            self.write(2, data)
        else:
            self.write(self.log_fd, data, "log")

    def status_text(self, text):
        if self.status_error is not None:
            self.cannot_write("status file", self.status_error)
        self.write(self.status_fd, text.encode("utf-8", "replace"), "status file")

    def copy(self, target, text):
        """A line of the run's output, redacted, as a line of its own."""
        text = self._redact(text)
        self.write(target, (text if text.endswith("\n") else text + "\n").encode("utf-8", "replace"))

    def close(self, until):
        """Writes what is queued, until `until` at most (a file's, for _WRITE_SECONDS), says what was dropped, and
        closes the files whose writers are done (one that stays blocked keeps its descriptor: no other file may take
        its number)."""
        files_until = time.monotonic() + _WRITE_SECONDS
        for target in list(self._targets.values()):
            target.drain(files_until if target.regular else until)
        dropped = [target for target in self._targets.values() if target.dropped]
        for target in dropped:
            message = (f"{target.dropped} lines to the run's {target.what} were dropped: it did not take them for "
                       f"{_WRITE_SECONDS:g} s")
            line = self._record(message) + "\n"
            others = [other for other in (self.log_fd, 2) if other is not None and other != target.descriptor
                      and self.usable.get(other, True)]
            if others:
                fresh = _Target(others[0], "note", lambda target, error: None)
                fresh.put(line.encode("utf-8", "replace"))
                fresh.drain(until)
        done = {descriptor for descriptor, target in self._targets.items()
                if target.drain(files_until if target.regular else until)}
        for descriptor in (self.status_fd, self.log_fd):
            if descriptor is not None and (descriptor in done or descriptor not in self._targets):
                os.close(descriptor)
