import copy
import logging
import threading

import log_records
import pytest

# sex: m is the reference group. label/pred: "yes" is favourable.
#   m: labels yes, no, yes, yes   -> favourable rate 3/4
#   f: labels no, no, yes, no     -> favourable rate 1/4
CREDIT_ROWS = [
    ("m", 25, "yes", "yes", "x"),
    ("m", 35, "no", "yes", "y"),
    ("m", 45, "yes", "yes", "x"),
    ("m", 55, "yes", "no", "y"),
    ("f", 22, "no", "no", "x"),
    ("f", 33, "no", "yes", "y"),
    ("f", 44, "yes", "yes", "x"),
    ("f", 66, "no", "no", "y"),
]
CREDIT_SCHEMA = "sex string, age long, label string, pred string, region string"


@pytest.fixture(scope="session")
def credit(spark):
    return spark.createDataFrame(CREDIT_ROWS, CREDIT_SCHEMA)


BASE_CONFIGURATION = {
    "configuration": {
        "problem_type": "binary",
        "label_column": "label",
        "fairness": {
            "metrics_configuration": {},
            "protected_attributes": [
                {"feature": "sex", "reference_group": ["m"], "monitored_group": ["f"]},
                {"feature": "age", "reference_group": [[18, 40]], "monitored_group": [[41, 90]]},
            ],
            "favourable_label": ["yes"],
            "unfavourable_label": ["no"],
        },
    }
}


@pytest.fixture
def configure():
    """A fresh run configuration whose fairness "metrics_configuration" holds the given entries."""

    def make(**metrics):
        configuration = copy.deepcopy(BASE_CONFIGURATION)
        configuration["configuration"]["fairness"]["metrics_configuration"] = metrics
        return configuration

    return make


@pytest.fixture
def records(caplog):
    """(level, message) of every record that the named logger wrote during the test."""
    caplog.set_level(logging.DEBUG)

    def of(name):
        return [(level, document["message_details"]) for level, document in log_records.logged(caplog, name)]

    return of


@pytest.fixture
def round_trips(monkeypatch):
    """round_trips(run): the commands that run() sends to Spark's JVM from this thread (the gateway's finalizer
    thread, which releases Python's dropped handles whenever it runs, is left out so that the count repeats)."""
    from py4j.java_gateway import GatewayClient

    real = GatewayClient.send_command
    sent = {"count": 0}
    caller = threading.get_ident()

    def counting(self, *args, **kwargs):
        if threading.get_ident() == caller:
            sent["count"] += 1
        return real(self, *args, **kwargs)

    monkeypatch.setattr(GatewayClient, "send_command", counting)

    def count(run):
        sent["count"] = 0
        run()
        return sent["count"]

    return count
