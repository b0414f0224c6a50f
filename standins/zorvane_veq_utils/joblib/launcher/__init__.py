"""Stands in for the job library's launcher, which is not part of this system.

    python -m zorvane_veq_utils.joblib.launcher --job orvanta.core.scoringrun.MetricsEvaluationJob \
        --arguments arguments.json --connection connection.json [--status-file status.jsonl] [--log-file job.log] \
        [--master spark://host:7077 | --cores 2]

The arguments file holds the job's arguments (one JSON object); the connection file holds {"location_type":
"sqlite" or "postgresql", "jdbc_connection_properties": {...}}, kept apart so that the arguments carry no secret.
The job runs on the master that --master names, else on the one that spark-submit gave this process when it started
it, else on a local session of --cores cores. The session loads the SQLite and PostgreSQL JDBC drivers (spark.jars,
which Spark also ships to the executors): the jars that spark-submit or the Spark configuration gave, else those of
Debian's packages. Log records (the job's and the library's) go to standard error, or are appended to the file that
--log-file names. A failure after the command line is read (its files, the jars, the session, the job) exits with 1,
is logged and ends the status file with a "FAILED" status that holds its reason, written before anything asks the
JVM or calls into the error (an error's text that needs either is asked for after it, within a bound); so does a job
that calls sys.exit. The status file always ends with the run's last status (a trace record is followed by it again).
A JVM that exited while the job ran is named in the last status, also after a job that reported its failure itself.
The run's end (the session's stop) takes at most STOP_SECONDS from the job's end, whatever the JVM does, and no step of
it changes the exit code. A log or status file that refuses writes is said once on standard error.
SIGTERM, SIGINT, SIGHUP or SIGQUIT to this process stops the run at any moment after that (unless the job holds the
signal with a handler of its own; the job's forked children get the handlers they had before the launcher): the status
file ends with "FAILED" naming the signal (unless the job reported its end already) and the log says so at once, the
session and its JVM are stopped, the job's threads are not waited for and the children it left are ended, and the
process exits with 128 + the signal's number, within STOP_SECONDS of the signal whatever the JVM does (the JVM is
killed then), or at once on a second stop signal. Whatever the launcher writes has the passwords of
URLs redacted (a traceback may quote a URL), until the process ends. The secrets of the connection properties and of
the --master URL are remembered as soon as they are read, so that no text of the process writes them.

The launcher's parts: _session (the session and its jars), _stop (the stop signals and the bounds that the keeper
keeps), _gateway (the JVM that the session starts), _stderr (standard error copied on redacted), _errors (what an
error says without a call into it, and the rest asked within a bound), _outcome (the run's ending, reported) and _run
(the run itself). `python -m` runs __main__.
"""
import runpy

from zorvane_veq_utils.joblib.launcher._run import main
from zorvane_veq_utils.joblib.launcher._session import (
    JDBC_JARS,
    JDBC_PACKAGES,
    LOCAL_THREADS_PER_CPU,
    jdbc_jars,
    load_job_class,
    local_master,
    local_spark_session,
    spark_session,
)
from zorvane_veq_utils.joblib.launcher._stop import (
    STOP_SECONDS,
    STOP_SECONDS_LEAST,
    STOP_SECONDS_LIMIT,
    STOP_SECONDS_VARIABLE,
    STOP_SIGNALS,
)

__all__ = ["JDBC_JARS", "JDBC_PACKAGES", "LOCAL_THREADS_PER_CPU", "STOP_SECONDS", "STOP_SECONDS_LEAST",
           "STOP_SECONDS_LIMIT", "STOP_SECONDS_VARIABLE", "STOP_SIGNALS", "jdbc_jars", "local_master",
           "local_spark_session", "spark_session", "load_job_class", "main"]

if __name__ == "__main__":
    # This file run by its path, as spark-submit runs the launcher (the path that launcher.__file__ gives): the same
    # as `python -m`.
    runpy.run_module(__spec__.parent if __spec__ else "zorvane_veq_utils.joblib.launcher", run_name="__main__",
                     alter_sys=True)
