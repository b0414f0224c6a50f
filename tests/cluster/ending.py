"""Processes that the cluster tests start, each in a session of its own, and their ending: a driver whose Spark job
waits for ever, or a cluster that does not come up, must leave nothing behind when the test gives up on it."""
import contextlib
import os
import signal
import subprocess
import time


def started(command, **options):
    """Popen(command) in a session of its own, so that its group's signal reaches everything it starts under it."""
    return subprocess.Popen(command, start_new_session=True, **options)


def _stat(pid):
    """(parent pid, start time) of a live process, or None (also for a zombie); the start time tells a pid reused
    meanwhile apart."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            fields = handle.read().rpartition(b")")[2].split()
    except OSError:
        return None
    # After the command's closing parenthesis: state, ppid, ..., starttime (the 20th field from there).
    return None if fields[0] == b"Z" else (int(fields[1]), int(fields[19]))


def descendants(pid):
    """{pid: start time} of every process below `pid`, also those that left its group or session (Spark's Python
    daemon makes a group of its own)."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = _stat(entry)
        if stat is not None:
            children.setdefault(stat[0], []).append((int(entry), stat[1]))
    found, pending = {}, [pid]
    while pending:
        for child, start in children.get(pending.pop(), ()):
            if child not in found:
                found[child] = start
                pending.append(child)
    return found


def _alive(processes):
    return {pid: start for pid, start in processes.items() if (_stat(pid) or (None, None))[1] == start}


def _signal(process, below, number):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, number)
    for pid in _alive(below):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, number)


def end(process, grace=30):
    """Ends `process` (started by started()) and everything below it: SIGTERM to its group and to each process
    below it, then, after `grace` seconds unless all are gone by then, SIGKILL to those left. The processes below it
    are gathered while it lives, since those whose parent dies are handed to init."""
    below = descendants(process.pid)
    _signal(process, below, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while (process.poll() is None or _alive(below)) and time.monotonic() < deadline:
        below.update(descendants(process.pid))
        time.sleep(0.2)
    below.update(descendants(process.pid))
    _signal(process, below, signal.SIGKILL)
    process.wait()
    # A signal is delivered after kill() returns: the ending is over once they are gone.
    deadline = time.monotonic() + grace
    while _alive(below) and time.monotonic() < deadline:
        time.sleep(0.05)
