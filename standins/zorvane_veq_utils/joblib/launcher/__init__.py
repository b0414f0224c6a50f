"""Stands in for the job library's launcher, which is not part of this system.

    python -m zorvane_veq_utils.joblib.launcher --job orvanta.core.scoringrun.MetricsEvaluationJob \
        --arguments arguments.json --connection connection.json [--status-file status.jsonl] [--log-file job.log] \
        [--master spark://host:7077 | --cores 2]

The arguments file holds the job's arguments (one JSON object); the connection file holds {"location_type":
"sqlite" or "postgresql", "jdbc_connection_properties": {...}}, kept apart so that the arguments carry no secret.
The job runs on the master that --master names, else on the one that spark-submit gave this process when it started
it, else on a local session of --cores cores, with the SQLite and PostgreSQL JDBC drivers in spark.jars.

Two processes. The command is the supervisor (_supervisor): it runs no job code and imports no PySpark, NumPy or
pandas. It starts the job's process (_job: the same interpreter, in the same process group), which loads the job,
starts the session, runs the job, stops the session and ends as Python ends. The supervisor is the only writer of the
status file, the --log-file (else standard error) and the run's standard output and error: the job's process sends it
statuses, traces, log records and its phases on a socket (_channel) that tells each writer apart (a child that the job
forks sends its records and log records there too, but never the run's word), and its output and the JVM's come
through pipes that the supervisor copies line by line with the passwords of URLs and the remembered secrets redacted.
A stop signal to the supervisor is the job's when a handler of the job's holds it (the job's process says so within a
second), else the supervisor writes "FAILED" at once and the job's process unwinds its run (_job_stop); the job's
process's handler tells the supervisor at once of a stop that it took alone, which is then the same. The job's process
starts with the stop signals blocked and without the site's start-up code (_job_start): it takes them and unblocks
them before that code runs, so that no stop has its default effect there and nothing that the start-up code starts
inherits them blocked, and takes them back, with its wake-up descriptor, unblocked in its main thread, once that code
has returned; and Python's C-level handler writes each signal's number on a socket to the supervisor, which so knows
of a stop to it during a native call too, and kills it at a stop before it is ready (its start-up code has run).
The supervisor unblocks the stop signals that its parent left blocked (spark-submit's JVM blocks SIGQUIT). It
keeps the bounds (STOP_SECONDS, or ZORVANE_VEQ_STOP_SECONDS) of a stop and of the run's end: at the bound, or at a
second stop signal to it or to the job's process, it kills every process of the run, whatever they do. It writes
"FAILED" for a job's process that dies before its run's end, and, as a child subreaper, ends every process of the run
that the job's process leaves. Killed alone, it takes the job's process with it, and that its JVM (a parent-death
signal in each); the job's own children stay. Under spark-submit, whose JVM is the session's and the supervisor's
parent, that JVM's end stops the run, and a failure that it causes is not the job's. A host's main() runs the job's
process on the host's import path, and a job class of the host's __main__ as multiprocessing's spawn runs one.

The modules say their side by their names. The supervisor's, which import nothing of the job's side: _supervisor (its
loop), _supervisor_output (the run's output, a writer thread per target, so that no reader holds it), _supervisor_stop
(its signals and the stop's states), _supervisor_processes (the job's process started, every child reaped, those left
ended). The job's process's: _job_start (its first moments, which take the stop signals before the site's start-up
code runs), _job, _job_stop (its stop signals' handler), _job_outcome (the run's ending, reported),
_job_gateway (the JVM that the session starts), _job_session (the session and its jars, the job class), _job_errors
(what needs the JVM or a call into the error, asked within a bound). What both use, none of which imports PySpark, NumPy
or pandas: _channel (the messages between them), _options (the command line and its files), _stop (the stop signals,
their bound and names, and who holds one), _errors (what an error says without a call into it), _host (the host's import
path and main module, and the job's process's command), _texts (the launcher's "FAILED" and log records), _processes
(the kernel's process options). The command (__main__) takes its signals once five modules have loaded, none of which
imports more than the standard library: the packages zorvane_veq_utils and zorvane_veq_utils.joblib, this one, _stop and
_supervisor_stop; then it imports the rest of the supervisor. This package loads the session's names (JDBC_JARS,
spark_session, ...) from _job_session only when they are asked for.
"""
import _signal
import sys


def _the_command():
    """Whether this process is the launcher's command (`python -m` this package, or this file run by its path, as
    spark-submit runs it), not a host or the job's process that imports it."""
    if __name__ == "__main__":
        return True
    arguments = iter(getattr(sys, "orig_argv", ())[1:])
    for argument in arguments:
        if argument.startswith("--"):
            if argument == "--check-hash-based-pycs":
                next(arguments, None)
            continue
        if argument == "-" or not argument.startswith("-"):
            return False
        # Flags may be joined, as schedulers' commands often write them (`-sm`, `-OOm`, `-Wdefault`): the first that
        # takes a value takes the rest of the argument, or the next one.
        for at, flag in enumerate(argument[1:], 2):
            if flag in "cmWX":
                value = argument[at:] or next(arguments, "")
                if flag == "m":
                    return value in (__name__, f"{__name__}.__main__")
                if flag == "c":
                    return False
                break
    return False


if _the_command() and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    # Until the command takes its signals (a moment from now), SIGINT ends it as its default does, without Python's
    # KeyboardInterrupt traceback. (The interpreter's own module, loaded already: `signal` would take a while.)
    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)

import importlib  # noqa: E402
import runpy  # noqa: E402

from zorvane_veq_utils.joblib.launcher._stop import (  # noqa: E402
    STOP_SECONDS,
    STOP_SECONDS_LEAST,
    STOP_SECONDS_LIMIT,
    STOP_SECONDS_VARIABLE,
    STOP_SIGNALS,
)

# The session's names are the job's process's: loaded when asked for, so that the supervisor, which imports this
# package first, loads nothing of the job's side.
_SESSION_NAMES = ("JDBC_JARS", "JDBC_PACKAGES", "LOCAL_THREADS_PER_CPU", "jdbc_jars", "load_job_class", "local_master",
                  "local_spark_session", "spark_session")


def __getattr__(name):
    if name in _SESSION_NAMES:
        return getattr(importlib.import_module(f"{__name__}._job_session"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    # help() and completion list what dir() gives: the names loaded when asked for are there too, unloaded.
    return sorted({*globals(), *_SESSION_NAMES})


def main(argv=None):
    """Runs the job that the command line `argv` names (sys.argv's when None) in a process of its own, under this one,
    as the launcher's command does, and returns the exit code."""
    # Imported when called: the command takes its signals before it imports the supervisor.
    from zorvane_veq_utils.joblib.launcher._supervisor import main

    return main(argv)


__all__ = ["JDBC_JARS", "JDBC_PACKAGES", "LOCAL_THREADS_PER_CPU", "STOP_SECONDS", "STOP_SECONDS_LEAST",
           "STOP_SECONDS_LIMIT", "STOP_SECONDS_VARIABLE", "STOP_SIGNALS", "jdbc_jars", "local_master",
           "local_spark_session", "spark_session", "load_job_class", "main"]

if __name__ == "__main__":
    # This file run by its path, as spark-submit runs the launcher (the path that launcher.__file__ gives): the same
    # as `python -m`.
    runpy.run_module(__spec__.parent if __spec__ else "zorvane_veq_utils.joblib.launcher", run_name="__main__",
                     alter_sys=True)
