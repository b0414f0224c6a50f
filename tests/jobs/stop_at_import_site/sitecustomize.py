"""Loaded by the interpreters of a launcher run in a test of its start: the launcher's process sends itself SIGTERM (or
the signal that ORVANTA_TEST_STOP_SIGNAL names) as it imports the module that ORVANTA_TEST_STOP_AT names."""
import os
import signal
import sys

_AT = os.environ.pop("ORVANTA_TEST_STOP_AT", None)
_SIGNAL = signal.Signals[os.environ.pop("ORVANTA_TEST_STOP_SIGNAL", "SIGTERM")]


def _stop_at(event, arguments):
    global _AT
    if event == "import" and _AT is not None and arguments[0] == _AT:
        _AT = None
        os.kill(os.getpid(), _SIGNAL)


if _AT is not None:
    sys.addaudithook(_stop_at)
