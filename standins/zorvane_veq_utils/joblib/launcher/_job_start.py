"""The job's process's first moments. The interpreter starts without the site's start-up code (`python -S`) and with
the stop signals blocked (the supervisor spawns it so), so that a stop while it starts has no default effect; here,
before the start-up code (the site's .pth files, sitecustomize, usercustomize) runs, the launcher's handlers stand and
the signals are unblocked. So the start-up code runs as it would without the launcher: what it starts, at once or
from a thread of its own later, inherits no blocked stop signal; a stop meanwhile is held, and the supervisor, told at
once by Python's C-level handler (and by the launcher's handler, whatever wake-up descriptor the start-up code put in
place), ends the process that has not said that it is ready. Whatever the start-up code did to the signal handling,
the launcher's handlers and wake-up descriptor stand again once it has returned, and the stop signals are unblocked
in the main thread. Of the launcher only _job_stop, _processes, _stop and _host, which import the standard library
alone: nothing of the job's side is imported before the start-up code has run."""
import contextlib
import os
import signal
import sys

from zorvane_veq_utils.joblib.launcher._host import _no_site_reset
from zorvane_veq_utils.joblib.launcher._job_stop import _Signals
from zorvane_veq_utils.joblib.launcher._processes import CHANNEL_VARIABLE, _dies_with
from zorvane_veq_utils.joblib.launcher._stop import STOP_SIGNALS


def _site_imported_as_started():
    """sys.flags says that the site was imported at the start, as it is once the start-up code has run: the flag that
    `-S` set would otherwise reach every interpreter that the job starts as multiprocessing's spawn does, which would
    find none of the site's packages. Where the reset cannot apply (the supervisor then starts this process without
    `-S`: _host), the flag stays and nothing fails."""
    reset = _no_site_reset()
    if reset is not None:
        with contextlib.suppress(Exception):
            reset()


def _take_back(signals, woken):
    """The launcher's handling, whatever the start-up code did to it: its handlers (a stop signal that the code set to
    its default, ignored or took for itself), the C-level handler's wake-up descriptor (one that it put in place, as an
    event loop or an agent does), and the stop signals unblocked in the main thread (an agent that blocks them around
    a thread's start and forgets to restore them would leave every later stop waiting there, never taken). Last, so
    that a stop that waits blocked meets the launcher's handler and descriptor."""
    signals.install()
    with contextlib.suppress(ValueError, OSError):
        signal.set_wakeup_fd(woken, warn_on_full_buffer=False)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def main(own_path, site=True):
    """Takes the stop signals, runs the site's start-up code on `own_path` (the import path that the interpreter
    computed, as the command found it) unless the launcher's command left the site out (`site`), then the job's
    process on the host's import path, which the command put in place. Returns the exit code."""
    host_path = sys.path[:]
    # Without the launcher the start-up code runs before the interpreter puts the command's entry first.
    own_path = own_path if sys.flags.safe_path else own_path[1:]
    _, _, supervisor, woken = os.environ[CHANNEL_VARIABLE].split(",")
    woken = int(woken)
    signals = _Signals()
    signals.install()
    # Raised where the run takes it: not inside the start-up code, which may swallow it.
    signals.hold()
    # Python's C-level handler writes each signal's number there at once, whatever the main thread holds; so does the
    # launcher's handler until the channel stands.
    os.set_inheritable(woken, False)
    os.set_blocking(woken, False)
    signal.set_wakeup_fd(woken, warn_on_full_buffer=False)
    signals.woken = woken
    # Nothing of the run outlives a supervisor that is killed, not even a start-up code that never ends.
    if not _dies_with(int(supervisor), signal.SIGKILL):
        sys.exit("zorvane_veq_utils.launcher: the supervisor has gone")
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    if site and sys.flags.no_site:
        _site_imported_as_started()
        sys.path[:] = own_path
        try:
            # As the interpreter's start imports it, which runs the start-up code.
            import site  # noqa: F401
        finally:
            sys.path[:] = host_path
            _take_back(signals, woken)
    from zorvane_veq_utils.joblib.launcher._job import main

    return main(signals)
