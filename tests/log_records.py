"""The JSON log records that a named logger wrote during a test, read back from pytest's caplog."""
import json


def logged(caplog, name):
    """(level name, record document) of every record that the logger `name` wrote, in order."""
    return [(r.levelname, json.loads(r.getMessage())) for r in caplog.records if r.name == name]


def warnings(caplog, prefix="orvanta"):
    """The message of every WARNING record that the logger `prefix`, or a logger below it, wrote, in order."""
    return [json.loads(r.getMessage())["message_details"] for r in caplog.records
            if r.levelname == "WARNING" and (r.name == prefix or r.name.startswith(prefix + "."))]
