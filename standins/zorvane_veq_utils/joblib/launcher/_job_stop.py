"""How the job's process takes the stop signals: it says who holds a signal, and unwinds its run when it is the
launcher (the supervisor keeps the bound and decides that a run is stopped)."""
import contextlib
import math
import os
import signal
import sys
import threading
import time

from zorvane_veq_utils.joblib.launcher._stop import (
    A_STOP,
    AGAIN,
    HELD_BY_THE_JOB,
    SAME_STOP_SECONDS,
    STOP_SIGNALS,
    TOOK,
    WHILE_IT_ENDS,
    _signal_name,
)


class _Stopped(KeyboardInterrupt):
    """Raised in the job's process's main thread by a stop signal. An interrupt: it passes the job's own error handling
    by, and Py4J drops the connection of a call that it cuts short, so that the next call gets an answer of its own."""

    def __init__(self, number):
        super().__init__(_signal_name(number))
        self.number = number


class _Signals:
    """The stop signals in the job's process. Until the run ends, the launcher's handler raises _Stopped in the main
    thread wherever the run waits (an import, the session's start, the job's Python code, a Spark job), at the end of
    a held block inside one; once: the job's cleanup (a `finally`, a `with` exit) is not cut short by it again. The
    supervisor hands the stop on again until the run has taken it, and it is raised again only when it was swallowed
    where Python drops what a handler raises (an at-fork hook), or where native code printed it and went on. In a
    child that the job forked the signal does what it did before the launcher took it. A signal that the process was
    started ignoring stays ignored."""

    def __init__(self):
        self.received = None
        # When the stop came to this process's main thread (a signal sent to it alone, or to the whole group).
        self.received_at = None
        self._owner = os.getpid()
        self._holding = 0
        self._pending = False
        self._handlers = {}
        self._previous = {}
        self._job_runs = False
        self._ended = False
        # Set once the run has taken the stop: it is not delivered again.
        self.taken = False
        # When the supervisor last handed a stop on; and what tells it, from the handler, of a stop that this process
        # took (`tell(TOOK, number)`) and of a second stop signal (`tell(AGAIN, number)`).
        self._handed_on = -math.inf
        self.tell = None
        # Whether the stop has been raised in the main thread (and not dropped by Python since).
        self.raised = False
        self._at_fork = False
        # Until the channel stands (`tell`), the socket on which the C-level handler writes each signal's number: the
        # handler writes a stop there too, which so reaches the supervisor whatever wake-up descriptor the start-up
        # code put in place meanwhile.
        self.woken = None

    def install(self):
        """Takes the signals over, again after PySpark has taken SIGINT for its session, or the job one for itself."""
        if threading.current_thread() is not threading.main_thread():
            return
        for number in STOP_SIGNALS:
            if number not in self._handlers:
                self._previous[number] = signal.getsignal(number)
                self._handlers[number] = (signal.SIG_IGN if self._previous[number] == signal.SIG_IGN
                                          else self._receive)
            signal.signal(number, self._handlers[number])
        if not self._at_fork:
            self._at_fork = True
            os.register_at_fork(after_in_child=self._give_back_in_child)
        for hook in ("unraisablehook", "excepthook"):
            if not isinstance(getattr(sys, hook), _Dropped):
                setattr(sys, hook, _Dropped(self, getattr(sys, hook)))

    def _give_back_in_child(self):
        # From the fork on, a child has what the signals did before the launcher took them. A handler in Python would
        # hang a child that the signal reaches just before it waits on a lock (a pool's worker that its pool ends):
        # the handler runs only when the wait returns, and the kernel's default would have ended it at once.
        for number, handler in self._handlers.items():
            if signal.getsignal(number) is handler:
                previous = self._previous[number]
                signal.signal(number, signal.SIG_DFL if previous is None else previous)
        # Its signals are its own: none wakes the supervisor.
        with contextlib.suppress(ValueError):
            signal.set_wakeup_fd(-1)

    def forked(self):
        """Whether this is a child that the job forked: nothing of the launcher's run is its."""
        return os.getpid() != self._owner

    def job_runs(self):
        """The job is about to be created: from now until its end, a stop signal that the job holds with a handler of
        its own is the job's."""
        self._job_runs = True

    def holder(self, number):
        """Who holds `number` now: the job (a handler of its own), a stop of the run, or the run's end (asked from the
        supervisor's answering thread)."""
        if self.received is None and self._ended:
            return WHILE_IT_ENDS
        if self.received is None and self._job_runs and signal.getsignal(number) is not self._handlers.get(number):
            return HELD_BY_THE_JOB
        return A_STOP

    def deliver(self, number):
        """A stop signal came to the supervisor (again, while the run has not taken it): the main thread gets it,
        whichever thread the kernel chose (a call that waits on the JVM returns only for a signal of its own); unless
        the run has ended. Returns who holds it."""
        holder = self.holder(number)
        if holder != WHILE_IT_ENDS and not (holder == A_STOP and (self.taken or self.raised)):
            self._handed_on = time.monotonic()
            signal.pthread_kill(threading.main_thread().ident, number)
        return holder

    def _receive(self, number, frame):
        if self.forked():
            previous = self._previous.get(number)
            if callable(previous):
                return previous(number, frame)
            signal.signal(number, signal.SIG_DFL)
            os.kill(os.getpid(), number)
            return None
        if self.received is not None and (self.raised or self._ended):
            # Raised once: the job's cleanup runs on; the bound, or a second signal, ends it. The copy of a signal to
            # the whole group, or the supervisor's hand-on, come within a second of the first.
            now = time.monotonic()
            if now - max(self.received_at, self._handed_on) > SAME_STOP_SECONDS:
                self._tell(AGAIN, number)
            return None
        if self._ended:
            return None
        if self.received is None:
            self.received, self.received_at = number, time.monotonic()
            # At once, not once the run has unwound: the job's cleanup may take longer than the stop's bound.
            self._tell(TOOK, number)
        if self._holding:
            self._pending = True
            return None
        self.raised = True
        raise _Stopped(self.received)

    def _tell(self, what, number):
        with contextlib.suppress(OSError):
            if self.tell is not None:
                self.tell(what, number)
            elif what == TOOK and self.woken is not None:
                # Before the channel stands the supervisor ends the process at a stop: told as the C-level handler
                # tells it (the same byte twice is the same stop).
                os.write(self.woken, bytes([number]))

    def check(self):
        """Raises the stop that came, should it have been lost on its way (an import that swallowed it)."""
        if self.received is not None and not self._ended:
            self.raised = True
            raise _Stopped(self.received)

    @contextlib.contextmanager
    def held(self):
        """A block that a stop must not cut short in the main thread (a message half written, a JVM whose process is
        not known yet): the stop is raised when the block ends."""
        if threading.current_thread() is not threading.main_thread() or self.forked():
            yield
            return
        self.hold()
        try:
            yield
        except BaseException:
            # What the block raised goes on.
            self._holding -= 1
            raise
        self.release()

    def hold(self):
        """From now until release(), a stop is held in the main thread: release() raises it."""
        self._holding += 1

    def release(self):
        self._holding -= 1
        if not self._holding and self._pending:
            self._pending = False
            self.check()

    def end(self):
        """The job has ended (or could not start): no signal raises any more."""
        self._ended = True
        self._job_runs = False
        self.install()


class _Dropped:
    """sys.unraisablehook and sys.excepthook while the launcher runs: a stop that Python dropped (raised in an at-fork
    hook or a finalizer), or that native code printed and went on from (an extension that prints why its import of
    NumPy's C interface failed), counts as not raised, so that the supervisor's next hand-on raises it again."""

    def __init__(self, signals, previous):
        self._signals, self._previous = signals, previous

    def __call__(self, *hooked):
        # The unraisable hook's one argument, or the exception hook's type, value and traceback.
        error = hooked[0].exc_value if len(hooked) == 1 else hooked[1]
        if isinstance(error, _Stopped) and not self._signals.forked():
            # Not the job's to see (it would print the handler's own traceback): the stop is raised again.
            self._signals.raised = False
            return None
        return self._previous(*hooked)
