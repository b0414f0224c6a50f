import collections
import datetime
import gzip
import io
import json
import os
import pickle
import re
import sys
import tarfile
import tracemalloc
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest
from orvanta.metrics.drift_v2.entity.dataset.data_set import DriftDataSet, MetaModel
from orvanta.metrics.drift_v2.utils.constants import DataSetType
from orvanta.metrics.drift_v2.utils.shiftarchive import add_file, create_archive, get_logging_params, load_archive

from orvanta.metrics.drift_v2.utils import shiftarchive


class Record:
    def __init__(self, kind, file_name, content):
        self.kind = SimpleNamespace(value=kind)
        self.file_name = file_name
        self.content = content

    def to_dict(self):
        return self.content


def data_set(operations=(), issues=(), meta_model=None, summary=None, id="ds1"):
    return SimpleNamespace(
        type=DataSetType.BASELINE, id=id, has_accuracy_drift=meta_model is not None,
        operations={i: r for i, r in enumerate(operations)}, data_quality_issues={i: r for i, r in enumerate(issues)},
        meta_model=meta_model, to_dict=lambda: summary if summary is not None else {"id": id, "note": "é"})


def settings(**values):
    return {"configuration": {"drift_v2": {"metrics_configuration": values}}}


@pytest.fixture
def captured(monkeypatch):
    """What load_archive hands to DriftDataSet.from_dict, with every byte stream read while it is open."""
    seen = {}

    def from_dict(cls, members):
        seen.clear()
        seen.update({k: v.read() if hasattr(v, "read") else v for k, v in members.items()})
        return "loaded"

    monkeypatch.setattr(DriftDataSet, "from_dict", classmethod(from_dict))
    return seen


def test_members_in_order_with_their_encodings(tmp_path, captured):
    operations = [Record("continuous", "b.json", {"n": 1}), Record("discrete", "a.json", {"n": 2})]
    issues = [Record("missing", "c.json", {"n": 3})]
    meta = MetaModel({"kind": "meta"}, model_object=np.arange(3))
    create_archive(data_set(operations, issues, meta), settings(archive_dir_path=str(tmp_path / "new" / "dir"),
                                                                drift_controls={"concurrent_async_tasks": 2}))
    path = tmp_path / "new" / "dir" / "baseline__ds1.tar.gz"
    with tarfile.open(path, "r:gz") as archive:
        members = archive.getmembers()
        names = [m.name for m in members]
        summary = archive.extractfile("summary.json").read()
    assert names == ["summary.json", "version.json", "operations/continuous/b.json", "operations/discrete/a.json",
                     "data_quality_issues/missing/c.json", "drift_controls.json", "accuracy/meta_model.json",
                     "accuracy/meta_model_object.pkl"]
    assert summary == json.dumps({"id": "ds1", "note": "é"}, indent=4).encode("ascii")
    assert all((m.mode, m.uid, m.gid, m.uname, m.gname, m.isfile()) == (0o644, 0, 0, "", "", True) for m in members)
    assert b"PaxHeader" not in gzip.decompress(path.read_bytes())
    assert load_archive(str(path)) == "loaded"
    assert captured["operations/discrete/a.json"] == {"n": 2}
    assert captured["drift_controls.json"] == {"concurrent_async_tasks": 2}
    np.testing.assert_array_equal(pickle.loads(captured["accuracy/meta_model_object.pkl"]), np.arange(3))


def test_gnu_long_names_are_used_for_long_member_names(tmp_path, captured):
    name = "x" * 150 + ".json"
    create_archive(data_set([Record("k", name, {})]), settings(archive_dir_path=str(tmp_path)))
    load_archive(str(tmp_path / "baseline__ds1.tar.gz"))
    assert f"operations/k/{name}" in captured
    assert b"PaxHeader" not in gzip.decompress((tmp_path / "baseline__ds1.tar.gz").read_bytes())


def test_version_record_lists_packages_of_interest_by_lower_case_name():
    member = shiftarchive.add_version_json()
    packages = json.loads(member["fileobj"].read())["packages"]
    names = [p["name"] for p in packages]
    assert names == sorted(names) and {"numpy", "pandas", "scipy", "statsmodels", "scikit-learn"} <= set(names)
    assert names.index("scikit-learn") < names.index("scipy")
    assert all(n == n.lower() for n in names)
    import numpy
    assert {"name": "numpy", "version": numpy.__version__} in packages


@pytest.mark.parametrize("flag", [False, None, 0, "", []])
def test_archiving_switched_off_writes_nothing(tmp_path, flag):
    target = tmp_path / "never"
    assert create_archive(None, settings(archive_creation_flag=flag, archive_dir_path=str(target))) is None
    assert not target.exists()


def test_defaults_write_into_the_working_directory(tmp_path, monkeypatch, captured):
    monkeypatch.chdir(tmp_path)
    create_archive(data_set(), {"configuration": {}})
    create_archive(data_set(id="ds2"), settings(archive_creation_flag="false", archive_dir_path=None,
                                                archive_file_name=None))
    assert sorted(os.listdir(tmp_path)) == ["baseline__ds1.tar.gz", "baseline__ds2.tar.gz"]
    load_archive("baseline__ds1.tar.gz")
    assert list(captured) == ["summary.json", "version.json"]


def test_a_failed_write_leaves_the_old_archive_and_no_temporary_file(tmp_path, monkeypatch):
    config = settings(archive_dir_path=str(tmp_path), archive_file_name="a.tar.gz")
    create_archive(data_set(), config)
    before = (tmp_path / "a.tar.gz").read_bytes()

    class FailingTar:
        def __init__(self, tar):
            self.tar, self.count = tar, 0

        def addfile(self, **member):
            self.count += 1
            if self.count == 2:
                raise OSError("disk full")
            self.tar.addfile(**member)

        def close(self):
            self.tar.close()

    failing = SimpleNamespace(**{**vars(tarfile), "open": lambda *a, **k: FailingTar(tarfile.open(*a, **k))})
    monkeypatch.setattr(shiftarchive, "tarfile", failing)
    with pytest.raises(Exception, match="^Error creating archive for drift dataset ds1$") as caught:
        create_archive(data_set(), config)
    assert type(caught.value) is Exception and isinstance(caught.value.__cause__, OSError)
    assert os.listdir(tmp_path) == ["a.tar.gz"] and (tmp_path / "a.tar.gz").read_bytes() == before


@pytest.mark.parametrize(
    "summary, controls",
    [({"when": datetime.date(2024, 1, 1)}, None), ({"ok": 1}, {1, 2}), ({"ok": 1}, object())],
)
def test_values_json_cannot_hold_are_refused_before_anything_is_written(tmp_path, summary, controls):
    with pytest.raises(TypeError):
        create_archive(data_set(summary=summary), settings(archive_dir_path=str(tmp_path / "d"), drift_controls=controls))
    assert not (tmp_path / "d").exists()


def test_json_members_are_always_json(tmp_path, captured):
    create_archive(data_set(), settings(archive_dir_path=str(tmp_path), drift_controls=["a", 1]))
    load_archive(str(tmp_path / "baseline__ds1.tar.gz"))
    assert captured["drift_controls.json"] == ["a", 1]
    assert json.loads(add_file("x.json", [1, 2])["fileobj"].read()) == [1, 2]
    assert pickle.loads(add_file("x.pkl", (1, 2))["fileobj"].read()) == (1, 2)


@pytest.mark.parametrize(
    "config_name, kind, file_name, what",
    [
        ("../escape.tar.gz", "k", "f.json", "archive_file_name"),
        ("sub/dir.tar.gz", "k", "f.json", "archive_file_name"),
        ("/abs.tar.gz", "k", "f.json", "archive_file_name"),
        ("..", "k", "f.json", "archive_file_name"),
        (None, "..", "f.json", "operation kind"),
        (None, "k", "../../f.json", "operation file_name"),
        (None, "k", "a\\b.json", "operation file_name"),
        (None, "k", "", "operation file_name"),
        # NUL ends a name for the file system and for tar alike: the name would not be the one asked for.
        ("a\0b.tar.gz", "k", "f.json", "archive_file_name"),
        (None, "k", "f\0.json", "operation file_name"),
    ],
)
def test_names_that_leave_their_folder_are_refused(tmp_path, config_name, kind, file_name, what):
    with pytest.raises(ValueError, match=f"^The {what} .* must be a bare file name: "):
        create_archive(data_set([Record(kind, file_name, {})]),
                       settings(archive_dir_path=str(tmp_path / "d"), archive_file_name=config_name))
    assert not (tmp_path / "d").exists()


def test_an_empty_file_name_names_the_directory_and_fails(tmp_path):
    with pytest.raises(Exception, match="^Error creating archive for drift dataset ds1$"):
        create_archive(data_set(), settings(archive_dir_path=str(tmp_path), archive_file_name=""))
    assert os.listdir(tmp_path) == []


def test_progress_bar_follows_the_controls(tmp_path, controls, capsys):
    create_archive(data_set(), settings(archive_dir_path=str(tmp_path)))
    assert capsys.readouterr().out == ""
    controls(show_progress_bar=True)
    create_archive(data_set(), settings(archive_dir_path=str(tmp_path)))
    assert "Serialising files..." in capsys.readouterr().out


def write_tar(path, members, compressed=True):
    with tarfile.open(path, "w:gz" if compressed else "w", format=tarfile.GNU_FORMAT) as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
    return str(path)


def test_reader_parses_json_names_only(tmp_path, captured):
    path = write_tar(tmp_path / "a.tar.gz", [("summary.json", b'{"a": NaN}'), ("UPPER.JSON", b"{}"), ("raw.bin", b"xy")])
    load_archive(path)
    assert np.isnan(captured["summary.json"]["a"])
    assert captured["UPPER.JSON"] == b"{}" and captured["raw.bin"] == b"xy"
    load_archive(write_tar(tmp_path / "empty.tar.gz", []))
    assert captured == {}


def test_drift_of_a_column_without_statistics_is_refused(tmp_path):
    drift = {"name": "continuous_drift:a", "kind": "continuous_drift", "source_column": "a", "column": "a",
             "overlap_coefficient": 0.5, "total_variation": 0.1, "intervals": []}
    path = write_tar(tmp_path / "p.tar.gz", [("summary.json", b'{"id": "p1", "type": "production"}'),
                                             ("operations/continuous_drift/0000.json", json.dumps(drift).encode())])
    with pytest.raises(ValueError, match="^The archive holds drift for the column 'a' before, or without, that "
                                         "column's statistics$"):
        load_archive(path)


def test_streams_close_with_the_archive(tmp_path, monkeypatch):
    kept = {}
    monkeypatch.setattr(DriftDataSet, "from_dict", classmethod(lambda cls, members: kept.update(members)))
    load_archive(write_tar(tmp_path / "a.tar.gz", [("m.pkl", pickle.dumps(1))]))
    with pytest.raises(Exception):
        kept["m.pkl"].read()


def truncated(path):
    write_tar(path, [("summary.json", b"{}" + b" " * 5000)])
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    return str(path)


def corrupt_crc(path):
    write_tar(path, [("summary.json", b"{}")])
    data = bytearray(path.read_bytes())
    data[-8] ^= 0xFF
    path.write_bytes(bytes(data))
    return str(path)


@pytest.mark.parametrize(
    "make",
    [
        lambda p: write_tar(p, [("summary.json", b"{}")], compressed=False),
        lambda p: (p.write_bytes(b""), str(p))[1],
        truncated,
        corrupt_crc,
        lambda p: write_tar(p, [("summary.json", b"{}"), ("summary.json", b"{}")]),
        lambda p: write_tar(p, [("summary.json", b"not json")]),
        lambda p: write_tar(p, [("summary.json", b'{"a": "\xff"}')]),
    ],
    ids=["plain-tar", "empty-file", "truncated", "bad-crc", "duplicate-name", "invalid-json", "bad-utf8"],
)
def test_damaged_archives_raise_the_load_error(tmp_path, captured, make):
    path = make(tmp_path / "bad.tar.gz")
    with pytest.raises(Exception, match="^Error loading dataset from the archive ") as caught:
        load_archive(path)
    assert type(caught.value) is Exception and caught.value.__cause__ is not None
    assert str(caught.value).endswith(path)


@pytest.mark.parametrize("path, error", [("/no/such/archive.tar.gz", FileNotFoundError), (None, TypeError),
                                         (b"bytes.tar.gz", TypeError)])
def test_reader_argument_and_file_errors_pass_unchanged(path, error):
    with pytest.raises(error):
        load_archive(path)


def test_stored_model_objects_load_only_from_plain_values(tmp_path):
    base = data_set(meta_model=MetaModel({"kind": "meta"}, model_object={"weights": np.arange(2.0)}.__class__))
    config = settings(archive_dir_path=str(tmp_path), archive_file_name="m.tar.gz")
    base.meta_model.model_object = [np.arange(2.0), (1, "a")]
    summary = {"id": "x1", "type": "baseline"}
    base.to_dict = lambda: summary
    create_archive(base, config)
    loaded = load_archive(str(tmp_path / "m.tar.gz"))
    assert loaded.id == "x1" and loaded.meta_model.model_object[1] == (1, "a")
    base.meta_model.model_object = datetime.date(2024, 1, 1)  # pickled by reference to a class: refused
    create_archive(base, config)
    with pytest.raises(pickle.UnpicklingError, match="not allowed"):
        load_archive(str(tmp_path / "m.tar.gz"))


# ---- hostile archives ----------------------------------------------------------------------------------------------

def header(name, size, type=tarfile.REGTYPE, linkname=""):
    info = tarfile.TarInfo(name)
    info.size, info.type, info.linkname = size, type, linkname
    return info.tobuf(tarfile.GNU_FORMAT)


def member(name, content):
    return header(name, len(content)) + content + b"\0" * (-len(content) % 512)


def name_record(name):
    data = name.encode() + b"\0"
    return header("././@LongLink", len(data), tarfile.GNUTYPE_LONGNAME) + data + b"\0" * (-len(data) % 512)


def forged(*blocks, trailing=b""):
    """An archive from raw tar blocks, as a hostile writer would make it: headers may declare what is not there."""
    def make(path):
        path.write_bytes(gzip.compress(b"".join(blocks) + b"\0" * 1024 + trailing))
        return str(path)
    return make


def with_members(*members):
    return forged(*[member(name, content) for name, content in members])


def pax_archive(path):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        info = tarfile.TarInfo("summary.json")
        info.pax_headers = {"size": str(1 << 30)}
        archive.addfile(info, io.BytesIO(b""))
    return str(path)


SUMMARY = ("summary.json", b'{"id": "x1", "type": "baseline"}')


@pytest.mark.parametrize(
    "make, limits, reason",
    [
        # What the headers declare is refused before anything is read: none of these members is really there.
        (forged(header("summary.json", 1 << 30)), {}, "'summary.json' declares 1073741824 bytes"),
        (forged(header("summary.json", 1 << 33)), {}, "declares 8589934592 bytes"),
        (forged(name_record("a" * 200), header("x", 100)), {"MAX_ARCHIVE_MEMBER_BYTES": 10}, "declares 100 bytes"),
        (forged(header("summary.json", 0, tarfile.SYMTYPE, "/etc/passwd")), {}, "is a symbolic link"),
        (forged(header("summary.json", 0, tarfile.LNKTYPE, "other.json")), {}, "is a hard link"),
        (forged(header("operations", 0, tarfile.DIRTYPE)), {}, "is a directory"),
        (forged(header("summary.json", 0, tarfile.FIFOTYPE)), {}, "a special entry of tar type b'6'"),
        (forged(header("summary.json", 1 << 30, tarfile.GNUTYPE_SPARSE)), {}, "a special entry of tar type b'S'"),
        (pax_archive, {}, "a special entry of tar type b'x'"),
        (forged(header("././@LongLink", 1 << 30, tarfile.GNUTYPE_LONGNAME)), {}, "name record declares 1073741824"),
        (forged(name_record("a" * 8000 + ".json"), member("x", b"{}")), {}, "name record declares 8006 bytes"),
        (forged(name_record("a" * 200), name_record("b" * 200), member("x.json", b"{}")), {},
         "name record follows another"),
        # Members that are really there, against lowered limits.
        (with_members(("summary.json", b'{"pad": "' + b"x" * (8 << 20) + b'"}')),
         {"MAX_ARCHIVE_MEMBER_BYTES": 1 << 20}, "declares 8388619 bytes, more than the 1048576"),
        (with_members(SUMMARY, ("a.json", b"{}"), ("b.json", b"{}"), ("c.json", b"{}")), {"MAX_ARCHIVE_MEMBERS": 3},
         "more than 3 members"),
        (with_members(SUMMARY, ("a.json", b"[" + b" " * 60 + b"]"), ("b.json", b"[" + b" " * 60 + b"]")),
         {"MAX_ARCHIVE_BYTES": 100}, "more than 100 bytes in all"),
        # A gzip bomb after the end of the archive.
        (forged(member(*SUMMARY), trailing=b"\0" * (4 << 20)), {}, "after its end-of-archive marker"),
        # Members that decode to something no archive of ours holds.
        (with_members(("summary.json", b"[1, 2]")), {}, "summary.json holds list, not a JSON object"),
        (with_members(("summary.json", b"[" * 100000)), {}, "recursion"),
    ],
    ids=["huge-summary", "huge-beyond-32-bits", "long-named-member-too-big", "symlink", "hard-link", "directory",
         "fifo", "sparse", "pax", "huge-name-record", "long-name", "chained-name-records", "big-summary",
         "too-many-members", "too-many-bytes", "trailing-bomb", "summary-not-an-object", "nested-json"],
)
def test_hostile_archives_raise_the_load_error_before_reading_much(tmp_path, monkeypatch, make, limits, reason):
    for name, value in limits.items():
        monkeypatch.setattr(shiftarchive, name, value)
    path = make(tmp_path / "hostile.tar.gz")
    tracemalloc.start()
    try:
        with pytest.raises(Exception) as caught:
            load_archive(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert type(caught.value) is Exception and str(caught.value) == f"Error loading dataset from the archive {path}"
    assert reason in str(caught.value.__cause__)
    assert peak < 2 << 20


def test_reading_limits_leave_room_for_real_archives(tmp_path, captured):
    # A wide data set: a member per column and a long member name, within every limit.
    operations = [Record("continuous", f"{i:05d}.json", {"n": i}) for i in range(3000)]
    operations.append(Record("k", "y" * 300 + ".json", {"long": True}))
    create_archive(data_set(operations), settings(archive_dir_path=str(tmp_path)))
    load_archive(str(tmp_path / "baseline__ds1.tar.gz"))
    assert len(captured) == 3003 and captured["operations/continuous/02999.json"] == {"n": 2999}


def sizes_of(path):
    with tarfile.open(path, "r:gz") as archive:
        return [m.size for m in archive.getmembers()]


LIMITS = {
    # attribute: the value at which an archive just fits, from the member sizes it holds
    "MAX_ARCHIVE_MEMBER_BYTES": max,
    "MAX_ARCHIVE_MEMBERS": len,
    "MAX_ARCHIVE_BYTES": sum,
}


@pytest.mark.parametrize("limit", list(LIMITS))
def test_the_writer_keeps_to_the_reading_limits(tmp_path, monkeypatch, captured, limit):
    operations = [Record("k", "a.json", {"n": 1}), Record("k", "b.json", {"pad": "x" * 400})]
    base = data_set(operations, meta_model=MetaModel({"kind": "meta"}, model_object=np.arange(50)))
    config = settings(archive_dir_path=str(tmp_path / "out"), archive_file_name="a.tar.gz")
    create_archive(base, settings(archive_dir_path=str(tmp_path), archive_file_name="probe.tar.gz"))
    fits = LIMITS[limit](sizes_of(tmp_path / "probe.tar.gz"))

    # One below what the archive needs: refused before the folder exists.
    monkeypatch.setattr(shiftarchive, limit, fits - 1)
    with pytest.raises(ValueError, match=rf"^The archive of drift dataset ds1 would not load back, so it was not "
                                         rf"written: .*\({limit}\)") as caught:
        create_archive(base, config)
    assert str(fits - 1) in str(caught.value)
    assert not (tmp_path / "out").exists()

    # Exactly what it needs: written, and read back under the same limit.
    monkeypatch.setattr(shiftarchive, limit, fits)
    create_archive(base, config)
    before = (tmp_path / "out" / "a.tar.gz").read_bytes()
    assert load_archive(str(tmp_path / "out" / "a.tar.gz")) == "loaded"
    assert captured["operations/k/b.json"] == {"pad": "x" * 400}
    np.testing.assert_array_equal(pickle.loads(captured["accuracy/meta_model_object.pkl"]), np.arange(50))

    # A refused rewrite leaves the archive already there as it was.
    monkeypatch.setattr(shiftarchive, limit, fits - 1)
    with pytest.raises(ValueError, match=limit):
        create_archive(base, config)
    assert os.listdir(tmp_path / "out") == ["a.tar.gz"] and (tmp_path / "out" / "a.tar.gz").read_bytes() == before


@pytest.mark.parametrize("limit", list(LIMITS))
@pytest.mark.parametrize(
    "value, shown",
    [(float("nan"), "nan, a float"), (float("inf"), "inf, a float"), (-float("inf"), "-inf, a float"),
     (np.float32("nan"), "nan, a NumPy float32"), ("1000", "'1000'"), (None, "None"),
     (Fraction(1000), "Fraction(1000, 1), a Fraction"),
     # NumPy's booleans print as Python's do: the message must say what they are.
     (True, "True, a boolean (booleans are refused)"), (np.True_, "True, a boolean (booleans are refused)"),
     (np.False_, "False, a boolean (booleans are refused)"),
     (np.array(True), "array(True), a NumPy array of bool (booleans are refused)"),
     (np.array(1e9), "array(1.e+09), a NumPy array of float64")],
)
def test_refused_limits_say_what_is_wrong(tmp_path, monkeypatch, captured, limit, value, shown):
    create_archive(data_set(), settings(archive_dir_path=str(tmp_path), archive_file_name="a.tar.gz"))
    before = (tmp_path / "a.tar.gz").read_bytes()
    monkeypatch.setattr(shiftarchive, limit, value)
    message = rf"^The archive limit {limit} must be an integer or a finite float, got {re.escape(shown)}$"
    with pytest.raises(ValueError, match=message):
        load_archive(str(tmp_path / "a.tar.gz"))
    with pytest.raises(ValueError, match=message):
        create_archive(data_set(), settings(archive_dir_path=str(tmp_path / "out")))
    assert captured == {}
    assert not (tmp_path / "out").exists() and (tmp_path / "a.tar.gz").read_bytes() == before


@pytest.mark.parametrize("value", [1e9, np.int64(1 << 30), np.float64(1e9), np.array(1 << 30), np.float32(1e9),
                                   np.longdouble(1e9)],
                         ids=["float", "numpy-int", "numpy-float", "numpy-0d-int", "numpy-float32", "numpy-longdouble"])
def test_finite_limits_of_any_number_type_are_kept(tmp_path, monkeypatch, captured, value):
    for limit in LIMITS:
        monkeypatch.setattr(shiftarchive, limit, value)
    create_archive(data_set(), settings(archive_dir_path=str(tmp_path), archive_file_name="a.tar.gz"))
    assert load_archive(str(tmp_path / "a.tar.gz")) == "loaded" and captured["summary.json"]["id"] == "ds1"


def test_a_float32_limit_bounds_as_its_value(tmp_path, monkeypatch):
    monkeypatch.setattr(shiftarchive, "MAX_ARCHIVE_MEMBERS", np.float32(1.0))
    with pytest.raises(ValueError, match=r"holds more than 1\.0 members \(MAX_ARCHIVE_MEMBERS\)"):
        create_archive(data_set(), settings(archive_dir_path=str(tmp_path), archive_file_name="a.tar.gz"))


# "operations/k/" takes 13 bytes; a name record holds the name's UTF-8 bytes and a NUL, at most 4096.
@pytest.mark.parametrize(
    "operations, reason",
    [
        ([Record("k", "x" * 4082, {})], None),
        ([Record("k", "x" * 4083, {})], "A member name record declares 4097 bytes, more than the 4096"),
        ([Record("k", "é" * 2041, {})], None),
        ([Record("k", "é" * 2041 + "x", {})], "declares 4097 bytes"),
        ([Record("k", "a.json", {"n": 1}), Record("k", "a.json", {"n": 2})], "holds the member 'operations/k/a.json' twice"),
    ],
    ids=["longest-name", "name-too-long", "longest-utf8-name", "utf8-name-too-long", "duplicate-member"],
)
def test_the_writer_refuses_what_the_format_will_not_load(tmp_path, captured, operations, reason):
    config = settings(archive_dir_path=str(tmp_path / "out"))
    if reason is None:
        create_archive(data_set(operations), config)
        load_archive(str(tmp_path / "out" / "baseline__ds1.tar.gz"))
        assert f"operations/k/{operations[0].file_name}" in captured
        return
    with pytest.raises(ValueError, match="^The archive of drift dataset ds1 would not load back") as caught:
        create_archive(data_set(operations), config)
    assert reason in str(caught.value)
    assert not (tmp_path / "out").exists()


def global_(module, name):
    return b"\x8c" + bytes([len(module)]) + module.encode() + b"\x8c" + bytes([len(name)]) + name.encode() + b"\x93"


BIG = b"J" + (1 << 28).to_bytes(4, "little")
DTYPE_F8 = global_("numpy", "dtype") + b"\x8c\x02f8\x89\x88\x87R"


@pytest.mark.parametrize(
    "payload, reason",
    [
        (global_("builtins", "bytes") + BIG + b"\x85R", "builtins.bytes, which is not allowed"),
        (global_("builtins", "bytearray") + BIG + b"\x85R", "builtins.bytearray, which is not allowed"),
        (global_("builtins", "list") + b"C\x03abc\x85R", "builtins.list, which is not allowed"),
        (global_("numpy", "ndarray") + BIG + b"\x85\x85R", "calls numpy.ndarray"),
        (global_("numpy.core.multiarray", "_reconstruct") + global_("numpy", "ndarray") + BIG + b"\x85C\x01b\x87R",
         "in a way NumPy never pickles"),
        (global_("numpy.core.multiarray", "scalar") + global_("numpy", "dtype") + b"\x8c\x0aU268435456\x89\x88\x87R"
         b"\x85R", "NumPy scalar without its bytes"),
        (global_("numpy", "dtype") + b"\x8c\x0aV268435456\x89\x88\x87R", "of type 'V268435456'"),
        (global_("numpy", "dtype") + b"\x8c\x02O8\x89\x88\x87R", "of type 'O8'"),
        # A dtype state that marks float64 as holding objects makes NumPy crash the interpreter later.
        (DTYPE_F8 + b"(K\x03\x8c\x01<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tb", "a state it cannot have"),
        (global_("numpy.core.multiarray", "_reconstruct") + global_("numpy", "ndarray") + b"K\x00\x85C\x01b\x87R"
         b"(K\x01" + BIG + b"\x85" + DTYPE_F8 + b"\x89C\x00tb", "gives an array a state it cannot have"),
        (global_("collections", "OrderedDict") + b")R}b", "sets the state of a OrderedDict"),
    ],
    ids=["bytes", "bytearray", "list-of-bytes", "ndarray", "reconstruct", "scalar", "void-dtype", "object-dtype",
         "forged-dtype-state", "short-array-state", "build-on-other"],
)
def test_model_objects_that_would_allocate_or_crash_are_refused(tmp_path, payload, reason):
    path = write_tar(tmp_path / "m.tar.gz", [SUMMARY, ("accuracy/meta_model.json", b"{}"),
                                             ("accuracy/meta_model_object.pkl", b"\x80\x04" + payload + b".")])
    tracemalloc.start()
    try:
        with pytest.raises(pickle.UnpicklingError, match=reason):
            load_archive(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2 << 20


@pytest.mark.parametrize("model_object", [
    np.arange(6, dtype="uint16").reshape(2, 3), np.asfortranarray(np.eye(3)), np.arange(4.0).astype(">f4"),
    np.array(["ab", "c"]), np.array([True, False]), np.zeros((0, 3)), np.float64(1.5), np.int8(-3), np.str_("é"),
    {1, 2}, frozenset({"a"}), 1 + 2j, [collections.OrderedDict(b=np.arange(2))], b"raw", ("t", None, [1.5, {"k": 2}]),
], ids=lambda value: type(value).__name__)
@pytest.mark.parametrize("protocol", [3, pickle.DEFAULT_PROTOCOL, 5])
def test_plain_model_objects_load_back(tmp_path, monkeypatch, model_object, protocol):
    monkeypatch.setattr(shiftarchive, "pickle", SimpleNamespace(dumps=lambda value: pickle.dumps(value, protocol)))
    base = data_set(meta_model=MetaModel({"kind": "meta"}, model_object=model_object),
                    summary={"id": "x1", "type": "baseline"})
    create_archive(base, settings(archive_dir_path=str(tmp_path), archive_file_name="m.tar.gz"))
    loaded = load_archive(str(tmp_path / "m.tar.gz")).meta_model.model_object
    expected = pickle.loads(pickle.dumps(model_object, protocol))
    assert type(loaded) is type(expected) and repr(loaded) == repr(expected)
    if isinstance(expected, np.ndarray):
        assert loaded.dtype == expected.dtype and loaded.flags.f_contiguous == expected.flags.f_contiguous


# ---- log fields ---------------------------------------------------------------------------------------------------

def test_log_fields_of_every_object_in_their_order():
    from orvanta.metrics.drift_v2.entity.column.data_column import DataColumn
    from orvanta.metrics.drift_v2.entity.insight.insight import Insight
    from orvanta.metrics.drift_v2.entity.operation.operation import Operation
    from orvanta.metrics.drift_v2.entity.statistics.statistics import Statistics

    owner, other = DriftDataSet(id="d1"), DriftDataSet(id="d2")
    age = DataColumn("age", owner, "feature", False)
    fields = get_logging_params(
        start_time=5, query="select 1", column=age,
        operation=Operation("k", "op", owner, "f.json", {}, source_column=None, target_column=age),
        statistics=Statistics("s1", "mean", source_column="age", source_value=np.float32(1.5)),
        data_set=other, insight=Insight("shift", target_column="income", source_value=np.array([1, 2])))
    assert list(fields) == ["start_time", "query", "column", "data_set_id", "operation", "target_column",
                            "statistics_id", "statistics_name", "source_column", "source_value", "insight"]
    assert fields["data_set_id"] == "d2" and fields["target_column"] == "income"
    assert fields["source_column"] == "age" and fields["source_value"] == [1, 2]


def test_log_fields_need_no_entity_module_for_plain_keywords(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvanta.metrics.drift_v2.entity.column.data_column", None)
    assert get_logging_params(query="q", start_time=None) == {"start_time": None, "query": "q"}
    assert get_logging_params(unknown=1) == {}
    with pytest.raises(ImportError):
        get_logging_params(column="age")
    with pytest.raises(TypeError):
        get_logging_params("positional")
