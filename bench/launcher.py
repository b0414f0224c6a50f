"""The job launcher as a whole process: the two-process launcher (a supervisor and the job's process) against the
launcher that ran inside the job's interpreter, on a small job that finishes, on local Spark.

The peer is the launcher of the revision OLD_REVISION (the last one before the supervisor), taken out of this
repository's history into a temporary folder and put first on the import path; the rest (the package, PySpark) is the
installed one for both. The runs take turns, old and new, as whole processes (interpreter start, session, job, the
session's stop, the exit); each side's median wall time is printed with the ratio new / old (target: at most 1.05),
and both status files are compared: bench/benchlib.py reports the times and ratios, and a difference makes the script
exit with status 1. A whole process is timed here, not a call, so the turns are taken here rather than by
benchlib.measure.

Run: cd bench && ../.venv/bin/python launcher.py [PAIRS] (or `make bench`).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib

OLD_REVISION = "84398c6"
PAIRS = int(sys.argv[1]) if len(sys.argv) == 2 else 8
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOB = '''
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class CountingJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        assert self.sc.parallelize(range(1000), 2).count() == 1000
        self.logger.info("counted")
        self.save_status("FINISHED")
'''


def old_launcher(folder):
    """The old revision's stand-ins, unpacked into `folder`; its path for the import path."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", OLD_REVISION, "standins/zorvane_veq_utils"],
                             check=True, capture_output=True).stdout
    os.makedirs(folder)
    subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)
    return os.path.join(folder, "standins")


def run(folder, path):
    status = os.path.join(folder, "status.jsonl")
    with open(status, "w"):
        pass
    environment = dict(os.environ, PYSPARK_PYTHON=sys.executable,
                       PYTHONPATH=os.pathsep.join(filter(None, [path, folder])))
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", "--job", "counting_job.CountingJob",
                    "--arguments", "arguments.json", "--connection", "connection.json", "--status-file", status,
                    "--log-file", "job.log", "--cores", "1"], cwd=folder, env=environment, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - started
    with open(status) as handle:
        return seconds, [json.loads(line)["status"] for line in handle]


def main():
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "counting_job.py"), "w") as handle:
            handle.write(JOB)
        for name, content in (("arguments", {}), ("connection", {"location_type": "sqlite"})):
            with open(os.path.join(folder, f"{name}.json"), "w") as handle:
                json.dump(content, handle)
        old_path = old_launcher(os.path.join(folder, "old"))
        sides = {"new": None, "old": old_path}
        times = {name: [] for name in sides}
        statuses = {}
        # A warm-up of each (the JVM's and the interpreter's files in the page cache), then the pairs.
        for number in range(PAIRS + 1):
            for name, path in sides.items() if number % 2 else reversed(sides.items()):
                seconds, statuses[name] = run(folder, path)
                if number:
                    times[name].append(seconds)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"launcher, a job that counts 1000 rows and finishes, {PAIRS} pairs taking turns")
    for name, values in times.items():
        print(f"  {name:3}  median {benchlib.seconds_text(medians[name]):>9}  min {benchlib.seconds_text(min(values)):>9}"
              f"  max {benchlib.seconds_text(max(values)):>9}")
    ratios = [new / old for new, old in zip(times["new"], times["old"], strict=True)]
    print(f"  new / old: median of the pairs' ratios {statistics.median(ratios):.3f}, "
          f"of the medians {benchlib.ratio_text(medians['new'], medians['old'])} (target: at most 1.05)")
    print(f"  statuses: new {statuses['new']}, old {statuses['old']}")
    if statuses["new"] != statuses["old"]:
        benchlib.fail(f"the launchers' statuses differ: new {statuses['new']}, old {statuses['old']}")


if __name__ == "__main__":
    benchlib.run(main)
