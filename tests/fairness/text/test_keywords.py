import json
import os
import re
import tempfile

import pytest
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.metrics.fairness.transformers.motifkit import PatternUtils, check_metadata_file_names, write_keyword_files

from fairloom.fairness import languagehelpers

LABELS = ["male", "female"]
BASE = os.path.join(os.path.dirname(languagehelpers.__file__), "text_metadata", "gender_words.json")


def base_entries():
    with open(BASE) as handle:
        return json.load(handle)


def written(keywords, folder, extraction=True, normalize=True, attributes=("gender",)):
    utils = PatternUtils(list(attributes), keywords, LABELS, extraction, normalize, str(folder))
    return utils.get_new_label_patterns_metadata()


def test_words_are_appended_lower_cased_in_the_indented_layout(tmp_path):
    before = open(BASE, "rb").read()
    metadata, paths = written({"gender": {"male": ["Doctor", "surgeon"], "female": ["nurse", "Midwife"]}}, tmp_path)
    (path,) = paths
    assert metadata == {"gender": path}
    assert re.fullmatch(r"gender_words_temp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\.json",
                        os.path.basename(path))
    assert os.path.dirname(path) == str(tmp_path)
    expected = base_entries()
    for entry in expected:
        entry["patterns"] += {"male": ["doctor", "surgeon"], "female": ["nurse", "midwife"]}.get(entry["label"], [])
    text = open(path).read()
    assert text == json.dumps(expected, indent=4, separators=(",", ":"))
    assert open(BASE, "rb").read() == before


def test_without_normalisation_words_keep_their_case_and_one_label_may_grow(tmp_path):
    _, (path,) = written({"gender": {"male": ["Doctor"]}}, tmp_path, normalize=False)
    entries = {entry["label"]: entry["patterns"] for entry in json.load(open(path))}
    original = {entry["label"]: entry["patterns"] for entry in base_entries()}
    assert entries["male"] == original["male"] + ["Doctor"]
    assert entries["female"] == original["female"]


def test_two_calls_write_two_files_and_no_keywords_write_nothing(tmp_path):
    first = written({"gender": {}}, tmp_path)[1]
    second = written({"gender": {}}, tmp_path)[1]
    assert first != second and len(os.listdir(tmp_path)) == 2
    assert json.load(open(first[0])) == base_entries()
    assert written({}, tmp_path / "none") == ({}, [])
    assert not (tmp_path / "none").exists()


@pytest.mark.parametrize(
    "keywords, extraction, message",
    [
        ({"race": {"male": ["x"]}}, True, "Protected Attribute race is not supported for extraction"),
        ({"race": {"male": ["x"]}}, False, "Protected Attribute race is not supported for perturbation"),
        ({"gender": {"male": [], "female": [], "other": []}}, True,
         "Found '3' labels for 'gender' protected attribute but it should be 2. Supported labels are ['male', 'female']"),
        ({"gender": {"male": ["x"], "nonbinary": ["y"]}}, True,
         "Label 'nonbinary' is not supported for 'gender' protected attribute extraction. "
         "Supported labels are ['male', 'female']"),
        ({"gender": {"male": ["a", "b"], "female": ["c", "d", "e"]}}, True,
         "Number of patterns in ['male', 'female'] labels of `gender` protected attribute  are not equal"),
        # Words given as one text would be taken character by character.
        ({"gender": {"male": "doctor"}}, True, "must be a list of non-empty single words"),
        ({"gender": {"male": ["head nurse"]}}, True, "must be a list of non-empty single words"),
        ({"gender": {"male": [""]}}, True, "must be a list of non-empty single words"),
        ({"gender": {"male": [3]}}, True, "must be a list of non-empty single words"),
        ({"gender": ["male"]}, True, "must be a dictionary"),
        # Swapping pairs the two labels' words by position: both must grow.
        ({"gender": {"male": ["doctor"]}}, False, "must name both labels"),
    ],
)
def test_keyword_errors(tmp_path, keywords, extraction, message):
    with pytest.raises(ArgumentsError) as caught:
        written(keywords, tmp_path, extraction=extraction)
    assert message in str(caught.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "metadata",
    [{"gender": "../gender_words.json"}, {"gender": "/etc/passwd"}, {"gender": ".."}, {"gender": "a\\b.json"},
     {"gender": ""}, {"gender": 3}, ["gender_words.json"], {"gender": "gender\0.json"}],
)
def test_metadata_maps_name_bare_files_only(metadata):
    with pytest.raises(ArgumentsError):
        check_metadata_file_names(metadata)


def test_bare_names_pass():
    check_metadata_file_names({"gender": "gender_words.json", "age": "age..words.json"})


def files_under(folder):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(folder) for name in names)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Temporary folders land in tmp_path/tmp, beside a "text_metadata" folder that a traversal could reach."""
    folder = tmp_path / "tmp"
    (folder / "text_metadata").mkdir(parents=True)
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


# An attribute becomes part of the names of the files read and written; "../text_metadata/gender" reads the shipped
# file and, unchecked, writes beside the private folder.
@pytest.mark.parametrize(
    "attribute",
    ["../text_metadata/gender", "../../x/gender", "x/gender", "a\\gender", "/tmp/gender", "..", ".", "",
     "gen\0der"],
)
@pytest.mark.parametrize(
    "write",
    [lambda attrs, keywords, folder: write_keyword_files(attrs, keywords, LABELS, True, True),
     lambda attrs, keywords, folder: PatternUtils(attrs, keywords, LABELS, True, True,
                                                  str(folder / "out")).get_new_label_patterns_metadata()],
    ids=["write_keyword_files", "PatternUtils"],
)
def test_attributes_that_are_not_bare_names_are_refused_before_anything_is_written(private_tmp, write, attribute):
    (private_tmp / "out").mkdir()
    keywords = {"gender": {"male": ["a"], "female": ["b"]}, attribute: {"male": ["a"], "female": ["b"]}}
    with pytest.raises(ArgumentsError) as caught:
        write(["gender", attribute], keywords, private_tmp)
    assert isinstance(caught.value, ValueError)
    assert f"Protected attribute {attribute!r} must be a bare file name" in str(caught.value)
    # Not even the valid attribute listed first got its copy, nor a private folder.
    assert files_under(private_tmp.parent) == []
    assert sorted(os.listdir(private_tmp)) == ["out", "text_metadata"]
