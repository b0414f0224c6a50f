"""The processes of a run as the supervisor sees them: its children, which every orphan of the run becomes as it is a
child subreaper, and the standard descriptors that it was given; and the job's process's tie to it."""
import os

# Names, for the job's process, the descriptors of the launcher's channel and the supervisor's process id.
CHANNEL_VARIABLE = "ZORVANE_VEQ_LAUNCHER_CHANNEL"
_PR_SET_PDEATHSIG, _PR_SET_CHILD_SUBREAPER, _PR_GET_CHILD_SUBREAPER = 1, 36, 37
# Looked up once: a child between fork and exec (the JVM's, which sets its parent-death signal) loads no library. A
# Python built without ctypes (or without the libffi that it needs) still loads this module: the run's start says why
# it cannot go on (tied()).
try:
    import ctypes

    _LIBC_PRCTL, _UNTIED = ctypes.CDLL(None, use_errno=True).prctl, None
except (ImportError, OSError, AttributeError) as error:
    ctypes = _LIBC_PRCTL = None
    _UNTIED = error


def tied():
    """Raises RuntimeError, saying what cannot work and what to do, where this Python cannot tie the run's processes
    to the supervisor."""
    if _UNTIED is not None:
        raise RuntimeError(
            f"this Python cannot load ctypes ({type(_UNTIED).__name__}: {_UNTIED}), through which the launcher ties "
            "every process of the run to itself (each gets a parent-death signal, and the supervisor reaps the orphans "
            "as a child subreaper), so that none outlives it: the job was not started. Run the launcher with a Python "
            "whose `import ctypes` works (CPython built with its _ctypes module and the libffi library installed)")


def _prctl(option, value=0):
    return _LIBC_PRCTL(option, value, 0, 0, 0)


def _dies_with(parent, number):
    """This process gets signal `number` when its parent ends; False when the parent `parent` has gone already."""
    _prctl(_PR_SET_PDEATHSIG, number)
    return os.getppid() == parent


def _subreaper(on):
    """Makes this process a child subreaper, or not; returns what it was."""
    was = ctypes.c_int()
    _prctl(_PR_GET_CHILD_SUBREAPER, ctypes.addressof(was))
    _prctl(_PR_SET_CHILD_SUBREAPER, int(on))
    return bool(was.value)


def _stat(pid):
    """The fields of /proc/PID/stat after the command (its state, its parent, ...; the start time at 19); None when
    there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            # The command may hold blanks and parentheses: the fields follow its last ")".
            return stat.read().rpartition(b")")[2].split()
    except OSError:
        return None


def _children():
    """This process's children, ended or not, and whether each has ended (not reaped yet: its pid is not reused)."""
    me, found = os.getpid(), {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat(entry)
            if fields is not None and int(fields[1]) == me:
                found[int(entry)] = fields[0] in (b"Z", b"X")
    return found


def _usable(descriptor):
    """Whether `descriptor` was open; a closed one gets /dev/null, so that no pipe of the run takes its number."""
    try:
        os.fstat(descriptor)
        return True
    except OSError:
        null = os.open(os.devnull, os.O_RDWR)
        if null != descriptor:
            os.dup2(null, descriptor)
            os.close(null)
        return False
