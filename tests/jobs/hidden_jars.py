"""Runs the launcher as on a machine without Debian's JDBC driver packages: it looks for their jars in the folder
that the first argument names (an empty one). Usage: python hidden_jars.py FOLDER LAUNCHER-ARGUMENTS..."""
import os
import sys

from zorvane_veq_utils.joblib import launcher

folder = sys.argv.pop(1)
launcher.JDBC_JARS = tuple(os.path.join(folder, os.path.basename(jar)) for jar in launcher.JDBC_JARS)
sys.exit(launcher.main())
