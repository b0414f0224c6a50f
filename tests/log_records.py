"""The JSON log records that a named logger wrote during a test, read back from pytest's caplog."""
import json


def logged(caplog, name):
    """(level name, record document) of every record that the logger `name` wrote, in order."""
    return [(r.levelname, json.loads(r.getMessage())) for r in caplog.records if r.name == name]
