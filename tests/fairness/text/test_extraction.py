import pytest
from fairloom.fairness.datasets.prosetabulator import TextPrepareStructuredData

from fairloom.fairness.datasets import prosetabulator

DOCS = [
    (1, "She met her aunt."),           # female only
    (2, "He and she"),                  # one each
    (3, "HE, him, HIM and her"),        # 3 male, 1 female
    (4, "nothing to see"),              # no match
    (5, "Queen Mary and the king"),     # exclusion phrase, then male
    (6, "She met him"),                 # one each
]


@pytest.fixture
def docs(spark):
    return spark.createDataFrame(DOCS, "k int, doc string")


@pytest.fixture
def folder(metadata_folder, monkeypatch):
    monkeypatch.setattr(prosetabulator, "metadata_folder", str(metadata_folder))
    return metadata_folder


def groups(frame, attribute="gender"):
    return {row["k"]: (row[attribute], [round(x, 2) for x in row[attribute + "_freqs"]]) for row in frame.collect()}


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("strong_majority", {1: ("female", [1.0, 0.0]), 2: ("multi-gender", [0.5, 0.5]),
                             3: ("multi-gender", [0.25, 0.75]), 4: ("None", [0.0, 0.0]),
                             5: ("male", [0.0, 1.0]), 6: ("multi-gender", [0.5, 0.5])}),
        ("weak_majority", {1: ("female", [1.0, 0.0]), 2: ("multi-gender", [0.5, 0.5]),
                           3: ("male", [0.25, 0.75]), 4: ("None", [0.0, 0.0]),
                           5: ("male", [0.0, 1.0]), 6: ("multi-gender", [0.5, 0.5])}),
    ],
)
def test_group_values_and_shares(docs, folder, mode, expected):
    estimator = TextPrepareStructuredData({"gender": "gender_words.json"}, "doc", ["k"], True, mode)
    result = estimator.fit_transform(docs)
    assert result.columns == ["text", "k", "gender_freqs", "gender"]
    assert groups(result) == expected


def test_without_normalisation_case_and_punctuation_still_split_but_exceptions_only_whole(docs, folder):
    estimator = TextPrepareStructuredData({"gender": "gender_words.json"}, "doc", ["k"], False)
    got = groups(estimator.fit_transform(docs))
    # Matching ignores letter case; "aunt." splits its full stop off.
    assert got[1] == ("female", [1.0, 0.0])
    assert got[3] == ("multi-gender", [0.25, 0.75])
    # "Queen Mary" is one token, so only "king" counts.
    assert got[5] == ("male", [0.0, 1.0])


def test_two_attributes_in_map_order_with_names_spark_must_not_parse(spark, folder, write_metadata):
    write_metadata(folder, "age.json", [{"id": "y", "label": "young", "patterns": ["kid"]},
                                        {"id": "o", "label": "old", "patterns": ["elder"]},
                                        {"id": "x", "label": "single", "patterns": ["solo"]}])
    frame = spark.createDataFrame([("the kid and an elder she",), ("solo",)], "doc string")
    metadata = {"age.group`x": "age.json", "gender": "gender_words.json"}
    result = TextPrepareStructuredData(metadata, "doc", [], True, "weak_majority").fit_transform(frame)
    assert result.columns == ["text", "age.group`x_freqs", "age.group`x", "gender_freqs", "gender"]
    rows = result.collect()
    assert rows[0]["age.group`x"] == "multi-age.group`x" and rows[0]["gender"] == "female"
    assert rows[0]["age.group`x_freqs"] == [0.5, 0.0, 0.5]  # labels: old, single, young
    assert rows[1]["age.group`x"] == "single"


def test_unsupported_mode_fails_when_an_attribute_is_extracted(docs, folder):
    with pytest.raises(ValueError, match="Unsupported extraction mode"):
        TextPrepareStructuredData({"gender": "gender_words.json"}, "doc", [], True, "majority").fit_transform(docs)
    empty = TextPrepareStructuredData({}, "doc", ["k"], True, "majority").fit_transform(docs)
    assert empty.columns == ["text", "k"] and empty.count() == len(DOCS)


@pytest.mark.parametrize("keep", [["doc"], ["token"], ["text"]])
def test_keep_columns_that_would_be_overwritten_are_refused(spark, folder, keep):
    frame = spark.createDataFrame([("a", "b", "c", "d")], "doc string, token string, text string, other string")
    with pytest.raises(ValueError, match="keep column"):
        TextPrepareStructuredData({"gender": "gender_words.json"}, "doc", keep).fit_transform(frame)


def test_doc_column_named_text_and_null_texts(spark, folder):
    frame = spark.createDataFrame([("she",), (None,)], "text string")
    rows = TextPrepareStructuredData({"gender": "gender_words.json"}, "text").fit_transform(frame).collect()
    assert [(r["text"], r["gender"]) for r in rows] == [("she", "female"), (None, "None")]


def test_constructor_reads_exceptions_and_labels_and_keeps_its_arguments(folder):
    keep = ["k"]
    metadata = {"gender": "gender_words.json"}
    estimator = TextPrepareStructuredData(metadata, "doc", keep)
    assert estimator.token_exceptions == ["queen mary"]
    assert estimator.pattern_labels == {"gender": ["female", "male"]}
    assert estimator.keep_cols is keep and estimator.protected_attributes_metadata is metadata
    assert (estimator.normalize_document, estimator.extraction_mode, estimator.use_storage) == (
        True, "strong_majority", True)
