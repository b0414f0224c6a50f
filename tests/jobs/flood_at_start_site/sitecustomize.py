"""Loaded by the interpreters of a launcher run in a test of its start: the job's process (the one that the supervisor
gives its channel) first writes many lines to standard output, which keeps the supervisor copying them while the
test stops the run."""
import os
import sys

if "ZORVANE_VEQ_LAUNCHER_CHANNEL" in os.environ and "ORVANTA_TEST_FLOOD_AT_START" in os.environ:
    line = b"flood at the start " + b"f" * 80 + b"\n"
    for _ in range(int(os.environ["ORVANTA_TEST_FLOOD_AT_START"])):
        os.write(sys.stdout.fileno(), line * 100)
