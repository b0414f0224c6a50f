"""The stop of a run and its bound: the stop signals, and the keeper, a thread that reports a stop at once, ends the
process at the bound or at a second signal, and bounds the run's own end too. What the keeper does waits on no lock
that another thread may hold and never asks the JVM: it writes through descriptors opened at the start, kills the JVM
by its process id and ends with os._exit."""
import atexit
import collections
import contextlib
import math
import os
import select
import signal
import sys
import threading
import time
import traceback

from zorvane_veq_utils.joblib.launcher import _stderr

# What stops a run: a scheduler's SIGTERM, Ctrl-C's SIGINT, the SIGHUP of a closed terminal or a dropped remote
# session, Ctrl-\'s SIGQUIT.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
_STOP_NUMBERS = frozenset(STOP_SIGNALS)
# The longest a stop takes from its signal to the process's end, and the run's end from the job's; then the JVM is
# killed, whatever it does. Under the 30 s that schedulers commonly grant before SIGKILL, and far more than a session
# that answers needs to stop.
STOP_SECONDS = 25
# Another bound (a scheduler that grants less), from STOP_SECONDS_LEAST to STOP_SECONDS_LIMIT.
STOP_SECONDS_VARIABLE = "ZORVANE_VEQ_STOP_SECONDS"
STOP_SECONDS_LEAST, STOP_SECONDS_LIMIT = 5, 90
# What ending the process at once may take (the JVM's last output and standard error handed on): the JVM is killed
# this long before the bound. Of it, _END_NOW_WAITS may go to waiting for the output; the rest is left to a busy
# machine's scheduling.
_END_NOW_SECONDS = 1.0
_END_NOW_WAITS = 0.6
# Written to the signals' wake-up pipe to wake the keeper: no signal has this number.
_WAKE = b"\0"
# After a stop, how long the exit functions (a pool's finalizer among them) may take, and then how long the job's
# children that are left are given to end on SIGTERM before SIGKILL.
_EXIT_FUNCTIONS_SECONDS = 3.0
_CHILDREN_SECONDS = 1.0


def _children():
    """The process ids of this process's children that have not been reaped."""
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    # The command may hold blanks and parentheses: the fields follow its last ")".
                    fields = stat.read().rpartition(b")")[2].split()
            except OSError:
                continue
            if int(fields[1]) == me:
                found.append(int(entry))
    return found


def _end_children(seconds):
    """Ends the children that the job left (a pool whose finalizer could not end its workers: a group's signal killed
    one that held the pool's lock, and the pool forked others): SIGTERM, then SIGKILL to those left after
    `seconds`."""
    children = _children()
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in children:
            with contextlib.suppress(OSError):
                os.kill(pid, number)
        until = time.monotonic() + seconds
        while children and time.monotonic() < until:
            children = [pid for pid in children if not _reaped(pid)]
            time.sleep(0.02)
        if not children:
            return


def _reaped(pid):
    with contextlib.suppress(ChildProcessError):
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    return True


def _stop_seconds():
    """The bound of a stop: STOP_SECONDS, unless the environment gives another."""
    text = os.environ.get(STOP_SECONDS_VARIABLE, "").strip()
    if not text:
        return STOP_SECONDS
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not STOP_SECONDS_LEAST <= seconds <= STOP_SECONDS_LIMIT:
        raise ValueError(f"{STOP_SECONDS_VARIABLE} must be a number of seconds from {STOP_SECONDS_LEAST} to "
                         f"{STOP_SECONDS_LIMIT}, not {text!r}")
    return seconds


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class _Stopped(KeyboardInterrupt):
    """Raised in the main thread by a stop signal. An interrupt: it passes the job's own error handling by, and Py4J
    drops the connection of a call that it cuts short, so that the next call gets an answer of its own."""

    def __init__(self, number):
        super().__init__(_signal_name(number))
        self.number = number


def _stack_of(thread_id):
    frame = sys._current_frames().get(thread_id)
    return "".join(traceback.format_stack(frame)).rstrip() if frame is not None else "(unknown)"


class _Signals:
    """The stop signals (STOP_SIGNALS). The first one stops the run. A thread of its own, the keeper, reports it at
    once, whatever the main thread waits on, and bounds the stop: when it outlasts STOP_SECONDS, or when a second stop
    signal comes, the JVM is killed and the process ends, with the first signal's exit code. The run's own end (the
    report of a failure, the session's stop) has the same bound from the job's end, with the run's exit code. In the
    main thread the signal raises _Stopped wherever the run waits (the session's start, the job's Python code, a Spark
    job); in a held block, when the block ends; once the run ends, nowhere. A signal that the process was started
    ignoring stays ignored."""

    def __init__(self, outcome, gateway):
        self.received = None
        self.seconds = STOP_SECONDS
        # The exit code of a run that has ended without a stop, once it is known.
        self.code = None
        self._outcome = outcome
        self._gateway = gateway
        self._raised = False
        self._handled = False
        self._returned = False
        self._holding = 0
        self._handlers = {}
        self._previous = {}
        self._wakeup = None
        self._ending_deadline = None
        # Whether the job runs: a stop signal that a handler of the job's holds then is the job's, not a stop.
        self._job_runs = False
        # Whoever takes it ends the process with the code it decided, and never gives it back.
        self._deciding = threading.Lock()
        self._fork_masks = threading.local()

    def install(self):
        """Takes the signals over, again after PySpark has taken SIGINT for its session."""
        if threading.current_thread() is not threading.main_thread():
            return
        for number in STOP_SIGNALS:
            if number not in self._handlers:
                self._previous[number] = signal.getsignal(number)
                self._handlers[number] = (signal.SIG_IGN if self._previous[number] == signal.SIG_IGN
                                          else self._receive)
            signal.signal(number, self._handlers[number])
        if self._wakeup is None:
            # Every signal that has a handler is written to this pipe, in whichever thread it lands: the keeper learns
            # of it there, even when the main thread is held in a call that no signal interrupts.
            wakeups, self._wakeup = os.pipe()
            os.set_blocking(self._wakeup, False)
            self._previous_wakeup = signal.set_wakeup_fd(self._wakeup, warn_on_full_buffer=False)
            threading.Thread(target=self._keep, args=(wakeups,), daemon=True).start()
            os.register_at_fork(before=self._before_fork, after_in_parent=self._after_fork,
                                after_in_child=self._forked)
        else:
            # Taken back from a job that took it for itself (asyncio's add_signal_handler does).
            signal.set_wakeup_fd(self._wakeup, warn_on_full_buffer=False)

    def _before_fork(self):
        # A signal that reached the child before its handlers are reset would run the launcher's handler there and
        # write to the keeper's pipe: the stop signals wait, blocked in the forking thread, until then.
        if self._wakeup is not None:
            self._fork_masks.mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def _after_fork(self):
        mask = getattr(self._fork_masks, "mask", None)
        if mask is not None:
            self._fork_masks.mask = None
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def _forked(self):
        """In a child that the job forked (a pool's worker, os.fork): nothing of the launcher runs there. Its stop
        signals get what the process had before the launcher took them, and no wake-up descriptor, so that a signal to
        the child (a pool that ends its workers) never reaches the keeper as a stop of the run."""
        if self._wakeup is None:
            return
        for number, handler in self._handlers.items():
            if signal.getsignal(number) is handler:
                previous = self._previous[number]
                signal.signal(number, signal.SIG_DFL if previous is None else previous)
        previous = signal.set_wakeup_fd(-1)
        if previous != self._wakeup:
            # A job's own (asyncio's) stays its own.
            signal.set_wakeup_fd(previous, warn_on_full_buffer=False)
        with contextlib.suppress(OSError):
            os.close(self._wakeup)
        self._wakeup = None
        self._handlers = {}
        # Blocked, a signal that came meanwhile is pending: it comes now, to what the child has.
        self._after_fork()

    def job_runs(self):
        """The job is about to be created: from now until its end, a stop signal that the job holds with a handler of
        its own is the job's."""
        self._job_runs = True

    def _jobs_own(self, number):
        return self._job_runs and signal.getsignal(number) is not self._handlers.get(number)

    def _keep(self, wakeups):
        main = threading.main_thread().ident
        # The signals that the keeper sent to the main thread, which come back through the pipe.
        echoes = collections.Counter()
        seen = 0
        deadline = next_forward = None
        with open(wakeups, "rb", buffering=0) as numbers:
            while True:
                now = time.monotonic()
                waits = [moment - now for moment in (deadline, next_forward, self._ending_deadline)
                         if moment is not None]
                ready, _, _ = select.select([numbers], [], [], max(0.0, min(waits)) if waits else None)
                received = numbers.read(64) if ready else b""
                if ready and not received:
                    return
                for number in received:
                    if number not in _STOP_NUMBERS:
                        continue
                    if echoes[number]:
                        echoes[number] -= 1
                        continue
                    if self._jobs_own(number):
                        continue
                    seen += 1
                    if seen > 1:
                        self._end_now(f"{_signal_name(number)} came while the run stopped")
                    if self.received is None:
                        self.received = number
                    deadline = time.monotonic() + self.seconds - _END_NOW_SECONDS
                    next_forward = time.monotonic()
                    # Nothing that the report meets may take the bound away.
                    with contextlib.suppress(Exception):
                        self._outcome.stop(self.received, _stack_of(main))
                    if self._returned:
                        self._end_now(None)
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    self._end_now(f"The stop is about to outlast its bound of {self.seconds:g} s")
                ending = self._ending_deadline
                if ending is not None and now >= ending:
                    self._end_now(f"The run's end is about to outlast its bound of {self.seconds:g} s")
                if next_forward is not None and now >= next_forward:
                    # A signal that another thread received interrupts no call of the main thread (a wait for a Spark
                    # job's answer would hold the handler back until the job ends): the main thread is sent it again,
                    # until its handler has run. Not while PySpark's handler holds SIGINT: it would raise its
                    # interrupt again and again.
                    if self._handled or signal.getsignal(self.received) != self._receive:
                        next_forward = None
                    else:
                        echoes[self.received] += 1
                        signal.pthread_kill(main, self.received)
                        next_forward = time.monotonic() + 0.2

    def _end_now(self, why):
        """Ends the process with the stop's exit code (the run's, without a stop), its JVM killed: nothing that the run
        still waits on holds it."""
        code = 128 + self.received if self.received is not None else 1 if self.code is None else self.code
        # Held for good: the main thread, freed by the JVM's death, must not end the process with another code first,
        # nor write after the last status.
        self._deciding.acquire()
        with contextlib.suppress(Exception):
            self._outcome.seal()
        if why is not None:
            with contextlib.suppress(Exception):
                self._outcome.log_now(f"{why}: its JVM is killed and the process ends now (exit {code})")
        with contextlib.suppress(Exception):
            self._gateway.kill(seconds=_END_NOW_WAITS / 2)
        with contextlib.suppress(Exception):
            _stderr._end_standard_error(seconds=_END_NOW_WAITS / 2)
        if self.received is not None:
            with contextlib.suppress(Exception):
                _end_children(_CHILDREN_SECONDS / 4)
        os._exit(code)

    def restore(self):
        self._ending_deadline = None
        for number, previous in self._previous.items():
            if previous is not None:
                signal.signal(number, previous)
        if self._wakeup is not None:
            signal.set_wakeup_fd(self._previous_wakeup)
            # The keeper reads the end of the pipe and ends.
            os.close(self._wakeup)
            self._wakeup = None

    def exit_process(self, code):
        """Ends the process once main() has returned `code`, as the interpreter would (the job's threads waited for,
        then the exit functions), but that after a stop the job's threads are not waited for, and that the exit code
        that the keeper decided first stands. From now on a stop ends the process at once (a thread that the job left
        may hold it); the run's end is over, so its bound is too."""
        self._ending_deadline = None
        self._returned = True
        if self.received is None:
            # The interpreter's own wait for the non-daemon threads, which marks the main thread as ended first.
            threading._shutdown()
            atexit._run_exitfuncs()
        else:
            exiting = threading.Thread(target=atexit._run_exitfuncs, daemon=True)
            exiting.start()
            exiting.join(timeout=_EXIT_FUNCTIONS_SECONDS)
            # Unless the exit functions got as far.
            _stderr._end_standard_error(seconds=_END_NOW_WAITS)
            _end_children(_CHILDREN_SECONDS)
        _stderr._flush_within(sys.stdout, _END_NOW_WAITS)
        if self.received is not None and code < 128:
            code = 128 + self.received
        self._deciding.acquire()
        os._exit(code)

    def _receive(self, number, frame):
        self._handled = True
        self._outcome.close()
        if self.received is None:
            self.received = number
        if not self._holding and not self._raised:
            self._raise()

    def _raise(self):
        self._raised = True
        raise _Stopped(self.received)

    def check(self):
        """Raises the stop that came, should it have been lost on its way (an import that swallowed it)."""
        if self.received is not None:
            raise _Stopped(self.received)

    @contextlib.contextmanager
    def held(self):
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
        if not self._holding and self.received is not None and not self._raised:
            self._raise()

    def end(self):
        """The job has ended (or could not start): no signal raises any more, and the run's end is bounded."""
        self._holding += 1
        self._job_runs = False
        self.install()
        self._ending_deadline = time.monotonic() + self.seconds - _END_NOW_SECONDS
        if self._wakeup is not None:
            with contextlib.suppress(OSError):
                os.write(self._wakeup, _WAKE)
