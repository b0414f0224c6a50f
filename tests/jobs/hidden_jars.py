"""Runs the launcher as on a machine without Debian's JDBC driver packages: the job's process looks for their jars in
the folder that the first argument names, an empty one (hidden_jars_site/sitecustomize.py). Usage: python
hidden_jars.py FOLDER LAUNCHER-ARGUMENTS..."""
import os
import sys

folder = sys.argv.pop(1)
os.environ["ORVANTA_TEST_HIDDEN_JARS"] = os.path.abspath(folder)
site = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hidden_jars_site")
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [site, os.environ.get("PYTHONPATH")]))

from zorvane_veq_utils.joblib import launcher  # noqa: E402 (after the variables that the job's process inherits)

sys.exit(launcher.main())
