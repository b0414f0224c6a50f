"""MetricLogger against the standard logging.Logger writing the same message through the same kind of handler.

Each call writes RECORDS records with a few keyword fields; the handler formats them and writes to the null device.
Cases: a plain message (no "=" or "@", so nothing to redact), a message quoting a URL with its password, a record
at a level that the logger leaves out (the record is built all the same: a logging method builds it through
get_json_format before the standard logger decides by the level, so an override is called for a left-out level too;
only log_verbose with verbose logging off builds and calls nothing; the standard logger builds nothing), the plain
message again while the process holds two remembered secrets (masked by value, as while a batch job runs), and a
subclass whose get_json_format adds a field through super() against a LoggerAdapter that adds the same field.
Printed: the ratios ours / logging (above 1: slower) and the cost per record. bench/benchlib.py measures and reports.
Run from bench/: ../.venv/bin/python metric_logger.py
"""
import logging
import os

import benchlib

RECORDS = 2000
PLAIN = "Evaluated 12 metrics of the training table scored in 35 ms"
WITH_URL = "Read the table through jdbc:postgresql://monitor:S3cr3t-token@db.example:5432/credit?ssl=true"
SECRETS = {"url": "jdbc:postgresql://db.example:5432/credit", "user": "monitor", "password": "P4ss-prop-1234"}


def writing_logger(name, level):
    """A logger of its own with one handler on the null device, records kept at `level` and above."""
    logging.disable(logging.NOTSET)  # benchlib turns records below warnings off for the whole process
    logger = logging.getLogger(name)
    logger.handlers[:] = [logging.StreamHandler(open(os.devnull, "w"))]
    logger.handlers[0].setFormatter(logging.Formatter("%(message)s"))
    logger.propagate = False
    logger.setLevel(level)
    return logger


def case(side, message, kept=True, remembered=False, tagged=False):
    from orvanta.common.utils import tracewriter

    class Tagging(tracewriter.MetricLogger):
        def get_json_format(self, level, msg, **kwargs):
            record = super().get_json_format(level, msg, **kwargs)
            record["service"] = "billing"
            return record

    name = f"bench.metric_logger.{side}"
    if remembered:
        tracewriter._remember_secrets(SECRETS)
    if side == "ours":
        metric_logger = (Tagging if tagged else tracewriter.MetricLogger)(name)
        writing_logger(name, logging.INFO)
        method = metric_logger.log_info if kept else metric_logger.log_debug

        def call():
            for i in range(RECORDS):
                method(message, rows=i, table="scored")
    else:
        logger = writing_logger(name, logging.INFO)
        if tagged:
            logger = logging.LoggerAdapter(logger, {"service": "billing"})
        method = logger.info if kept else logger.debug

        def call():
            # The same fields, as the standard logger takes them.
            for i in range(RECORDS):
                method(message, extra={"rows": i, "table": "scored"})
    return call


def per_record(measured):
    return ", ".join(f"{side} {benchlib.seconds_text(measured.warm_median(side) / RECORDS)}"
                     for side in measured.sides) + " per record (warm median)"


def main():
    benchlib.header(f"{RECORDS} records: MetricLogger against logging.Logger", case_width=26, ratio="ours/logging")
    cases = [("plain message", {"message": PLAIN}),
             ("URL with a password", {"message": WITH_URL}),
             ("level left out", {"message": PLAIN, "kept": False}),
             ("plain, secrets remembered", {"message": PLAIN, "remembered": True}),
             ("get_json_format override", {"message": PLAIN, "tagged": True})]
    for label, params in cases:
        benchlib.measure(label, case, ["ours", "logging"], params, check=None, note=per_record)


if __name__ == "__main__":
    benchlib.run(main)
