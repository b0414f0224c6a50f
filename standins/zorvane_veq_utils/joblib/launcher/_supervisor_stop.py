"""The supervisor's stop: its signals, taken before the rest of the supervisor is imported, and one small state machine
for a stop (a signal, the question who holds it, the stop, its bound, a second signal). Standard library and _stop
only: the command takes the signals with this module before it imports the rest of the supervisor."""
import contextlib
import math
import os
import signal
import threading
import time

from zorvane_veq_utils.joblib.launcher._stop import (
    A_STOP,
    HELD_BY_THE_JOB,
    SAME_STOP_SECONDS,
    STOP_SIGNALS,
    WHILE_IT_ENDS,
    _signal_name,
)

# The job's process says who holds a stop signal within this, else the run counts as stopped; until the run has taken
# a stop, it is handed on again this often (the job's process raises it once: again only when it was swallowed).
_ANSWER_SECONDS, _AGAIN_SECONDS = 1.0, 0.2


def end_margin(seconds):
    """How long before a bound of `seconds` the run is killed: what killing it and copying its last output take on a
    loaded machine."""
    return min(3.0, max(2.0, seconds / 10))


class Signals:
    """The stop signals and SIGCHLD of the supervisor's process: each wakes the loop through a pipe, whose bytes are the
    signals' numbers, in the order they came. One that the launcher was started ignoring stays ignored (the job's
    process inherits that too); one that it was started with blocked is unblocked until they are given back. Only the
    main thread can take them (a host's main() in another takes none)."""

    def __init__(self):
        self.wake = None
        self._previous = {}
        # What of them the launcher's parent had blocked (spark-submit's JVM blocks SIGQUIT in the thread that starts
        # it), given back with the handlers.
        self._blocked = ()
        # The stop signals that it does not keep ignored (the job's process inherits those that it does).
        self.heeded = tuple(number for number in STOP_SIGNALS if signal.getsignal(number) != signal.SIG_IGN)

    @classmethod
    def take(cls):
        taken = cls()
        if threading.current_thread() is not threading.main_thread():
            return taken
        taken.wake, awake = os.pipe()
        for descriptor in (taken.wake, awake):
            os.set_blocking(descriptor, False)
        taken._previous[None] = signal.set_wakeup_fd(awake, warn_on_full_buffer=False)
        for number in (*STOP_SIGNALS, signal.SIGCHLD):
            taken._previous[number] = signal.getsignal(number)
            if taken._previous[number] != signal.SIG_IGN or number == signal.SIGCHLD:
                signal.signal(number, _nothing)
        taken._blocked = signal.pthread_sigmask(signal.SIG_UNBLOCK, (*STOP_SIGNALS, signal.SIGCHLD)) & {
            *STOP_SIGNALS, signal.SIGCHLD}
        return taken

    def came(self):
        """The numbers of the signals that came since the last look, in order."""
        if self.wake is None:
            return b""
        came = b""
        with contextlib.suppress(BlockingIOError):
            while chunk := os.read(self.wake, 256):
                came += chunk
        return came

    def give_back(self):
        if self._blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, self._blocked)
        for number, previous in self._previous.items():
            if number is None:
                os.close(signal.set_wakeup_fd(previous))
            elif previous is not None:
                signal.signal(number, previous)
        if self.wake is not None:
            os.close(self.wake)
        self._previous, self._blocked, self.wake = {}, (), None


def _nothing(number, frame):
    # The wake-up pipe carries the signal; the loop takes it.
    return None


# The states of a stop.
NO_STOP = "no stop"
# A signal came while the job ran: the job's process is asked who holds it (its own handler, or the launcher).
ASKED = "asked"
# The run is stopped: its "FAILED" is written, the job's process unwinds the run, the bound runs from the signal.
STOPPED = "stopped"
# A signal came once the job had ended: logged, its exit code is the run's, the run's end keeps its own bound.
LATE = "stopped while it ended"
# A bound was reached, or a second signal came: every process of the run is killed now.
KILLED = "killed"


class Stop:
    """A run's stop. `run` does what a step asks: `ask(number, hand_on)` the job's process who holds a signal (handed
    on to it, or one that came to it), `signal_job`, `stopped(number, why)` (the status and the log record), `log`,
    `kill(why)`; and says `phase` ("running", "ended", "returned") and whether the job's process is `ready()` (its
    start-up code has run; before, nothing of the job's can hold a signal, and nothing answers) and whether its last
    status is `finished_so_far()`."""

    def __init__(self, run, seconds):
        self.run, self.seconds = run, seconds
        self.state = NO_STOP
        # The signal that stopped the run, or came while it ended: the exit code's; whether the run was stopped.
        self.number, self.taken = None, False
        # Each signal asked about: when its answer is due, and when it came; those that came to the job's process (not
        # handed on to it); when each signal was last handed on (the job's process sees it come too).
        self.asked, self.came_there, self.handed_on = {}, set(), {}
        # When the stop signal to the job's process that stopped the run before it was ready came: the group's copy
        # here is the same stop.
        self.there = {}
        # When the stop is handed on again, and when the run is killed and why.
        self.again = self.deadline = self.why = None
        # The moment of the bound that runs (the run is killed `end_margin` before it).
        self.bound_at = None

    def moments(self):
        return [moment for moment in (self.deadline, self.again, *(due for due, _, _ in self.asked.values()))
                if moment is not None]

    def bound(self, why, since=None):
        self.bound_at = (time.monotonic() if since is None else since) + self.seconds
        self.deadline, self.why = self.bound_at - end_margin(self.seconds), why

    def signal(self, number, cause=None):
        """A stop signal came to the supervisor (`cause`: what stands for one, such as a parent that has gone)."""
        if self.state == KILLED:
            return
        if self.state in (STOPPED, LATE):
            if time.monotonic() - self.there.get(number, -math.inf) > SAME_STOP_SECONDS:
                self.kill(f"{_signal_name(number)} came while the run stopped")
        elif self.run.phase != "running":
            self._while_it_ends(number, time.monotonic(), cause)
        elif not self.run.ready():
            self.stop(number, time.monotonic(), cause)
        else:
            now = time.monotonic()
            self.state = ASKED
            self.asked[number] = (now + _ANSWER_SECONDS, now, cause)
            self.came_there.discard(number)
            self._ask(number, now)

    def _ask(self, number, now):
        self.handed_on[number] = now
        self.run.ask(number)

    def came_to_the_job(self, number):
        """Stop signal `number` came to the job's process, as its C-level handler wrote at once whatever the process
        does (in a native call, its handler and its answers wait for the call's end): asked about as a signal here is,
        without handing it on, and taken as the run's stop when no answer comes in time. One that this process handed
        on, or that came here too within a second (the group's), is that signal."""
        now = time.monotonic()
        if (self.taken or self.state == KILLED or self.run.phase != "running" or number in self.asked
                or now - self.handed_on.get(number, -math.inf) <= SAME_STOP_SECONDS):
            return
        if not self.run.ready():
            self.there[number] = now
            self.stop(number, now)
            return
        self.state = ASKED
        self.asked[number] = (now + _ANSWER_SECONDS, now, None)
        self.came_there.add(number)
        self.run.ask(number, hand_on=False)

    def answered(self, number, holder, earlier=None, since=None):
        """The job's process says who holds signal `number`; and `earlier`, a stop signal that came to it first (at
        `since`): sent to it alone (more than SAME_STOP_SECONDS before this one, which is then a second signal), else to
        the whole group (the same stop)."""
        if number not in self.asked:
            return
        came, cause = self.asked.pop(number)[1:]
        self.came_there.discard(number)
        if holder == A_STOP and earlier is not None and since is not None and since < came - SAME_STOP_SECONDS:
            self.stop(earlier, since)
            self.kill(f"{_signal_name(number)} came while the run stopped")
        elif holder == WHILE_IT_ENDS:
            # The job's process had begun its end when the question came: its "ended" may not have been read yet.
            self._while_it_ends(number, came, cause)
        elif holder != HELD_BY_THE_JOB:
            self.stop(number, came, cause)
        elif not self.asked and self.state == ASKED:
            self.state = NO_STOP

    def second_to_the_job(self, number, earlier, since):
        """A second stop signal came to the job's process alone, `earlier` (at `since`) its first: the run ends at once,
        as at a second signal here."""
        if self.state == KILLED:
            return
        self.stop(earlier, since)
        self.kill(f"{_signal_name(number)} came while the run stopped")

    def job_stopping(self, number, came_here, since=None, unwound=True):
        """The job's process took a stop itself (at `since`): a signal sent to it alone, or to the whole group, whose
        copy to this process is among `came_here` (its wake-up byte was written before this process could read the
        job's word); that copy is the same stop, not a second one. The other signals in `came_here` are taken as they
        came. The bound runs from the first signal of the stop, here or there; it is handed on until the run has
        `unwound`."""
        same = self.state == NO_STOP
        for other in came_here:
            if same and other == number:
                same = False
                continue
            if other in STOP_SIGNALS:
                self.signal(other)
        since = time.monotonic() if since is None else since
        later = [other for other, (_, came, _) in self.asked.items() if since < came - SAME_STOP_SECONDS]
        if later:
            # Its word came after a signal here that came more than a second after its own: a second signal.
            self.stop(number, since)
            self.kill(f"{_signal_name(later[0])} came while the run stopped")
            return
        came, cause = since, None
        if number in self.asked:
            # The stop that this process handed on (its handler may tell it before the answer comes): its signal, or
            # what stands for one (spark-submit gone).
            came, cause = self.asked[number][1:]
        self.stop(number, min([came, *(asked for _, asked, _ in self.asked.values())]), cause)
        if unwound:
            self.again = None

    def stop(self, number, came, cause=None):
        if self.taken or self.state == KILLED:
            return
        self.state, self.number, self.taken = STOPPED, number, True
        # Every question is answered by the stop.
        self.asked.clear()
        self.came_there.clear()
        self.bound(f"The stop is about to outlast its bound of {self.seconds:g} s", came)
        self.run.stopped(number, cause)
        if self.run.phase == "running":
            self.again = time.monotonic() + _AGAIN_SECONDS

    def _while_it_ends(self, number, came, cause):
        """A stop signal, or what stands for one, once the job has ended. Spark-submit's end before the job's process
        ended is the run's reason unless the job finished, in whichever order its end and the failure's report arrive
        (on a loaded machine its end may be seen after the failure that it caused); a signal is logged and its exit
        code is the run's."""
        if cause is not None and not self.run.finished_so_far():
            self.stop(number, came, cause)
        else:
            self._late(number)
        if self.run.phase == "returned":
            self.kill(None)

    def _late(self, number):
        if self.number is None:
            self.state, self.number = LATE, number
            self.run.log(f"The job {self.run.options.job} was stopped by {_signal_name(number)} while it ended")

    def phase(self, phase, since=None):
        """The job's process says where it is: "ended" (the run's end begins, `since` that moment) or "returned"."""
        self.again = None
        if phase == "ended":
            if not self.taken and self.state != KILLED:
                self.bound(f"The run's end is about to outlast its bound of {self.seconds:g} s", since)
        elif self.taken and self.state != KILLED:
            # The threads that the job left are not waited for.
            self.deadline = min(self.deadline or math.inf, time.monotonic() + self.run.exit_functions_seconds)
            self.why = None

    def job_ended(self):
        """The job's process has ended: a signal still asked about is answered by it (the job set it back to its
        default)."""
        if self.asked:
            number, (_, came, cause) = min(self.asked.items())
            self.asked.clear()
            self.came_there.clear()
            self.stop(number, came, cause)

    def timers(self):
        now = time.monotonic()
        for number, (due, came, cause) in list(self.asked.items()):
            if now >= due and self.asked.pop(number, None) is not None:
                # No answer: the job's process cannot run Python now (a native call holds it), or has not started.
                if number not in self.came_there:
                    self.run.signal_job(number)
                self.stop(number, came, cause)
        if self.again is not None and now >= self.again:
            self._ask(self.number, now)
            self.again = now + _AGAIN_SECONDS
        if self.deadline is not None and now >= self.deadline:
            self.kill(self.why)

    def kill(self, why):
        self.state = KILLED
        self.deadline, self.again, self.asked = None, None, {}
        self.came_there.clear()
        self.run.kill(why)
