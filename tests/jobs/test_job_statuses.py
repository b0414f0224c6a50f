"""A job's statuses: kept, in memory and in the status file, whatever their additional_info holds."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class Untellable:
    def __str__(self):
        raise RuntimeError("no text")


def itself():
    holder = []
    holder.append(holder)
    return {"loop": holder}


@pytest.mark.parametrize("info, written", [
    # JSON cannot take these: each is written as its text, the rest as it is
    ({"exception": ValueError("x")}, {"exception": "x"}),
    ({"rows": np.int64(3), "share": 0.5, "mean": np.float64(0.25)}, {"rows": "3", "share": 0.5, "mean": 0.25}),
    ({"by": {("sex", "female"): 2, 1: None}}, {"by": {"('sex', 'female')": 2, "1": None}}),
    (itself(), {"loop": ["[[...]]"]}),
    # without a text of its own, the object's default name
    ({"cause": Untellable()}, re.compile(r'\{"cause": "<[\w.]*Untellable object at 0x[0-9a-f]+>"\}')),
], ids=["exception", "numpy number", "keys", "inside itself", "no text"])
@pytest.mark.parametrize("with_file", [False, True], ids=["in memory", "in the file"])
def test_a_status_is_kept_whatever_its_additional_info_holds(tmp_path, info, written, with_file):
    status_file = tmp_path / "status.jsonl" if with_file else None
    job = TALVBaseJob(None, {}, status_file=status_file and str(status_file))
    job.save_status("FAILED", info)
    # In memory the values stay as the job gave them.
    assert job.statuses == [{"status": "FAILED", "additional_info": info}]
    if with_file:
        (line,) = status_file.read_text().splitlines()
        record = json.loads(line)
        assert record.keys() == {"status", "additional_info", "time"} and record["status"] == "FAILED"
        kept = record["additional_info"]
        if isinstance(written, re.Pattern):
            assert written.fullmatch(json.dumps(kept)), kept
        else:
            assert kept == written


def test_a_status_that_json_takes_is_written_as_before(tmp_path):
    status_file = tmp_path / "status.jsonl"
    job = TALVBaseJob(None, {}, status_file=str(status_file))
    job.save_status("STARTED")
    job.save_status("FAILED", {"exception": "x", "names": ("a", "b"), "n": 3, "ok": True, "nan": float("nan"),
                               "nested": {"k": [1, {"x": None}]}})
    started, failed = status_file.read_text().splitlines(keepends=True)
    time_of = json.loads(failed)["time"]
    assert started == f'{{"status": "STARTED", "time": "{json.loads(started)["time"]}"}}\n'
    assert failed == ('{"status": "FAILED", "additional_info": {"exception": "x", "names": ["a", "b"], "n": 3, '
                      '"ok": true, "nan": NaN, "nested": {"k": [1, {"x": null}]}}, "time": "' + time_of + '"}\n')


class Counted:
    """Counts how often its text is asked for."""

    asked = 0

    def __str__(self):
        Counted.asked += 1
        return "counted"


def test_a_trace_is_followed_by_the_last_status_as_it_was_written(tmp_path):
    # A host reads the last line: it is the status, written again from what the file took the first time.
    status_file = tmp_path / "status.jsonl"
    job = TALVBaseJob(None, {}, status_file=str(status_file))
    job.save_exception_trace("before any status")
    job.save_status("FAILED", {"exception": Counted()})
    try:
        raise ValueError("x")
    except ValueError:
        job.save_exception_trace("x")
    records = [json.loads(line) for line in status_file.read_text().splitlines()]
    assert [record.get("status") for record in records] == [None, "FAILED", None, "FAILED"], records
    assert records[3] == dict(records[1], time=records[3]["time"]) == {
        "status": "FAILED", "additional_info": {"exception": "counted"}, "time": records[3]["time"]}
    assert "ValueError: x" in records[2]["traceback"] and Counted.asked == 1


DEEP_STATUS = """
import json, sys
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob

def nested(depth, inner):
    for level in range(depth):
        inner = {"level": inner} if level % 2 else [inner]
    return inner

job = TALVBaseJob(None, {}, status_file=sys.argv[1])
job.save_status("FAILED", {"deep": nested(900, ValueError("innermost"))})
with open(sys.argv[1]) as written:
    (line,) = written.read().splitlines()
assert json.loads(line)["additional_info"] == {"deep": nested(900, "innermost")}
"""


def test_a_status_nested_as_deep_as_json_writes_is_written(tmp_path):
    # In a process of its own: how deep JSON's encoder goes depends on the frames below the call.
    done = subprocess.run([sys.executable, "-c", DEEP_STATUS, str(tmp_path / "status.jsonl")], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]


def test_of_keys_that_come_out_as_the_same_text_the_later_is_written(tmp_path):
    status_file = tmp_path / "status.jsonl"
    job = TALVBaseJob(None, {}, status_file=str(status_file))
    job.save_status("FAILED", {"by": {("sex",): 1, "('sex',)": 2, 3: None}})
    (line,) = status_file.read_text().splitlines()
    assert '"additional_info": {"by": {"(\'sex\',)": 2, "3": null}}' in line
