"""Where the launcher's test jobs mark that they have reached a point: a file that holds the pid of the process that
got there, written from the job's Python code or from a Spark task."""
import os
import time


def mark(path):
    with open(path, "w") as handle:
        handle.write(str(os.getpid()))


def sleep_in_a_task(marker):
    def task(rows):
        mark(marker)
        time.sleep(120)
        return rows

    return task
