"""The JVM that the session starts from the job's process: its process, its output copied on (the supervisor redacts
it), and how it ended."""
import collections
import contextlib
import os
import re
import signal
import subprocess
import threading
import time

from zorvane_veq_utils.joblib.launcher._processes import _dies_with, _stat
from zorvane_veq_utils.joblib.launcher._stop import STOP_SIGNALS, _signal_name

_JVM_ERROR_LINE = re.compile(
    r"(?!\s).*(?:error|exception|invalid|no such file|not found|denied|cannot|could not|unable|bad |fatal)",
    re.IGNORECASE)
# Spark's log records below ERROR, which never say why the JVM exited.
_JVM_LOG_RECORD = re.compile(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d (?:TRACE|DEBUG|INFO|WARN) ")


def _how_a_process_exited(code):
    return f"killed by {_signal_name(-code)}" if code < 0 else f"exit code {code}"


def _alive(pid, start):
    fields = _stat(pid)
    return fields is not None and fields[0] not in (b"Z", b"X") and fields[19] == start


def _submitting_jvm():
    """spark-submit's JVM, when it started the host: the supervisor's parent, as (pid, start time); else None."""
    if "PYSPARK_GATEWAY_PORT" not in os.environ:
        return None
    supervisor = _stat(os.getppid())
    parent = None if supervisor is None else int(supervisor[1])
    try:
        with open(f"/proc/{parent}/cmdline", "rb") as command:
            if b"org.apache.spark.deploy.SparkSubmit" not in command.read().split(b"\0"):
                return None
    except OSError:
        return None
    fields = _stat(parent)
    return None if fields is None else (parent, fields[19])


def _ending_with(parent, prepare):
    """What the JVM's process does before it runs: it gets SIGTERM (whose shutdown hooks remove its temporary files
    and leave a cluster's master) when this process ends, however it ends, since a child that the job forked holds
    the JVM's standard input open; spark-submit's shell script execs the JVM in the same process, which keeps it.
    Then PySpark's own `prepare`. The parent is the thread that started the process: the main thread, here, whose end
    is the process's."""

    def ready():
        if not _dies_with(parent, signal.SIGTERM):
            os._exit(1)
        if prepare is not None:
            prepare()

    return ready


class _KeepingStops:
    """The signal module as PySpark's context sees it while the run starts its session: a handler that it sets for a
    stop signal is left out (the run's stays), anything else is the module's own."""

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        return getattr(self._module, name)

    def signal(self, number, handler):
        if number in STOP_SIGNALS:
            return self._module.getsignal(number)
        return self._module.signal(number, handler)


class _Gateway:
    """The JVM that the session starts from this process (spark-submit's JVM, which started this process, is none):
    its process, which ends with the run whatever stops it (PySpark can leave it running when its start is
    interrupted), and its output, copied on, whose last lines say why it exited (spark-submit's complaints
    about its arguments come on standard output, the JVM's on standard error)."""

    def __init__(self, output):
        # Hands a line of the JVM's (to standard output, 1, or error, 2) to the supervisor.
        self._output = output
        self.process = None
        # Set before the launcher sends the JVM a signal at the run's end.
        self._signalled = False
        self._lock = threading.Lock()
        # Error lines, each with the plain line just before it, which often says what it is about ("Invalid maximum
        # heap size: -Xmx1zz" before "Could not create the Java Virtual Machine"); the last lines, for a JVM that names
        # no error.
        self._errors = collections.deque(maxlen=5)
        self._lines = collections.deque(maxlen=3)
        self._copiers = []
        self._submitted = _submitting_jvm()

    @contextlib.contextmanager
    def watching(self, signals):
        """PySpark starts its JVM with subprocess.Popen, which it imports as its own name. Its context takes SIGINT as
        it starts (a handler that cancels the jobs of a context that may not be whole yet, and raises
        KeyboardInterrupt where the session starts): the signal module that it sees keeps the run's stop handlers
        meanwhile, so that a stop then is the run's, as at any other moment."""
        from pyspark import context, java_gateway

        started, signals_module = java_gateway.Popen, context.signal

        def start(command, **options):
            # A signal waits until the process is known, so that it is ended.
            with signals.held():
                self.process = started(command, **dict(options, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                       preexec_fn=_ending_with(os.getpid(), options.get("preexec_fn"))))
                for stream, descriptor in ((self.process.stdout, 1), (self.process.stderr, 2)):
                    self._copiers.append(threading.Thread(target=self._copy, args=(stream, descriptor), daemon=True))
                    self._copiers[-1].start()
            return self.process

        java_gateway.Popen, context.signal = start, _KeepingStops(signals_module)
        try:
            yield
        finally:
            java_gateway.Popen, context.signal = started, signals_module

    def _copy(self, stream, descriptor):
        before = None
        with stream:
            for line in stream:
                text = line.decode("utf-8", "replace")
                said = text.strip()
                if not said or text[0].isspace() or _JVM_LOG_RECORD.match(text):
                    before = None
                else:
                    with self._lock:
                        self._lines.append(said)
                        if _JVM_ERROR_LINE.match(text):
                            if before is not None:
                                self._errors.append(before)
                            self._errors.append(said)
                            before = None
                        else:
                            before = said
                # A message of its own: a line that the job left without its end on the same standard error must not
                # run on into it (a secret in it would pass for part of another word).
                self._output(descriptor, text)

    def _copied(self, seconds=10):
        until = time.monotonic() + seconds
        for copier in self._copiers:
            copier.join(timeout=max(0.0, until - time.monotonic()))

    def last_said(self):
        """What a JVM that has exited said last: its error lines, else its last lines (None while it runs, or when it
        said nothing)."""
        if not self.exited():
            return None
        self._copied()
        with self._lock:
            if self._errors:
                return "The JVM's last error lines:\n" + "\n".join(self._errors)
            return "The JVM's last lines:\n" + "\n".join(self._lines) if self._lines else None

    def exited(self, wait=0):
        """Whether the JVM that the run started has exited, given `wait` seconds to; False without one."""
        if self.process is None:
            return False
        try:
            self.process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            return False
        return True

    def submitted(self):
        """Whether spark-submit's JVM started the host (it holds the session)."""
        return self._submitted is not None

    def submitted_exited(self, wait):
        """Whether spark-submit's JVM, which started the host, has exited, given `wait` seconds to; False when there is
        none (or it is not known)."""
        if self._submitted is None:
            return False
        until = time.monotonic() + wait
        while _alive(*self._submitted):
            if time.monotonic() >= until:
                return False
            time.sleep(0.1)
        return True

    def gone(self, wait):
        """Whether the JVM exited of its own accord (or was killed by another process) before the launcher ended it,
        given `wait` seconds to."""
        return self.exited(wait) and not self._signalled

    def ended_by_itself(self):
        """Whether the JVM, now ended, exited with a failure that the launcher did not cause: a SIGTERM of its own
        exits with 143, the end of its standard input (the launcher's way to end it) with 0."""
        code = None if self.process is None else self.process.poll()
        return code is not None and code != 0 and not self._signalled

    def how_it_exited(self):
        return _how_a_process_exited(self.process.returncode)

    def connected(self):
        """Whether PySpark got as far as to connect to the JVM (its start was not cut short)."""
        if self.process is None:
            # Nothing to import: a stop may have left an import that PySpark needs half done.
            return False
        from pyspark import SparkContext

        client = SparkContext._gateway
        return client is not None and getattr(client, "proc", None) is self.process

    def disconnect(self):
        """Closes Py4J's side first, whose clean-ups would otherwise call the JVM that is gone, retry, and log it."""
        if not self.connected():
            return
        from pyspark import SparkContext

        with contextlib.suppress(Exception):
            SparkContext._gateway.shutdown()
        SparkContext._gateway = SparkContext._jvm = None

    def end(self, connected):
        """The JVM exits when its standard input closes, once PySpark has connected to it; a JVM whose start was cut
        short is terminated at once (it would go on to write its port into a folder that PySpark has removed, and fail
        at length); killed if it must be."""
        if self.process is None:
            return
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        steps = ((None, 5),) if connected else ()
        for stop, timeout in (*steps, (self.process.terminate, 10), (self.process.kill, None)):
            if stop is not None:
                self._signalled = True
                stop()
            try:
                self.process.wait(timeout=timeout)
                break
            except subprocess.TimeoutExpired:
                continue
        self._copied()
