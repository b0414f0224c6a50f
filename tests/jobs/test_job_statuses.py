"""A job's statuses: kept, in memory and in the status file, whatever their additional_info holds; written as strict
JSON without the secrets that their texts quote."""
import argparse
import json
import os
import subprocess
import sys
import types

import numpy as np
import pytest
from secret_shapes import ORDINARY, SHAPES
from status_cases import DIGIT_LIMITS, HOSTILE, ItemlessDict, not_written, save_at_a_digit_limit
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob
from zorvane_veq_utils.joblib.launcher._job_outcome import _Outcome

from orvanta.common.utils import tracewriter


def strict(line):
    """The record of a status line, read as strict JSON: no NaN or Infinity, no key twice in one object."""
    def refuse(constant):
        raise ValueError(f"{constant} is no JSON")

    def once(pairs):
        keys = [key for key, _ in pairs]
        assert len(set(keys)) == len(keys), f"a key written twice: {keys}"
        return dict(pairs)
    return json.loads(line, parse_constant=refuse, object_pairs_hook=once)


def written(tmp_path, info):
    """What the status file holds of a FAILED with `info`, read strictly."""
    status_file = tmp_path / "status.jsonl"
    job = TALVBaseJob(None, {}, status_file=str(status_file))
    job.save_status("FAILED", info)
    (line,) = status_file.read_text().splitlines()
    return strict(line)["additional_info"]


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
], ids=["exception", "numpy number", "keys", "inside itself"])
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
        assert record["additional_info"] == written


@pytest.mark.parametrize("info, kept", [*HOSTILE.values(), (
    ItemlessDict(a=1), not_written("status_cases.ItemlessDict", "reading its items raised RuntimeError"))],
    ids=[*HOSTILE, "additional_info whose items() raises"])
def test_what_cannot_be_written_as_it_is_is_written_as_a_text_that_says_so(tmp_path, info, kept):
    assert written(tmp_path, info) == kept


@pytest.mark.parametrize("limit, number, kept", DIGIT_LIMITS.values(), ids=DIGIT_LIMITS)
def test_an_int_is_written_as_a_reader_at_python_s_default_reads_it_whatever_the_job_s_limit(tmp_path, limit, number,
                                                                                            kept):
    status_file = tmp_path / "status.jsonl"
    job = TALVBaseJob(None, {}, status_file=str(status_file))
    save_at_a_digit_limit(job, limit, {"rows": number, "by": {number: 1}, "kept": 1})
    # Read at Python's default limit, this test's.
    (line,) = status_file.read_text().splitlines()
    assert strict(line)["additional_info"] == {"rows": kept, "by": {str(kept): 1}, "kept": 1}
    assert job.statuses[-1]["additional_info"]["rows"] == number


def test_the_launcher_names_a_jvm_exit_after_a_status_whose_additional_info_is_such_a_text():
    # The job's "FAILED" holds no reason that the launcher can read: the JVM's exit is named with the launcher's.
    job = TALVBaseJob(None, {})
    job.save_status("FAILED", ItemlessDict(exception="x"))
    outcome = _Outcome(argparse.Namespace(job="x.Y"), None, 25)
    outcome.job = job
    gateway = types.SimpleNamespace(how_it_exited=lambda: "killed by SIGKILL")
    assert outcome._jvm_exited(gateway, "Py4JError: gone") == (
        "The JVM exited (killed by SIGKILL) while the job ran: Py4JError: gone")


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
                      '"ok": true, "nan": "NaN", "nested": {"k": [1, {"x": null}]}}, "time": "' + time_of + '"}\n')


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

def saved(calls_below):
    # save_status called from as deep in the caller's own calls as asked
    if calls_below:
        return saved(calls_below - 1)
    job.save_status("FAILED", {"deep": nested(depth, ValueError("innermost"))})

depth, calls_below = int(sys.argv[2]), int(sys.argv[3])
job = TALVBaseJob(None, {}, status_file=sys.argv[1])
saved(calls_below)
with open(sys.argv[1]) as written:
    (line,) = written.read().splitlines()
kept = json.loads(line)["additional_info"]["deep"]
# 900 levels below additional_info as JSON, what is deeper as its JSON text
inner, levels = kept, 0
while not isinstance(inner, str):
    inner, levels = inner[0] if isinstance(inner, list) else inner["level"], levels + 1
if depth <= 900:
    assert levels == depth and kept == nested(depth, "innermost"), levels
else:
    sys.setrecursionlimit(100_000)  # a reader that takes the text as deep as it goes
    assert levels == 900 and json.loads(inner) == nested(depth - 900, "innermost"), levels
"""


@pytest.mark.parametrize("depth, calls_below", [(900, 0), (5000, 0), (5000, 900)],
                         ids=["900 deep", "5000 deep", "5000 deep from deep calls"])
def test_a_status_is_written_at_any_depth(tmp_path, depth, calls_below):
    # In a process of its own: how deep JSON goes depends on the frames below the call.
    done = subprocess.run([sys.executable, "-c", DEEP_STATUS, str(tmp_path / "status.jsonl"), str(depth),
                           str(calls_below)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]


AT_THE_LIMIT = """
import json, sys
from status_cases import save_below_the_limit
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob

class Reply:
    def __str__(self):
        return "the reply"

INFO = {"none": None, "empty": {}, "a number": {"a": 1}, "a text": {"exception": "the table is empty"},
        "a nested dict": {"a": {"b": {"c": [1]}}},
        "plain values": {"values": [1.5, -(10 ** 599)], "pair": (2, "x"), 2: 2.5},
        "literals": {"values": [None, True, False]},
        "an error": {"exception": ValueError("password=S3cr3t"), "deep": [[["x"]]]},
        "objects": {"reply": Reply(), "missing": KeyError("password=S3cr3t"), None: 1}}
job = TALVBaseJob(None, {}, status_file=sys.argv[1] or None)
saved = save_below_the_limit(job, int(sys.argv[2]), INFO[sys.argv[3]])
print(json.dumps([saved, job.statuses != []]))
"""
# What the status line holds of each of AT_THE_LIMIT's values (None: no additional_info), but for "literals", which
# a status file takes from one frame further below the limit.
AT_THE_LIMIT_WRITTEN = {"none": None, "empty": {}, "a number": {"a": 1}, "a text": {"exception": "the table is empty"},
                        "a nested dict": {"a": {"b": {"c": [1]}}},
                        "plain values": {"values": [1.5, -(10 ** 599)], "pair": [2, "x"], "2": 2.5},
                        "an error": {"exception": "password=***", "deep": [[["x"]]]},
                        "objects": {"reply": "the reply", "missing": "'password=***'", "null": 1}}


def saved_below_the_limit(status_file, frames, info):
    """Whether a fresh interpreter's first save_status of AT_THE_LIMIT's `info`, from `frames` frames below the
    recursion limit, kept the status, and whether the job's statuses hold it. Fresh: Python's tuning of calls that
    ran before lets a later save take a frame less."""
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-c", AT_THE_LIMIT, str(status_file or ""), str(frames), info],
                          capture_output=True, text=True, timeout=120, env=dict(
                              os.environ, PYTHONPATH=os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")]))))
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("info", AT_THE_LIMIT_WRITTEN)
@pytest.mark.parametrize("with_file, frames, saved", [(True, 9, True), (False, 8, True), (True, 8, False)],
                         ids=["9 frames below, in the file", "8 frames below, in memory", "8 frames below, a file"])
def test_a_status_is_saved_from_calls_up_to_nine_frames_below_the_recursion_limit(tmp_path, with_file, frames, saved,
                                                                                   info):
    # Without a status file, up to eight. Closer to the limit, save_status raises RecursionError and the job's
    # statuses do not hold it.
    status_file = tmp_path / "status.jsonl"
    assert saved_below_the_limit(status_file if with_file else None, frames, info) == [saved, saved]
    if saved and with_file:
        (line,) = status_file.read_text().splitlines()
        assert strict(line).get("additional_info") == AT_THE_LIMIT_WRITTEN[info]


# (AT_THE_LIMIT's value, whether a status file is given, the frames below the recursion limit from which save_status
# keeps it). Without a file, plain texts, numbers and containers of them need fewer than a value written as its text.
KEPT_FROM = [(info, False, 5) for info in ["none", "empty", "a number", "a text", "a nested dict", "plain values",
                                           "literals"]] + [
    ("an error", False, 6), ("objects", False, 7), ("literals", True, 10)]


@pytest.mark.parametrize("info, with_file, bound", KEPT_FROM,
                         ids=[f"{info}, {'a file' if with_file else 'in memory'}" for info, with_file, _ in KEPT_FROM])
@pytest.mark.parametrize("closer, saved", [(0, True), (1, False)], ids=["at its bound", "one frame closer"])
def test_a_status_is_kept_up_to_its_bound_below_the_recursion_limit(tmp_path, info, with_file, bound, closer, saved):
    status_file = tmp_path / "status.jsonl"
    assert saved_below_the_limit(status_file if with_file else None, bound - closer, info) == [saved, saved]
    if saved and with_file:
        (line,) = status_file.read_text().splitlines()
        assert strict(line).get("additional_info") == {**AT_THE_LIMIT_WRITTEN,
                                                       "literals": {"values": [None, True, False]}}[info]


def test_of_keys_that_come_out_as_the_same_text_the_later_is_written(tmp_path):
    status_file = tmp_path / "status.jsonl"
    job = TALVBaseJob(None, {}, status_file=str(status_file))
    job.save_status("FAILED", {"by": {("sex",): 1, "('sex',)": 2, 3: None}})
    (line,) = status_file.read_text().splitlines()
    assert '"additional_info": {"by": {"(\'sex\',)": 2, "3": null}}' in line


@pytest.mark.parametrize("keys, kept", [
    ((1, "1"), "1"), (("1", 1), "1"), ((None, "null"), "null"), ((True, "true"), "true"), ((False, "false"), "false"),
    ((1.5, "1.5"), "1.5"), ((float("nan"), "NaN"), "NaN"), (("password=S3c1", "password=S3c2"), "password=***"),
], ids=["number, text", "text, number", "None", "True", "False", "float", "NaN", "keys redacted alike"])
def test_of_keys_that_json_writes_alike_the_later_is_written(tmp_path, keys, kept):
    first, later = keys
    assert written(tmp_path, {"by": {first: "first", later: "later"}}) == {"by": {kept: "later"}}


@pytest.mark.parametrize("number, text", [(float("nan"), "NaN"), (float("inf"), "Infinity"),
                                          (float("-inf"), "-Infinity"), (np.float64("nan"), "NaN")],
                         ids=["NaN", "Infinity", "-Infinity", "NumPy NaN"])
def test_a_number_that_strict_json_cannot_take_is_written_as_its_text(tmp_path, number, text):
    assert written(tmp_path, {"value": number, "in a list": [number], "as a key": {number: 1}}) == {
        "value": text, "in a list": [text], "as a key": {text: 1}}


# Each shape's secret wherever a status may hold a text.
PLACES = {
    "value": lambda text: {"exception": text},
    "in a list": lambda text: {"errors": ["first", text]},
    "in a nested dict": lambda text: {"cause": {"inner": [{"text": text}]}},
    "a key": lambda text: {"by": {text: 1}},
    "in a tuple": lambda text: {"pair": (text, 2)},
}


@pytest.mark.parametrize("place", PLACES)
def test_a_status_is_written_without_the_secrets_its_texts_quote(tmp_path, place):
    info = {f"shape {number}": PLACES[place](text) for number, (text, _) in enumerate(SHAPES)}
    kept = written(tmp_path, info)
    redacted = {f"shape {number}": json.loads(json.dumps(PLACES[place](text)))
                for number, (_, text) in enumerate(SHAPES)}
    assert kept == redacted
    assert "S3c" not in json.dumps(kept)


def test_a_status_is_written_without_a_remembered_secret(tmp_path):
    remembered = tracewriter._remember_secrets({"password": "R3membered-pw"})
    try:
        kept = written(tmp_path, {"note": ["login with password R3membered-pw refused"]})
    finally:
        tracewriter._forget_secrets(remembered)
    assert kept == {"note": ["login with password *** refused"]}


def test_a_status_of_ordinary_texts_is_written_as_they_are(tmp_path):
    info = {"lines": ORDINARY, "keys": dict.fromkeys(ORDINARY, 1)}
    assert written(tmp_path, info) == json.loads(json.dumps(info))
