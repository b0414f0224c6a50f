"""The job's process, which the supervisor starts: it loads the job, starts the session, runs the job, reports to the
supervisor and stops the session, and ends as Python ends (exit functions, then the interpreter's finalization). A
child that the job forks and that leaves the job's code ends with its own code and leaves the run alone."""
import time

from zorvane_veq_utils.joblib.launcher._channel import Channel
from zorvane_veq_utils.joblib.launcher._errors import _loaded, _own_text, _text_without_calls
from zorvane_veq_utils.joblib.launcher._job_errors import _asked, _result
from zorvane_veq_utils.joblib.launcher._job_gateway import _Gateway
from zorvane_veq_utils.joblib.launcher._job_outcome import _Outcome
from zorvane_veq_utils.joblib.launcher._job_session import load_job_class, spark_session
from zorvane_veq_utils.joblib.launcher._options import parser, read_connection, read_json
from zorvane_veq_utils.joblib.launcher._stop import _stop_seconds

# How long the JVM is given to exit once a call of the job found the connection to it gone (Py4J said so, or the error
# is a refused or broken connection): its sockets close as it exits, so that the exit follows at once.
_JVM_GOING_SECONDS = 5.0
# Under spark-submit, how long a failure waits for the supervisor's stop once spark-submit's JVM has exited (its end
# makes the stop). How long it waits for that exit is the stop's bound: its shutdown hooks run first, which take
# longer on a loaded machine. A context that the JVM stopped without exiting delays the job's failure that long.
_PARENT_SECONDS = 10.0


def _session(job_class, options, gateway, signals):
    with gateway.watching(signals):
        try:
            return spark_session(job_class.__name__, options.master, options.cores)
        except Exception as error:
            said = gateway.last_said()
            if said is None:
                raise
            # The JVM has exited: the error's text is not asked of it.
            text = _own_text(error)
            raise RuntimeError(f"{_text_without_calls(error) if text is None else text} {said}") from error


def _connection_lost(error):
    """Whether `error`, or an error that it came from, is a connection that failed: Py4J's or the system's."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, ConnectionError) or type(error).__name__ == "Py4JNetworkError":
            return True
        error = error.__cause__ or error.__context__
    return False


def _submitted_going(spark, gateway):
    """Under spark-submit, whether its JVM, which holds the session and is the supervisor's parent, is going: its
    shutdown stops the session's context first (which fails the Spark job that waits), and once it has exited it
    refuses the call. False when it does not answer in time (a JVM lost in garbage collection): the failure is the
    job's."""
    if spark is None or not gateway.submitted():
        return False

    def stopped():
        try:
            return bool(spark.sparkContext._jsc.sc().isStopped())
        except Exception as error:
            return _connection_lost(error)

    return _result(_asked(stopped), _JVM_GOING_SECONDS) is True


def _shutting_down(spark):
    """Whether the session's JVM has begun to exit by itself (a SIGTERM of its own runs its shutdown hooks, the first of
    which stops the context and so fails the Spark job that waits): it refuses a new shutdown hook from then on, and the
    connection once it has exited."""
    try:
        jvm = spark._jvm
        runtime, hook = jvm.java.lang.Runtime.getRuntime(), jvm.java.lang.Thread()
        runtime.addShutdownHook(hook)
        runtime.removeShutdownHook(hook)
    except Exception as error:
        # Java's refusal, or a call that found the connection closing: Py4J's error either way (PySpark's converter of
        # Java's errors asks the JVM again, and raises Py4J's own when it finds the JVM gone).
        kind = _loaded("py4j.protocol", "Py4JError")
        return kind is not None and isinstance(error, kind) or _connection_lost(error)
    return False


def _await_the_parent(spark, gateway, outcome):
    """A failure that spark-submit's end caused is not the job's, even if the job reported it: spark-submit's end stops
    the run (the supervisor sees its parent gone and hands the stop on, which raises here). Returns when it is not
    going, or no stop came."""
    if _submitted_going(spark, gateway):
        outcome.parent_going()
        if gateway.submitted_exited(_stop_seconds()):
            time.sleep(_PARENT_SECONDS)


def _stop(spark, gateway, outcome, stopped, jvm_gone):
    connected = gateway.connected()
    try:
        # A JVM that has exited would fail every call, and Py4J would log each failure.
        if spark is not None and not jvm_gone and not gateway.exited():
            spark.stop()
    except Exception as error:
        # After a stop, a JVM that the signal ended too (sent to the whole process group; spark-submit's too) is no
        # news; else one that exits by itself meanwhile (its shutdown hooks may take a while) is named instead.
        # Under spark-submit, a session that its JVM's end took is no news either, stop or not: that end stops the
        # run, whichever the launcher sees first.
        if not (gateway.exited(wait=10 if stopped else _JVM_GOING_SECONDS)
                or gateway.submitted_exited(10 if stopped else _JVM_GOING_SECONDS)):
            outcome.log_now(f"The Spark session could not be stopped: {_text_without_calls(error)}")
    finally:
        gateway.disconnect()
        gateway.end(connected)


def _started(options, signals, outcome, gateway):
    """The job, created once its files are read and its session has started."""
    arguments = read_json(options.arguments, "arguments")
    connection, properties = read_connection(options)
    outcome.loading = True
    job_class = load_job_class(options.job)
    # The job's imports may have wrapped the stop in an error of their own, or swallowed it.
    signals.check()
    spark = _session(job_class, options, gateway, signals)
    signals.install()
    return spark, outcome.start(lambda: job_class(spark, arguments, properties,
                                                  connection.get("location_type", "sqlite"), options.status_file),
                                signals)


def _run_job(options, signals, outcome, gateway, session):
    try:
        signals.release()
        spark, job = _started(options, signals, outcome, gateway)
        session.append(spark)
        outcome.running = True
        job.run_job()
    except BaseException as error:
        return error
    return None


def run(options, signals, outcome, gateway):
    """The run in the job's process; returns its exit code."""
    session, error, ran, ended = [None], None, False, time.monotonic()
    while True:
        # A stop (or PySpark's interrupt) that comes between the job's end and the signals' end is taken here.
        try:
            if not ran:
                ran = True
                error = _run_job(options, signals, outcome, gateway, session)
                ended = time.monotonic()
                if error is not None and signals.received is None:
                    _await_the_parent(session[-1], gateway, outcome)
            signals.end()
            break
        except KeyboardInterrupt as stop:
            error = error or stop
    if signals.forked():
        # A child that the job forked, leaving the job's code: Python ends it as it would without the launcher.
        if error is not None:
            raise error
        return 0
    spark = session[-1]
    signals.taken = True
    number = outcome.settle(error, signals)
    code = 128 + number if number is not None else 0 if error is None else 1
    failure = number is None and error is not None
    # A failure's status is sent before anything waits (a memory killer may end this process at any moment).
    named = failure and _step(outcome, "report the failure", outcome.fail_now, error, gateway)
    # The run's end is bounded from the job's end (the clock is the machine's, the supervisor's too).
    outcome.phase("ended", code, since=ended)
    # Whether the JVM exited before the launcher ended it: a call that found it gone is logged by Py4J first.
    lost = outcome.py4j_complained() or _connection_lost(error)
    jvm_gone = (number is None and (error is not None or lost)
                and (named or gateway.gone(wait=_JVM_GOING_SECONDS if lost else 0)))
    # A JVM that had begun to exit as the job failed is asked while the failure is reported (it may not answer), and
    # its exit awaited: what Py4J logged as it went, and the session's stop, are no news.
    asked, going = time.monotonic(), None
    if failure and not jvm_gone and spark is not None and not gateway.submitted():
        going = _asked(_shutting_down, spark)
    if failure:
        _step(outcome, "report the failure", outcome.fail, error, gateway, jvm_gone)
    exited = jvm_gone or (going is not None
                          and _result(going, max(0.0, asked + _JVM_GOING_SECONDS - time.monotonic())) is True
                          and gateway.gone(wait=_JVM_GOING_SECONDS))
    _step(outcome, "stop the Spark session", _stop, spark, gateway, outcome, number is not None, exited)
    # After the session's stop, which waits for spark-submit's JVM when it finds it going: what Py4J logged as a JVM
    # went is no news.
    _step(outcome, "write Py4J's records", outcome.release_py4j,
          signals.received is None and not exited and not gateway.submitted_exited(0))
    if failure and not jvm_gone and gateway.ended_by_itself():
        _step(outcome, "name the JVM's exit", outcome.jvm_exited, error, gateway)
    # What the job holds (a file that it left open) is let go as the job's own code would let it go, before the
    # interpreter's end, which finalizes what is left in no set order (a text file after the file under it).
    outcome.job = None
    return code


def _step(outcome, what, step, *arguments):
    """A step of the run's end. One that fails is logged, and the steps after it run all the same: nothing here may
    change the run's exit code (an import that a stop left half done fails again here)."""
    try:
        return step(*arguments)
    except BaseException as error:
        outcome.log_now(f"The run's end could not {what}: {_text_without_calls(error)}")
        return None


def main(signals):
    """The run, once the process's first moments (_job_start) have taken the stop signals (`signals`, holding one that
    came, which the run takes) and run the site's start-up code."""
    # Again: the start-up code may have taken one for itself.
    signals.install()
    channel = Channel(signals)
    options = parser().parse_args()
    outcome = _Outcome(options, channel, _stop_seconds())
    gateway = _Gateway(lambda target, text: channel.send("output", target=target, text=text))
    outcome.log_to_supervisor(lambda: signals.received is not None or gateway.exited())
    code = run(options, signals, outcome, gateway)
    if not signals.forked():
        outcome.phase("returned", code)
    return code
