"""A batch job's own logger (its records redacted as they are logged) against a logging.Logger that redacts nothing,
writing the same records through the same kind of handler, while the job's connection secrets are remembered.

Each call writes RECORDS records. Cases: a message formatted with arguments, one of which is the remembered
password; the same message with fields given as `extra=` (a text that quotes a URL with its password, a number);
the first message on a logger that the job's logger's getChild made. The ratio of the first case is the one to
compare between builds: a record without fields must cost no more than it did. Printed: the ratios ours / logging
(above 1: slower) and the cost per record. bench/benchlib.py measures and reports.
Run from bench/: ../.venv/bin/python job_logger.py
"""
import logging

import benchlib
from metric_logger import RECORDS, SECRETS, per_record, writing_logger

MESSAGE = "login with password %s refused after %d tries on %s"
SERVER = "jdbc:postgresql://db.example:5432/credit"


def case(side, fields=False, child=False):
    from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob

    from orvanta.common.utils import tracewriter

    class BenchJob(TALVBaseJob):
        def run_job(self):
            pass

    tracewriter._remember_secrets(SECRETS)
    if side == "ours":
        logger = BenchJob(None, {}).logger
        if child:
            logger = logger.getChild("db")
        logger = writing_logger(logger.name, logging.INFO)
    else:
        logger = writing_logger("bench.job_logger.logging", logging.INFO)
    extra = {"dsn": f"jdbc:postgresql://monitor:{SECRETS['password']}@db.example:5432/credit", "rows": 3}

    def call():
        for i in range(RECORDS):
            logger.info(MESSAGE, SECRETS["password"], i, SERVER, extra=extra if fields else None)
    return call


def main():
    benchlib.header(f"{RECORDS} records: a job's logger against logging.Logger", case_width=26, ratio="ours/logging")
    cases = [("arguments", {}),
             ("arguments and fields", {"fields": True}),
             ("child's arguments", {"child": True})]
    for label, params in cases:
        benchlib.measure(label, case, ["ours", "logging"], params, check=None, note=per_record)


if __name__ == "__main__":
    benchlib.run(main)
