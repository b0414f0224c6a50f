import json

import pytest

from fairloom.fairness import languagehelpers as lh


@pytest.fixture
def folder(tmp_path, write_metadata):
    write_metadata(tmp_path, "g.json", [
        {"id": "exclusions", "label": "exclusions", "patterns": ["mother nature"]},
        {"id": "m1", "label": "male", "patterns": ["he"]},
        {"id": "f1", "label": "female", "patterns": ["she"]},
        {"id": "m2", "label": "male", "patterns": ["him"], "note": "ignored"},
        {"id": "exclusions", "label": "exclusions", "patterns": ["big brother"]},
    ])
    write_metadata(tmp_path, "a.json", [
        {"id": "y", "label": "young", "patterns": ["kid"]},
        {"id": "o", "label": "old", "patterns": ["elder"]},
    ])
    return str(tmp_path)


def test_readers_follow_map_and_file_order(folder):
    metadata = {"gender": "g.json", "age": "a.json"}
    assert lh.get_token_exceptions(folder, metadata) == ["mother nature", "big brother"]
    labels = lh.get_pattern_labels(folder, metadata)
    assert labels == {"gender": ["female", "male"], "age": ["old", "young"]}
    assert list(labels) == ["gender", "age"]
    # Entries that share a label: the last one's patterns, the label at the place of its first entry.
    patterns = lh.get_patterns(folder, metadata, labels)
    assert patterns == {
        "gender": {"male": ["him"], "female": ["she"]},
        "age": {"young": ["kid"], "old": ["elder"]},
    }
    assert list(patterns["gender"]) == ["male", "female"]


def test_one_file_under_two_attributes_gives_its_exceptions_twice(folder):
    assert lh.get_token_exceptions(folder, {"a": "g.json", "b": "g.json"}) == ["mother nature", "big brother"] * 2


def test_chosen_labels_only(folder):
    assert lh.get_patterns(folder, {"gender": "g.json"}, {"gender": ["male"]}) == {"gender": {"male": ["him"]}}


def test_empty_map(folder):
    assert lh.get_token_exceptions(folder, {}) == []
    assert lh.get_pattern_labels(folder, {}) == {}
    assert lh.get_patterns(folder, {}, {}) == {}


def test_readers_do_not_change_the_file(folder, tmp_path):
    before = (tmp_path / "g.json").read_bytes()
    lh.get_patterns(folder, {"gender": "g.json"}, lh.get_pattern_labels(folder, {"gender": "g.json"}))
    assert (tmp_path / "g.json").read_bytes() == before


def patterns_of_all_labels(folder, metadata):
    return lh.get_patterns(folder, metadata, {"gender": ["male", "female"]})


# Each failure names the file (or the argument) and what is wrong with it, with the error the reader's own step
# would raise: the parser's for content that is no JSON, a missing key's for an entry without one.
@pytest.mark.parametrize(
    "reader, name, content, error, message",
    [
        (lh.get_pattern_labels, "missing.json", None, FileNotFoundError, "missing.json"),
        (lh.get_pattern_labels, "broken.json", "[{", json.JSONDecodeError,
         r"^text metadata file '.*/broken\.json' is no JSON document: Expecting property name"),
        (lh.get_pattern_labels, "nolabel.json", json.dumps([{"id": "x", "patterns": []}]), KeyError, "label"),
        (lh.get_pattern_labels, "object.json", json.dumps({"id": "m", "label": "male", "patterns": ["he"]}), TypeError,
         r"^text metadata file '.*/object\.json' must hold a JSON array of entries .*, got the dict"),
        (lh.get_token_exceptions, "words.json", json.dumps(["he", "she"]), TypeError,
         r"^text metadata file '.*/words\.json': entry 0 must be an object .*, got the str 'he'$"),
        (patterns_of_all_labels, "text.json", json.dumps([{"id": "m", "label": "male", "patterns": "he him"}]),
         TypeError, r"\.json': the \"patterns\" of entry 'm' \(label 'male'\) must be a list of words, got the str "
                    r"'he him'$"),
        (lh.get_token_exceptions, "text.json", json.dumps([{"id": "exclusions", "label": "exclusions",
                                                            "patterns": "mother nature"}]),
         TypeError, "must be a list of words, got the str 'mother nature'$"),
    ],
)
def test_reader_errors_name_the_file(tmp_path, reader, name, content, error, message):
    if content is not None:
        (tmp_path / name).write_text(content)
    with pytest.raises(error, match=message):
        reader(str(tmp_path), {"gender": name})


@pytest.mark.parametrize("reader", [lh.get_token_exceptions, lh.get_pattern_labels, patterns_of_all_labels])
@pytest.mark.parametrize("metadata", [["g.json"], "g.json", None])
def test_a_metadata_map_that_is_no_dict_is_refused_naming_the_argument(folder, reader, metadata):
    # The readers test nothing: reading such a value as a map fails with the AttributeError, here in words that name
    # the argument (and still the TypeError that the refusal was before).
    with pytest.raises(AttributeError, match=r"^protected_attribute_metadata must be a dict from attribute name to "
                                             r"metadata file name \(such as \{'gender': 'gender_words.json'\}\), got "
                                             r"the ") as raised:
        reader(folder, metadata)
    assert type(raised.value) is lh.MetadataMapError and isinstance(raised.value, TypeError)


def test_any_mapping_serves_as_the_metadata_map(folder):
    from types import MappingProxyType

    assert lh.get_pattern_labels(folder, MappingProxyType({"age": "a.json"})) == {"age": ["old", "young"]}


@pytest.mark.parametrize(
    "first, second, pairs",
    [
        (["w1", "w2"], ["m1", "m2"], {"w1": ["m1"], "w2": ["m2"], "m1": ["w1"], "m2": ["w2"]}),
        (["w1", "w1"], ["m1", "m2"], {"w1": ["m1", "m2"], "m1": ["w1"], "m2": ["w1"]}),
        ([], [], {}),
    ],
)
def test_replacement_pairs(first, second, pairs):
    result = lh.create_replacement_pairs(first, second)
    assert dict(result) == pairs
    assert result["absent"] == []


def test_unequal_word_lists_are_refused_instead_of_pairing_out_of_step():
    with pytest.raises(ValueError, match="same length"):
        lh.create_replacement_pairs(["a1", "a2"], ["b1"])


def test_installed_gender_file_is_parallel_lower_case_single_words():
    import os

    folder = os.path.join(os.path.dirname(lh.__file__), "text_metadata")
    metadata = {"gender": "gender_words.json"}
    labels = lh.get_pattern_labels(folder, metadata)
    assert labels == {"gender": ["female", "male"]}
    words = lh.get_patterns(folder, metadata, labels)["gender"]
    female, male = words["female"], words["male"]
    assert len(female) == len(male) > 0
    everything = female + male
    assert len(set(everything)) == len(everything)
    assert all(w == w.lower() and len(w.split()) == 1 for w in everything)
    assert all(w == w.lower() for w in lh.get_token_exceptions(folder, metadata))
