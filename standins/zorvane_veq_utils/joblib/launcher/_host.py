"""The host, the process that runs the supervisor: its import path and its main module, which the supervisor gives
the job's process that it starts (its command), and which the job's process takes on as it starts and loads the job
class."""
import json
import os
import sys

# Name, for the job's process, the import path of the process that runs the supervisor (the host), and how its main
# module is loaded again: {"init_main_from_name": module} or {"init_main_from_path": script}, as multiprocessing's spawn
# says it to its children, or nothing.
PATH_VARIABLE = "ZORVANE_VEQ_LAUNCHER_PATH"
MAIN_VARIABLE = "ZORVANE_VEQ_LAUNCHER_MAIN"
# Whether this process is loading the host's main script for a job class that it defines.
_loading_main = False


def host_variables():
    """The host's import path and main module, for the job's process that the supervisor starts."""
    main = sys.modules.get("__main__")
    name = getattr(getattr(main, "__spec__", None), "name", None)
    if name is not None:
        # A package's main module (the launcher's own command among them) is not run again, as spawn does not.
        loaded = {} if name.endswith(".__main__") else {"init_main_from_name": name}
    else:
        script = getattr(main, "__file__", None)
        loaded = {} if script is None else {"init_main_from_path": os.path.abspath(script)}
    # Imports look only in text entries.
    path = [entry for entry in sys.path if isinstance(entry, str)]
    return {PATH_VARIABLE: json.dumps(path), MAIN_VARIABLE: json.dumps(loaded)}


def _no_site_reset():
    """What sets sys.flags.no_site back to 0 in place, as the interpreter sets its flags (CPython's C API, through
    ctypes); None where that cannot apply: another Python, a CPython without that API or field."""
    try:
        if sys.implementation.name != "cpython":
            return None
        import ctypes

        flags = sys.flags
        index = type(flags).__match_args__.index("no_site")
        set_item, keep = ctypes.pythonapi.PyStructSequence_SetItem, ctypes.pythonapi.Py_IncRef
    except (ImportError, AttributeError, ValueError, OSError):
        return None

    def reset():
        set_item.argtypes, set_item.restype = (ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object), None
        # The call takes a reference to the value.
        keep(ctypes.py_object(0))
        set_item(flags, index, 0)

    return reset


def job_command():
    """The command of the job's process: its import path is the host's before it imports anything of its own (a
    package that the host put first would otherwise be found after the installed one, or not at all). Without the
    site's start-up code, which its first moments run once they have taken the stop signals (_job_start); where the
    flag that says so cannot be set back (_no_site_reset), with it, as before any of the launcher's code runs."""
    return [sys.executable, *(("-S",) if _no_site_reset() is not None else ()), "-c",
            f"import json, os, sys; own = sys.path[:]; sys.path[:] = json.loads(os.environ.pop({PATH_VARIABLE!r})); "
            f"from {__package__}._job_start import main; sys.exit(main(own))"]


def loading_main():
    """Whether the job's process is loading the host's main script now: a launcher.main() that it calls there is not
    under `if __name__ == "__main__":`, and would start runs without end."""
    return _loading_main


def _host_main(loaded):
    """In the job's process, the host's main module (`loaded`, as host_variables() says it), loaded as
    multiprocessing's spawn loads it in a child: run under the name __mp_main__ (its `if __name__ == "__main__":`
    block does not run) and taken as __main__. False when there is none to load (an interactive host, `python -c`, a
    package's __main__)."""
    global _loading_main

    if not loaded:
        return False
    from multiprocessing import spawn

    _loading_main = True
    try:
        spawn.prepare(loaded)
    finally:
        _loading_main = False
    return True
