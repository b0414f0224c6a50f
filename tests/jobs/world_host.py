"""A host of the launcher whose job class, WorldJob, writes what the job's process sees of its interpreter's options
to world.json; run as `python <options> world_host.py --here`, the script writes what the same command sees itself to
here.json, as Python runs code without the launcher. Otherwise its arguments are the launcher's. A script, so that it
runs under -I and -E too, which leave the tests' folder off the import path: the job's process loads its job class as
it loads a host's main module."""
import json
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


def world():
    """What a process sees of its interpreter's options: its flags (but those of a prompt after the command, -i, the
    command's own), its warning and -X options, whether asserts run and docstrings are kept, whether standard output
    is written through (-u), whether the site was imported and the user's site enabled."""
    flags = {name: getattr(sys.flags, name) for name in type(sys.flags).__match_args__
             if name not in ("inspect", "interactive")}
    try:
        assert False
        asserts = False
    except AssertionError:
        asserts = True
    site = sys.modules.get("site")
    return {"flags": flags, "warnoptions": sys.warnoptions, "xoptions": sys._xoptions, "asserts": asserts,
            "docstrings": world.__doc__ is not None, "write_through": sys.__stdout__.write_through,
            "site": site is not None, "user site": getattr(site, "ENABLE_USER_SITE", None)}


class WorldJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        with open("world.json", "w") as handle:
            json.dump(world(), handle)
        self.save_status("FINISHED")


if __name__ == "__main__":
    if sys.argv[1:] == ["--here"]:
        with open("here.json", "w") as handle:
            json.dump(world(), handle)
        sys.exit(0)
    sys.exit(launcher.main(sys.argv[1:]))
