"""The run: the command line, the job's files, the session, the job, and the run's end, whatever ends it."""
import argparse
import json
import threading

from orvanta.common.utils.tracewriter import _remember_secrets, redact_credentials

from zorvane_veq_utils.joblib.launcher._errors import _text_without_calls
from zorvane_veq_utils.joblib.launcher._gateway import _Gateway
from zorvane_veq_utils.joblib.launcher._outcome import _Outcome
from zorvane_veq_utils.joblib.launcher._session import load_job_class, spark_session
from zorvane_veq_utils.joblib.launcher._stop import _Signals, _stop_seconds, _Stopped

# How long the JVM is given to exit once a call of the job found the connection to it gone (Py4J said so, or the error
# is a refused or broken connection): its sockets close as it exits, so that the exit follows at once.
_JVM_GOING_SECONDS = 5.0


class _RedactingParser(argparse.ArgumentParser):
    def error(self, message):
        # An option it cannot read is quoted with its value, which may be a master URL with its password.
        super().error(redact_credentials(message))


def _parser():
    parser = _RedactingParser(prog="python -m zorvane_veq_utils.joblib.launcher")
    parser.add_argument("--job", required=True, help="module.Class of the job")
    parser.add_argument("--arguments", required=True, help="JSON file of the job's arguments")
    parser.add_argument("--connection", required=True, help="JSON file of the location type and JDBC properties")
    parser.add_argument("--status-file", help="JSON-lines file that receives statuses and traces")
    parser.add_argument("--log-file", help="file that log records are appended to, instead of standard error")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--master", help="Spark master URL, e.g. spark://host:7077 (default: spark-submit's or local)")
    # No default here: argparse would not see a --cores equal to it beside --master.
    where.add_argument("--cores", type=int, help="cores of the local session when no master is given (default 2)")
    return parser


def _read_json(path, what):
    with open(path, encoding="utf-8") as handle:
        try:
            value = json.load(handle)
        except ValueError as error:
            # The decoder's message says where, never what: the connection file holds passwords.
            raise ValueError(f"The {what} file {path} is not JSON: {error}") from None
    if not isinstance(value, dict):
        raise ValueError(f"The {what} file must hold one JSON object")
    return value


_JSON_TYPES = {list: "an array", str: "a text", bool: "true or false", int: "a number", float: "a number"}


def _connection_properties(connection):
    properties = connection.get("jdbc_connection_properties")
    if properties is not None and not isinstance(properties, dict):
        # Named as the file names it, before anything reads the value (it may hold passwords).
        raise TypeError('The "jdbc_connection_properties" of the connection file must be a JSON object, not '
                        f"{_JSON_TYPES.get(type(properties), type(properties).__name__)}")
    return properties


def _session(job_class, options, gateway, signals):
    with gateway.watching(signals):
        try:
            return spark_session(job_class.__name__, options.master, options.cores)
        except Exception as error:
            said = gateway.last_said()
            if said is None:
                raise
            # The JVM has exited: the error's text is not asked of it.
            raise RuntimeError(f"{_text_without_calls(error)} {said}") from error


def _connection_lost(error):
    """Whether `error`, or an error that it came from, is a connection that failed: Py4J's or the system's."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, ConnectionError) or type(error).__name__ == "Py4JNetworkError":
            return True
        error = error.__cause__ or error.__context__
    return False


def _stop(spark, gateway, outcome, stopped, jvm_gone):
    connected = gateway.connected()

    def stop():
        try:
            # A JVM that has exited would fail every call, and Py4J would log each failure.
            if spark is not None and not jvm_gone and not gateway.exited():
                spark.stop()
        except Exception as error:
            if gateway.killed:
                # At the bound: the keeper killed the JVM and says so itself.
                return
            if not stopped():
                # The job's outcome is reported already; this must not hide it. A JVM that exits by itself meanwhile
                # (its shutdown hooks may take a while) is named instead.
                if not gateway.exited(wait=_JVM_GOING_SECONDS):
                    outcome.log_now(f"The Spark session could not be stopped: {_text_without_calls(error)}")
            elif not gateway.exited(wait=10):
                # After a stop, a JVM that the signal ended too (sent to the whole process group) is no news; its
                # shutdown hooks may take a while.
                outcome.log_now(f"The Spark session could not be stopped after the stop ({type(error).__name__})")
        finally:
            gateway.disconnect()

    # A JVM that does not answer must not hold the run: the keeper's bound of the run's end comes first, and this
    # thread ends the JVM all the same after a while.
    stopping = threading.Thread(target=stop, daemon=True)
    stopping.start()
    stopping.join(timeout=60)
    gateway.end(connected)


def main(argv=None):
    """Runs the job that the command line `argv` names (sys.argv's when None), as the launcher's command does, and
    returns the exit code. A stop that outlasts its bound, a second stop signal, or a run's end (the session's stop)
    that outlasts the bound ends this process at once."""
    return _main(argv, for_process=False)


def _main(argv, for_process):
    """The run; `for_process`: the launcher's own process, which it ends (never returns)."""
    options = _parser().parse_args(argv)
    _remember_secrets(options.master)
    outcome = _Outcome(options)
    gateway = _Gateway()
    signals = _Signals(outcome, gateway)
    signals.install()
    if not for_process:
        try:
            return _run(options, signals, outcome, gateway)
        finally:
            signals.restore()
    try:
        code = _run(options, signals, outcome, gateway)
    except BaseException as error:
        # A fault of the run's end itself: the run's status is written already.
        outcome.log_now(f"The run's end failed: {_text_without_calls(error)}")
        code = 1 if signals.code is None else signals.code
    # The signals stay taken until the process ends: a stop while a thread that the job left holds it ends it.
    signals.exit_process(code)


def _run(options, signals, outcome, gateway):
    spark = error = None
    try:
        try:
            outcome.log_to(options.log_file,
                           lambda: signals.received is not None or gateway.killed or gateway.exited())
            signals.seconds = _stop_seconds()
            arguments = _read_json(options.arguments, "arguments")
            connection = _read_json(options.connection, "connection")
            properties = _connection_properties(connection)
            _remember_secrets(properties)
            job_class = load_job_class(options.job)
            # The job's imports may have wrapped the stop in an error of their own, or swallowed it.
            signals.check()
            spark = _session(job_class, options, gateway, signals)
            signals.install()
            signals.job_runs()
            job = outcome.start(lambda: job_class(spark, arguments, properties,
                                                  connection.get("location_type", "sqlite"), options.status_file),
                                signals)
            job.run_job()
        except BaseException as caught:
            error = caught
        finally:
            signals.end()
    except _Stopped as stop:
        # The one stop that the handler raises, come while the error before it was being taken.
        error = stop
    number = outcome.settle(error, signals)
    code = 128 + number if number is not None else 0 if error is None else 1
    signals.code = code
    # Whether the JVM exited before the launcher ended it: a call that found it gone is logged by Py4J first.
    lost = outcome.py4j_complained() or _connection_lost(error)
    jvm_gone = (number is None and (error is not None or lost)
                and gateway.gone(wait=_JVM_GOING_SECONDS if lost else 0.2))
    if number is None and error is not None:
        _step(outcome, "report the failure", outcome.fail, error, gateway, jvm_gone)
    _step(outcome, "write Py4J's records", outcome.release_py4j,
          signals.received is None and not jvm_gone and not gateway.killed)
    _step(outcome, "stop the Spark session", _stop, spark, gateway, outcome, lambda: signals.received is not None,
          jvm_gone)
    if number is None and error is not None and not jvm_gone and gateway.ended_by_itself():
        _step(outcome, "name the JVM's exit", outcome.jvm_exited, error, gateway)
    if signals.received is not None and code < 128:
        # It came while the run was ending: what the job reported stands.
        code = 128 + signals.received
    return code


def _step(outcome, what, step, *arguments):
    """A step of the run's end. One that fails is logged, and the steps after it run all the same: nothing here may
    change the run's exit code (an import that a stop left half done fails again here)."""
    try:
        return step(*arguments)
    except BaseException as error:
        outcome.log_now(f"The run's end could not {what}: {_text_without_calls(error)}")
        return None
