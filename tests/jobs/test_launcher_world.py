"""More rows of the launcher's endings table (launcher_runs.how_a_run_ends runs each and checks its end): the
job's process runs as Python would run the job itself, with the interpreter options of the launcher's command; and a
status file on a disk that fills keeps only whole lines."""
import json
import os
import subprocess
import sys
import sysconfig

import launcher_runs
import pytest
from zorvane_veq_utils.joblib.launcher._host import command_options, job_command

HERE = os.path.dirname(os.path.abspath(__file__))
# A host whose job writes what the job's process sees of its interpreter's options (world.json), and that writes what
# its own command sees (here.json) when run with --here.
WORLD_HOST = os.path.join(HERE, "world_host.py")
# What the environment would switch on, which -E and -I leave out.
PYTHON_VARIABLES = {"PYTHONDONTWRITEBYTECODE": "1", "PYTHONUNBUFFERED": "1", "PYTHONWARNINGS": "default::ImportWarning"}


@pytest.mark.parametrize("python_options, environment", [
    pytest.param(["-O", "-s", "-u", "-bb", "-d", "-W", "error", "-X", "dev", "-X", "int_max_str_digits=5000"],
                 {"PYTHONUNBUFFERED": ""}, id="separate-options"),
    pytest.param(["-vqObsWdefault::UserWarning", "-Xutf8"], {"PYTHONUNBUFFERED": ""}, id="joined-options"),
    pytest.param(["-E"], PYTHON_VARIABLES, id="environment-left-out"),
    pytest.param(["-I"], PYTHON_VARIABLES, id="isolated"),
    pytest.param(["-P", "-B"], {}, id="safe-path"),
    # The command's own -S: the job's process gets no site either (its packages come through PYTHONPATH).
    pytest.param(["-S"], {"PYTHONPATH": f"{sysconfig.get_paths()['purelib']}:{HERE}"}, id="site-left-out"),
])
def test_the_job_s_process_has_the_interpreter_options_of_the_command(tmp_path, record_property, monkeypatch,
                                                                       python_options, environment):
    """A row of the endings table whose launcher's command is `python <options> world_host.py`: the job finishes, and
    its process saw the flags, warning options and -X options that the same command sees when it runs the job's code
    itself, and ran the site's start-up code as that command does (not when it has -S)."""
    monkeypatch.setattr(launcher_runs, "LAUNCHER", [sys.executable, *python_options, WORLD_HOST])
    launcher_runs.how_a_run_ends(tmp_path, record_property, "__main__.WorldJob", {}, [], environment, None, 0,
                                 ["STARTED", "FINISHED"], None, None)
    # The environment that the endings table gives the launcher.
    here = subprocess.run([sys.executable, *python_options, WORLD_HOST, "--here"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120,
                          env={**os.environ, "PYSPARK_PYTHON": sys.executable, "PYTHONPATH": HERE, **environment})
    assert here.returncode == 0, here.stderr
    seen, itself = (json.loads((tmp_path / name).read_text()) for name in ("world.json", "here.json"))
    assert seen == itself


@pytest.mark.parametrize("command, options, job", [
    pytest.param(["python", "-m", "launcher", "-O"], [], [], id="none"),
    # Joined as schedulers write them; a -W or -X value joined or the next word; -i is the command's own.
    pytest.param(["python", "-OOisWerror", "-X", "dev", "-Xutf8", "-m", "launcher"],
                 [("-O", None), ("-O", None), ("-i", None), ("-s", None), ("-W", "error"), ("-X", "dev"),
                  ("-X", "utf8")], ["-O", "-O", "-s", "-W", "error", "-X", "dev", "-X", "utf8"], id="joined"),
    # Nothing after -c (a host's command) or a script is an option of the interpreter's.
    pytest.param(["python", "-E", "-c", "code", "-O"], [("-E", None)], ["-E"], id="host-command"),
    pytest.param(["python", "-I", "--check-hash-based-pycs", "always", "host.py", "-S"],
                 [("-I", None), ("--check-hash-based-pycs", "always")], ["-I", "--check-hash-based-pycs", "always"],
                 id="script"),
    # A -W value that looks like an option is a value.
    pytest.param(["python", "-W", "-S", "-m", "launcher"], [("-W", "-S")], ["-W", "-S"], id="value-like-an-option"),
])
def test_the_command_s_options_are_read_as_the_interpreter_reads_them(command, options, job):
    assert command_options(command) == options
    started = job_command(command)
    # The launcher's own -S (its first moments run the site) follows them; the job's site is run.
    assert started[1:-2] == [*job, "-S"] and started[-1].endswith("main(own, site=True))")


def test_a_command_without_the_site_keeps_it_out_of_the_job():
    started = job_command(["python", "-Es", "-S", "-m", "launcher"])
    assert started[1:-2] == ["-E", "-s", "-S"] and started[-1].endswith("main(own, site=False))")


@pytest.fixture
def one_page_left(tmp_path):
    """The run's status file on a file system that has one page of memory left (a small tmpfs, filled but for that
    page): status.jsonl in the run's folder links to it."""
    small = tmp_path / "small"
    small.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(small)], capture_output=True,
                                 text=True, timeout=60)
    except OSError as error:
        pytest.skip(f"no small file system can be mounted here: {error}")
    if mounted.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {mounted.stderr.strip()}")
    try:
        sizes = os.statvfs(small)
        (small / "filler").write_bytes(b"x" * ((sizes.f_blocks - 1) * sizes.f_frsize))
        assert os.statvfs(small).f_bavail == 1
        (tmp_path / "status.jsonl").symlink_to(small / "status.jsonl")
        yield small
    finally:
        subprocess.run(["umount", "-l", str(small)], capture_output=True, timeout=60)


@pytest.mark.parametrize("job, exit_code, statuses, logged", [
    # A status longer than what is left: the file takes it in part, and the launcher cuts that part off, so that every
    # line of the file is whole; the job's last status, which fits, ends the file. The line lost fails the run.
    pytest.param("corner_jobs.FillingJob", 1, ["STARTED", "FINISHED"],
                 "zorvane_veq_utils.launcher: 1 line to the status file status.jsonl was lost: it refused it; the run "
                 "exits with 1", id="status-longer-than-the-disk-has-left"),
])
def test_a_status_file_on_a_disk_that_fills_keeps_whole_lines(tmp_path, record_property, one_page_left, job,
                                                              exit_code, statuses, logged):
    launcher_runs.how_a_run_ends(tmp_path, record_property, job, {}, ["--cores", "1"], {}, None, exit_code,
                                 statuses, None, logged)
    assert (tmp_path / "status.jsonl").read_text().endswith("\n")
