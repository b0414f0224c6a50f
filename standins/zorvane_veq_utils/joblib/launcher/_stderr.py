"""The launcher's standard error, copied on with the passwords of URLs redacted until the process ends, and the raw
writes that the stop's keeper makes: they wait on no lock of another thread."""
import atexit
import contextlib
import io
import os
import select
import sys
import threading
import traceback

from orvanta.common.utils.tracewriter import redact_credentials

# The standard error that the process was given, while the copier below stands in for it.
_terminal = None
# Ends what the copier below reads: the JVM keeps the pipe open until this process ends.
_COPIED_ALL = b"\0zorvane_veq_utils.launcher: standard error restored\n"
# A pipe takes a write of this size at once when select() says that it is writable.
_PIPE_BUF = select.PIPE_BUF


def _write_all(descriptor, data):
    while data:
        data = data[os.write(descriptor, data):]


def _write_within(descriptor, data, seconds):
    """Writes `data` unless `descriptor` stays full for `seconds` (a pipe whose reader does not read): the keeper must
    not wait on it for good. A file is always writable."""
    poller = select.poll()
    poller.register(descriptor, select.POLLOUT)
    while data:
        if not poller.poll(seconds * 1000):
            return
        data = data[os.write(descriptor, data[:_PIPE_BUF]):]


def _end_standard_error(seconds=10):
    """Hands what is still on its way to standard error on, given `seconds`, before the process ends; nothing without
    the copier."""


def _copy_redacted(pipe, terminal):
    # Reads up to the end marker whatever becomes of the terminal: the writers must never block on the pipe, nor be
    # refused by it.
    with open(pipe, "rb") as lines:
        for line in lines:
            ended = line.endswith(_COPIED_ALL)
            text = redact_credentials(line.removesuffix(_COPIED_ALL).decode("utf-8", "replace"))
            with contextlib.suppress(OSError):
                _write_all(terminal, text.encode("utf-8"))
            if ended:
                return


class _RedactingWriter(io.TextIOBase):
    """Standard error for the process's last moments, after the copier: whole lines, redacted, to the terminal."""

    def __init__(self, terminal):
        super().__init__()
        self._terminal = terminal
        self._pending = ""
        self._lock = threading.Lock()

    def writable(self):
        return True

    def write(self, text):
        with self._lock:
            complete, newline, self._pending = (self._pending + text).rpartition("\n")
            if newline:
                self._out(complete + newline)
        return len(text)

    def flush(self):
        with self._lock:
            pending, self._pending = self._pending, ""
            self._out(pending)

    def _out(self, text):
        with contextlib.suppress(OSError):
            _write_all(self._terminal, redact_credentials(text).encode("utf-8", "replace"))


def _null_onto(descriptor):
    null = os.open(os.devnull, os.O_WRONLY)
    if null != descriptor:
        os.dup2(null, descriptor)
        os.close(null)
    os.set_inheritable(descriptor, True)


def _flush_within(stream, seconds):
    # A thread of the job may hold the stream's buffer while it writes to a pipe that nobody reads.
    def flush():
        with contextlib.suppress(Exception):
            stream.flush()

    flushing = threading.Thread(target=flush, daemon=True)
    flushing.start()
    flushing.join(timeout=seconds)


def _redact_standard_error():
    """What this process and its children write to standard error goes through redact_credentials on its way, line by
    line, until the process ends: the JVM that the session starts logs there, its errors quote the master URL as it
    was given, and a thread that the job left may write after main() returns."""
    try:
        os.fstat(2)
    except OSError:
        # Closed: there is nowhere to copy to. /dev/null takes its place, so that no file that the run opens becomes
        # descriptor 2.
        _null_onto(2)
        sys.stderr = open(2, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=False)
        return
    global _terminal
    sys.stderr.flush()
    terminal = _terminal = os.dup(2)
    pipe, into_pipe = os.pipe()
    os.dup2(into_pipe, 2)
    copier = threading.Thread(target=_copy_redacted, args=(pipe, terminal), daemon=True)
    copier.start()

    finishing = threading.Lock()
    finished = False
    # A child that the job forks runs its exit functions too: ending the copier is this process's alone.
    owner = os.getpid()

    def finish(seconds=10):
        # atexit calls it after the interpreter has joined the threads that are left; a stop that ends the process at
        # once, before them, from the keeper: nothing here waits longer than `seconds` on another thread.
        nonlocal finished
        if os.getpid() != owner or not finishing.acquire(timeout=seconds):
            return
        try:
            if finished:
                return
            finished = True
            # `seconds` in all, in three waits at most.
            _flush_within(sys.stderr, seconds / 3)
            sys.stderr = _RedactingWriter(terminal)
            with contextlib.suppress(OSError):
                _write_within(into_pipe, _COPIED_ALL, seconds / 3)
            copier.join(timeout=seconds / 3)
            # A raw write to descriptor 2 from here on is dropped, not written unredacted.
            _null_onto(2)
        finally:
            finishing.release()

    global _end_standard_error
    _end_standard_error = finish
    atexit.register(finish)


def _print_redacted(kind, value, trace):
    # What escapes main is printed as Python would, with the passwords of URLs redacted.
    sys.stderr.write(redact_credentials("".join(traceback.format_exception(kind, value, trace))))
