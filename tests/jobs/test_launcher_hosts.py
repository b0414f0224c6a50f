"""Hosts that call launcher.main(): their import path and main module reach the job, the site flag, stop signals
that they block, and the limit on an int's digits that they set."""
import json
import os
import sys

import pytest
from launcher_runs import (
    HELPERS_AT_START_SITE,
    LAUNCHER,
    run_to_its_end,
    signals_of,
    stops_as_their_defaults,
)
from zorvane_veq_utils.joblib import launcher

# A host that calls launcher.main() with a job class of its own main module. Its job writes what it imported: a module
# that the host put first on its import path ("first"), which the environment's path ("second") also holds.
HOST = '''
import json
import os
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class HostJob(TALVBaseJob):
    def run_job(self):
        import shadowed
        from pyspark import SparkFiles

        # But the folder of the files that Spark ships, which its context puts second.
        path = [entry for entry in sys.path if entry != SparkFiles.getRootDirectory()]
        with open("job.json", "w") as handle:
            json.dump({"path": path, "module": type(self).__module__, "shadowed": shadowed.WHERE}, handle)
        self.save_status("FINISHED")


def run():
    sys.path.insert(0, os.path.abspath("first"))
    with open("host.json", "w") as handle:
        json.dump({"path": sys.path}, handle)
    return launcher.main(["--job", "__main__.HostJob", "--arguments", "arguments.json", "--connection",
                          "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"])
'''
GUARDED = 'if __name__ == "__main__":\n    sys.exit(run())\n'


@pytest.mark.parametrize("command, script, reason", [
    (["host.py"], HOST + GUARDED, None),
    (["-m", "host"], HOST + GUARDED, None),
    # Loaded again in the job's process, the script would start a run of its own, and so on.
    (["host.py"], HOST + "sys.exit(run())\n",
     'RuntimeError: launcher.main() was called while the job\'s process loaded the host\'s main script for the job '
     'class that it defines: call it under `if __name__ == "__main__":`, or put the job class in a module'),
    (["-c"], HOST + "sys.exit(run())\n",
     "ImportError: The job class HostJob of the host's __main__ cannot be loaded in the job's process: the host has no "
     "main script that the job's process can load again (an interactive session, `python -c`, a package's __main__). "
     "Put the class in a module and name it as --job module.HostJob"),
], ids=["script", "module", "script-unguarded", "no-script"])
def test_a_host_s_import_path_and_main_module_reach_the_job(tmp_path, command, script, reason):
    """The job's process imports on the host's path, in its order, and loads a job class of the host's main module as
    multiprocessing's spawn loads it in a child (under the name __mp_main__), or says to put it in a module."""
    for folder in ("first", "second"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "shadowed.py").write_text(f"WHERE = {folder!r}\n")
    (tmp_path / "host.py").write_text(script)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    result = run_to_its_end([sys.executable, *(command + [script] if command == ["-c"] else command)],
                            tmp_path / "status.jsonl", cwd=tmp_path,
                            env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=str(tmp_path / "second")))
    records = [json.loads(line) for line in (tmp_path / "status.jsonl").read_text().splitlines()]
    if reason is None:
        assert result.returncode == 0, result.stderr[-3000:]
        assert [record["status"] for record in records] == ["FINISHED"]
        seen, host = (json.loads((tmp_path / name).read_text()) for name in ("job.json", "host.json"))
        assert seen == {"path": host["path"], "module": "__mp_main__", "shadowed": "first"}
    else:
        assert result.returncode == 1, result.stderr[-3000:]
        assert [(record["status"], record["additional_info"]["exception"]) for record in records] == [
            ("FAILED", reason)]


SITE_FLAG_HOST = """
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.launcher import _host

if sys.argv[1] == "cannot":
    # As on a Python where sys.flags cannot be set in place.
    _host._no_site_reset = lambda: None
sys.exit(launcher.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("reset", ["can", "cannot"])
def test_where_the_site_flag_cannot_be_set_back_the_job_s_process_starts_with_its_site(tmp_path, reset):
    """The job's process starts without the site and sets sys.flags.no_site back once its start-up code has run; where
    that cannot be, it starts with the site as the interpreter's start runs it: either way its start-up code has run
    and the interpreters that it starts get the site too."""
    (tmp_path / "host.py").write_text(SITE_FLAG_HOST)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    jobs = os.path.dirname(os.path.abspath(__file__))
    result = run_to_its_end(
        [sys.executable, "host.py", reset, "--job", "ending_jobs.SiteJob", "--arguments", "arguments.json",
         "--connection", "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"],
        tmp_path / "status.jsonl", cwd=tmp_path,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=f"{HELPERS_AT_START_SITE}:{jobs}"))
    assert result.returncode == 0, (result, (tmp_path / "job.log").read_text())
    assert json.loads((tmp_path / "site.json").read_text()) == {"job": [0, True], "spawned": [0, True]}
    if reset == "can":
        # (This Python is one where it can.)
        assert "-S" in launcher._host.job_command()


def test_a_site_flag_that_cannot_be_set_back_fails_nothing(monkeypatch):
    """The reset that raises, where it would not apply, leaves the flag as it is and the start going."""
    from zorvane_veq_utils.joblib.launcher import _job_start

    def refuses():
        raise OSError("no such symbol")

    monkeypatch.setattr(_job_start, "_no_site_reset", lambda: refuses)
    _job_start._site_imported_as_started()


BLOCKING_HOST = """
import json
import os
import signal
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


def blocked(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(line.split()[1] for line in status if line.startswith("SigBlk:"))


class MaskJob(TALVBaseJob):
    def run_job(self):
        # The job's parent is the host, which supervises the run.
        with open("supervisor.json", "w") as handle:
            json.dump(blocked(os.getppid()), handle)
        self.save_status("FINISHED")


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, launcher.STOP_SIGNALS)
    code = launcher.main(["--job", "__main__.MaskJob", "--arguments", "arguments.json", "--connection",
                          "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"])
    with open("host.json", "w") as handle:
        json.dump(blocked(os.getpid()), handle)
    sys.exit(code)
"""


def test_a_host_that_blocks_the_stop_signals_has_them_taken_while_main_runs_and_blocked_again_after(tmp_path):
    (tmp_path / "host.py").write_text(BLOCKING_HOST)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    result = run_to_its_end([sys.executable, "host.py"], tmp_path / "status.jsonl", cwd=tmp_path,
                            preexec_fn=stops_as_their_defaults)
    assert result.returncode == 0, (result, (tmp_path / "job.log").read_text())
    stops = set(launcher.STOP_SIGNALS)
    assert not signals_of(json.loads((tmp_path / "supervisor.json").read_text())) & stops
    assert signals_of(json.loads((tmp_path / "host.json").read_text())) & stops == stops


DIGITS_HOST = """
import sys

from zorvane_veq_utils.joblib import launcher

if __name__ == "__main__":
    sys.set_int_max_str_digits(int(sys.argv[1]))
    code = launcher.main(sys.argv[2:])
    print(sys.get_int_max_str_digits())
    sys.exit(code)
"""


@pytest.mark.parametrize("limit", [None, 1000, 640, 0], ids=["command", "lowered", "lowest", "lifted"])
def test_whatever_digit_limit_the_host_set_the_job_s_status_is_kept(tmp_path, limit):
    """The supervisor reads and writes the job's status whatever limit on an int's digits the host of main() set (the
    job's process writes within Python's default), as the command does, and leaves the host its limit."""
    (tmp_path / "host.py").write_text(DIGITS_HOST)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    run = ["--job", "ending_jobs.DigitsJob", "--arguments", "arguments.json", "--connection", "connection.json",
           "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"]
    result = run_to_its_end([*LAUNCHER, *run] if limit is None else [sys.executable, "host.py", str(limit), *run],
                            tmp_path / "status.jsonl", cwd=tmp_path,
                            env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=os.path.dirname(__file__)))
    assert result.returncode == 0, result.stderr[-3000:]
    records = [json.loads(line) for line in (tmp_path / "status.jsonl").read_text().splitlines()]
    assert [record["status"] for record in records] == ["STARTED", "FINISHED"], records
    assert records[-1]["additional_info"] == {"digits": 10**3999}
    assert "digits" not in (tmp_path / "job.log").read_text()
    if limit is not None:
        assert result.stdout.split() == [str(limit)]
