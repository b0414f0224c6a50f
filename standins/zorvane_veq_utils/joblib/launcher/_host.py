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


# The interpreter's options that take a value (joined, as `-Werror`, or the next word), and those after which the
# command (-c) or the module (-m) follows: no option comes after them.
_VALUED, _LAST = "WX", "cm"
_VALUED_LONG = ("--check-hash-based-pycs",)
# The command's options that are not the job's: a prompt once the command has run (-i), a script's first line skipped
# (-x); and the site's start-up code left out (-S), which the job's process gets apart.
_NOT_HANDED_ON = ("-i", "-x", "-S")


def command_options(argv=None):
    """The interpreter options of this process's command (`argv`, its whole command line: sys.orig_argv by default)
    as the interpreter read them, those before the script, -c or -m, each as (option, its value or None): `-OOsWerror`
    is -O, -O, -s and -W error. Read from the command, not from sys.flags: what the environment set (PYTHONOPTIMIZE,
    PYTHONWARNINGS, ...) reaches the job's process through its environment, and would count twice. Where Python keeps
    no command line (an embedded interpreter), those that sys.flags, sys.warnoptions and sys._xoptions give."""
    words = list(sys.orig_argv if argv is None else argv)[1:]
    if argv is None and not sys.orig_argv:
        # Late: only an embedded interpreter needs it, and the job's process imports this module in its first moments.
        import subprocess

        words = [*subprocess._args_from_interpreter_flags(), "-c", ""]
    options, index = [], 0
    while index < len(words):
        word = words[index]
        index += 1
        if word in _VALUED_LONG and index < len(words):
            options.append((word, words[index]))
            index += 1
            continue
        if not word.startswith("-") or word in ("-", "--") or word.startswith("--"):
            break
        letters = word[1:]
        while letters:
            letter, letters = letters[0], letters[1:]
            if letter in _LAST:
                return options
            if letter in _VALUED:
                if not letters and index < len(words):
                    letters, index = words[index], index + 1
                options.append((f"-{letter}", letters))
                break
            options.append((f"-{letter}", None))
    return options


def job_command(argv=None):
    """The command of the job's process: the interpreter options of the launcher's command (`argv`: sys.orig_argv's),
    as the job would have them run by that command itself (but -i and -x, a command's own); its import path is the
    host's before it imports anything of its own (a package that the host put first would otherwise be found after
    the installed one, or not at all). Without the site's start-up code, which its first moments run once they have
    taken the stop signals (_job_start); where the flag that says so cannot be set back (_no_site_reset), with it, as
    before any of the launcher's code runs. A command's own -S keeps the site out of the job too."""
    options = command_options(argv)
    site = ("-S", None) not in options
    words = [word for option in options if option[0] not in _NOT_HANDED_ON for word in option if word is not None]
    delayed = not site or _no_site_reset() is not None
    return [sys.executable, *words, *(("-S",) if delayed else ()), "-c",
            f"import json, os, sys; own = sys.path[:]; sys.path[:] = json.loads(os.environ.pop({PATH_VARIABLE!r})); "
            f"from {__package__}._job_start import main; sys.exit(main(own, site={site}))"]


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
