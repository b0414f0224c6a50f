"""Loaded by the interpreters of a launcher run in a test of its start: the job's process (the one that the supervisor
gives its channel), where ORVANTA_TEST_WAIT_AT says, writes the file "waiting" (its pid) in its folder and waits until
the file "go" is there: here, as start-up code that is slow or never ends ("start"), as it builds its channel
("channel", when the thread that answers the supervisor starts), as it reads its command line ("command line"), as it
imports PySpark ("pyspark"), as it starts its session's JVM (in the held start of its process, "jvm"), or once
PySpark's context has started ("session").

First, as start-up code that changes the process's signal handling, ORVANTA_TEST_START_SIGNALS: "wake-up" puts a
wake-up descriptor of its own in place (as an event loop's signal handling, or an agent, does), "default" sets the stop
signals back to their defaults, "ignore" ignores them, "handler" takes them with a handler of its own, "block" blocks
them in the main thread and leaves them blocked (as an agent that blocks them around a thread's start and forgets to
restore them does), "ignore block" does both of these."""
import os
import signal
import time

_CHANNEL = "ZORVANE_VEQ_LAUNCHER_CHANNEL" in os.environ
_AT = os.environ.pop("ORVANTA_TEST_WAIT_AT", None) if _CHANNEL else None
_SIGNALS = os.environ.pop("ORVANTA_TEST_START_SIGNALS", None) if _CHANNEL else None
_STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
# What the start-up code keeps: its wake-up socket's ends, and the stops that its handler took.
kept, taken = [], []

if _SIGNALS == "wake-up":
    import socket

    kept.extend(socket.socketpair())
    kept[1].setblocking(False)
    signal.set_wakeup_fd(kept[1].fileno())
elif _SIGNALS in ("default", "ignore", "ignore block"):
    for _number in _STOPS:
        signal.signal(_number, signal.SIG_DFL if _SIGNALS == "default" else signal.SIG_IGN)
elif _SIGNALS == "handler":
    for _number in _STOPS:
        signal.signal(_number, lambda number, frame: taken.append(number))
if _SIGNALS in ("block", "ignore block"):
    signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)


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
elif _AT == "pyspark":
    import sys

    def _at_pyspark(event, arguments):
        global _AT
        if event == "import" and arguments[0] == "pyspark" and _AT == "pyspark":
            _AT = None
            _wait()

    sys.addaudithook(_at_pyspark)
elif _AT == "jvm":
    import sys

    def _at_jvm(event, arguments):
        global _AT
        if event == "subprocess.Popen" and _AT == "jvm" and any("spark-submit" in str(word) for word in arguments[1]):
            _AT = None
            _wait()

    sys.addaudithook(_at_jvm)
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
