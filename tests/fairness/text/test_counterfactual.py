import pytest
from fairloom.fairness.algorithms.preprocessing.prosevariants import GenerateTextPerturbations

from fairloom.fairness.algorithms.preprocessing import prosevariants


@pytest.fixture
def folder(metadata_folder, monkeypatch):
    monkeypatch.setattr(prosevariants, "metadata_folder", str(metadata_folder))
    return metadata_folder


def generate(spark, texts, normalize=True, metadata=None, keep=()):
    frame = spark.createDataFrame([(t, i) for i, t in enumerate(texts)], "doc string, k int")
    generator = GenerateTextPerturbations("gender", metadata or {"gender": "gender_words.json"}, "doc", list(keep),
                                          normalize)
    return generator.fit_transform(frame)


@pytest.mark.parametrize(
    "normalize, text, normalized, counterfactual",
    [
        (True, "She told HER Uncle!", "she told her uncle", "he told him aunt"),
        (True, "the king, then the queen.", "the king, then the queen.", "the queen, then the king."),
        (True, "Queen Mary met him", "queen mary met him", "queen mary met her"),
        (True, "no words here", "no words here", "no words here"),
        (True, "", "", ""),
        # Without normalisation the swap keeps the case pattern of the word it replaces, and the gaps.
        (False, "She told HER Uncle!", "She told HER Uncle!", "He told HIM Aunt!"),
        (False, "he\tleft,  she\nstayed", "he\tleft,  she\nstayed", "she left,  he stayed"),
        (False, "  he ", "  he ", "she"),
    ],
)
def test_counterfactuals(checkpoints, folder, normalize, text, normalized, counterfactual):
    row = generate(checkpoints, [text], normalize).collect()[0]
    assert (row["normalized_text"], row["counterfactual_text"]) == (normalized, counterfactual)


def test_output_columns_and_every_row_kept(checkpoints, folder):
    result = generate(checkpoints, ["he", "nothing", None], keep=["k"])
    assert result.columns == ["normalized_text", "counterfactual_text", "k"]
    assert sorted(r["k"] for r in result.collect()) == [0, 1, 2]


def test_several_candidates_pick_one_and_every_evaluation_agrees(checkpoints, folder, write_metadata):
    # "aunt" pairs with both "uncle" and "elder" (not "her", whose determiner use follows its own rule).
    write_metadata(folder, "many.json", [{"id": "f", "label": "female", "patterns": ["aunt", "aunt", "she"]},
                                         {"id": "m", "label": "male", "patterns": ["uncle", "elder", "he"]}])
    texts = [" ".join(["aunt"] * 12), "aunt dog saw aunt"]
    result = generate(checkpoints, texts, metadata={"gender": "many.json"})
    first = [r["counterfactual_text"] for r in result.collect()]
    second = [r["counterfactual_text"] for r in result.collect()]
    assert first == second
    words = first[0].split()
    assert set(words) <= {"uncle", "elder"} and len(set(words)) == 2  # chosen per position, not once for all


# The shipped list pairs the pronouns her/him and hers/his; "her" and "his" before their noun are determiners and
# become each other.
@pytest.mark.parametrize(
    "normalize, text, counterfactual",
    [
        (False, "her son", "his daughter"),
        (False, "I saw her.", "I saw him."),
        (False, "his brother", "her sister"),
        (False, "the book is his", "the book is hers"),
        (False, "she gave him her book", "he gave her his book"),
        (False, "I gave her the book and his own pen", "I gave him the book and her own pen"),
        (False, "a friend of his, not hers", "a friend of hers, not his"),
        (False, "told her that his dog barked", "told him that her dog barked"),
        (False, "Her son met HIS wife", "His daughter met HER husband"),
        (False, "her", "him"),
        (True, "Her son? I saw HER!", "his daughter i saw him"),
        (True, "The book is HIS; his brother knows.", "the book is hers; her sister knows."),
    ],
)
def test_shipped_list_swaps_her_and_his_by_their_use(checkpoints, normalize, text, counterfactual):
    row = generate(checkpoints, [text], normalize).collect()[0]
    assert row["counterfactual_text"] == counterfactual


def test_third_label_is_never_swapped(checkpoints, folder, write_metadata):
    write_metadata(folder, "three.json", [{"id": "f", "label": "female", "patterns": ["she"]},
                                          {"id": "m", "label": "male", "patterns": ["he"]},
                                          {"id": "n", "label": "neutral", "patterns": ["they"]}])
    row = generate(checkpoints, ["she and they and he"], metadata={"gender": "three.json"}).collect()[0]
    assert row["counterfactual_text"] == "he and they and she"


# The word lists reach Spark as one JSON text: words that JSON escapes (quotes, backslashes, characters beyond ASCII,
# those beyond 16 bits among them) swap as plain ones.
@pytest.mark.parametrize("female, male", [("señora", "señor"), ('o"lady', 'o"lord'), ("la\\dy", "lo\\rd"),
                                          ("\U0001f478", "\U0001f934")])
def test_words_that_json_escapes_swap(checkpoints, folder, write_metadata, female, male):
    write_metadata(folder, "odd.json", [{"id": "f", "label": "female", "patterns": [female]},
                                        {"id": "m", "label": "male", "patterns": [male]}])
    row = generate(checkpoints, [f"the {female} and the {male}"], False, metadata={"gender": "odd.json"}).collect()[0]
    assert row["counterfactual_text"] == f"the {male} and the {female}"


def test_empty_word_lists_swap_nothing(checkpoints, folder, write_metadata):
    write_metadata(folder, "empty.json", [{"id": "f", "label": "female", "patterns": []},
                                          {"id": "m", "label": "male", "patterns": []}])
    row = generate(checkpoints, ["she and he"], metadata={"gender": "empty.json"}).collect()[0]
    assert row["counterfactual_text"] == "she and he"


@pytest.mark.parametrize(
    "entries, attribute, message",
    [
        ([{"id": "f", "label": "female", "patterns": ["she", "her"]},
          {"id": "m", "label": "male", "patterns": ["he"]}], "gender", "same length"),
        ([{"id": "f", "label": "female", "patterns": ["she"]}], "gender", "two labels"),
        ([{"id": "f", "label": "female", "patterns": ["she"]},
          {"id": "m", "label": "male", "patterns": ["he"]}], "age", "not an attribute"),
    ],
)
def test_construction_refuses_metadata_it_cannot_swap(folder, write_metadata, entries, attribute, message):
    write_metadata(folder, "bad.json", entries)
    with pytest.raises(ValueError, match=message):
        GenerateTextPerturbations(attribute, {"gender": "bad.json"}, "doc")


def test_word_lists_are_read_once_at_construction(checkpoints, folder, write_metadata):
    generator = GenerateTextPerturbations("gender", {"gender": "gender_words.json"}, "doc")
    write_metadata(folder, "gender_words.json", [{"id": "f", "label": "female", "patterns": ["x"]},
                                                 {"id": "m", "label": "male", "patterns": ["y"]}])
    frame = checkpoints.createDataFrame([("she",)], "doc string")
    assert generator.fit_transform(frame).collect()[0]["counterfactual_text"] == "he"
    assert generator.replace_pairs["she"] == ["he"]
