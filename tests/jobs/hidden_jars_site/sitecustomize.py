"""Loaded by every interpreter of a launcher run that hidden_jars.py starts: the JDBC jars are looked for in the folder
that it names."""
import os

if "ORVANTA_TEST_HIDDEN_JARS" in os.environ:
    from zorvane_veq_utils.joblib import launcher

    launcher.JDBC_JARS = tuple(os.path.join(os.environ["ORVANTA_TEST_HIDDEN_JARS"], os.path.basename(jar))
                               for jar in launcher.JDBC_JARS)
