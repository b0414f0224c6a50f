"""Loaded by the interpreters of a launcher run in a test of its start: the job's process (the one that the supervisor
gives its channel), where ORVANTA_TEST_WAIT_AT says, writes the file "waiting" (its pid) in its folder and waits until
the file "go" is there: here, as start-up code that is slow or never ends ("start"), as it builds its channel
("channel", when the thread that answers the supervisor starts), as it reads its command line ("command line"), or once
PySpark's context has started ("session")."""
import os
import time

_AT = os.environ.pop("ORVANTA_TEST_WAIT_AT", None) if "ZORVANE_VEQ_LAUNCHER_CHANNEL" in os.environ else None


def _wait():
    with open("waiting", "w") as handle:
        handle.write(str(os.getpid()))
    while not os.path.exists("go"):
        time.sleep(0.01)


if _AT == "start":
    _wait()
elif _AT == "channel":
    import threading

    _start = threading.Thread.start

    def _starting(thread):
        if thread.name == "launcher-answers":
            _wait()
        return _start(thread)

    threading.Thread.start = _starting
elif _AT == "command line":
    import argparse

    _parse = argparse.ArgumentParser.parse_args

    def _parsing(parser, *arguments, **options):
        _wait()
        return _parse(parser, *arguments, **options)

    argparse.ArgumentParser.parse_args = _parsing
elif _AT == "session":
    import sys

    # Once PySpark's context has started, before the launcher has taken its stop signals back: the context is wrapped
    # as soon as an import finds it loaded.
    def _wrap_context(event, arguments):
        context = sys.modules.get("pyspark.context")
        spark_context = getattr(context, "SparkContext", None)
        if event != "import" or spark_context is None or getattr(spark_context, "_waits", False):
            return
        _init = spark_context._do_init

        def _initialising(self, *arguments, **options):
            _init(self, *arguments, **options)
            _wait()

        spark_context._do_init, spark_context._waits = _initialising, True

    sys.addaudithook(_wrap_context)
