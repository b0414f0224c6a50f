"""Greedy word removal over a bag-of-words model whose reductions can be worked out by hand."""
import random

import numpy as np
import pandas as pd
import pytest
from quorseti.algorithms.input_reduction.proseshrinker import IRExplainer_bb_text
from reduction_cases import WordModel


def reduce(model, text, **kwargs):
    kwargs.setdefault("info", False)
    return IRExplainer_bb_text(model, [0, 1], feature_columns=["text"]).explain_instance(text, **kwargs)


@pytest.mark.parametrize("text, reduced, ranked, scored", [
    # bad goes first (its removal raises p(1) most), then movie; great is left.
    ("great movie bad", ["great"], ["great", "movie", "bad"], 5),
    # Predicted 0: removing good keeps p(0) highest.
    ("good bad", ["bad"], ["bad", "good"], 2),
    # fine goes; removing either ok then changes the class, so both stay and head the ranking.
    ("ok fine ok", ["ok", "ok"], ["ok", "ok", "fine"], 5),
    # Punctuation stays on its word; runs of whitespace never make empty words.
    ("great,bad  movie!\t", ["great,"], ["great,", "movie!", "bad"], 5),
    ("great", ["great"], ["great"], 0),
])
def test_reductions(model, text, reduced, ranked, scored):
    algorithm = IRExplainer_bb_text(model, [0, 1], feature_columns=["text"])
    assert algorithm.explain_instance(text, info=False) == (reduced, ranked)
    assert sum(len(f) for f in model.frames[1:]) == scored
    assert model.frames[0]["text"].tolist() == [text]


def test_candidates_of_the_first_iteration(model):
    reduce(model, "great movie bad")
    pd.testing.assert_frame_equal(model.frames[1], pd.DataFrame(["movie bad", "great bad", "great movie"],
                                                                 columns=["text"]))
    pd.testing.assert_frame_equal(model.frames[0], pd.DataFrame(["great movie bad"], columns=["text"]))


def test_default_column_name_and_labels_kept():
    model = WordModel(column="data")
    algorithm = IRExplainer_bb_text(model, ["neg", "pos"])
    algorithm.explain_instance("good", info=False)
    assert algorithm.feature_columns == ["data"] and algorithm._labels == ["neg", "pos"]
    assert algorithm.prediction_column is None and algorithm.set_params(1, a=2) is None


@pytest.mark.parametrize("top_k, expected", [(0, []), (2, ["great", "movie"]), (1000, ["great", "movie", "bad"]),
                                             (-1, ["great", "movie"]), (2**64, ["great", "movie", "bad"]),
                                             (10**400, ["great", "movie", "bad"]), (-(2**64), []),
                                             (np.uint64(2**64 - 1), ["great", "movie", "bad"])])
def test_ranking_cut(model, top_k, expected):
    assert reduce(model, "great movie bad", top_k=top_k)[1] == expected


@pytest.mark.parametrize("text", ["", "   \n\t"])
def test_blank_text_gives_an_empty_reduction_without_a_model_call(model, text):
    assert reduce(model, text) == ([], [])
    assert model.frames == []


class Text(str):
    pass


@pytest.mark.parametrize("value, shown", [(None, "NoneType"), (Text("good"), "Text"), (b"good", "bytes")])
def test_only_exact_texts_are_accepted(model, value, shown):
    with pytest.raises(TypeError, match=f"Argument 'input_X' has incorrect type \\(expected str, got {shown}\\)"):
        reduce(model, value)
    assert model.frames == []


@pytest.mark.parametrize("top_k", [None, 1.5, "3"])
def test_top_k_must_be_an_integer(model, top_k):
    with pytest.raises(TypeError):
        reduce(model, "good movie", top_k=top_k)


def test_word_limit(model):
    with pytest.raises(ValueError, match="The text holds 3 words; input reduction takes at most 2"):
        reduce(model, "great movie bad", max_words=2)
    assert model.frames == []
    assert reduce(model, "great movie bad", max_words=3)[0] == ["great"]


def test_progress_lines(model, capsys):
    reduce(model, "great movie bad", info=True)
    assert capsys.readouterr().out.splitlines() == [
        "Input prediction is:[1]", "There are a total of 3 words", "IR scoring count:5"]
    reduce(model, "great movie bad", info=0)
    assert capsys.readouterr().out == ""


def test_nested_list_probabilities_read_as_arrays():
    assert reduce(WordModel(as_lists=True), "ok fine ok") == reduce(WordModel(), "ok fine ok")


@pytest.mark.parametrize("answer, error", [
    (lambda frame: (np.ones((1, 2)), None), ValueError),          # one row for several texts
    (lambda frame: np.ones((len(frame), 2)), ValueError),         # not a pair
    (lambda frame: (np.ones(len(frame)), None), ValueError),      # not one row per text
])
def test_malformed_model_answers(answer, error):
    def model(frame):
        return (np.array([[0.2, 0.8]]), [1]) if len(frame) == 1 and frame.iloc[0, 0] == "good movie" else answer(frame)

    with pytest.raises(error):
        reduce(model, "good movie")


def test_generators_continue_as_if_the_call_had_not_run(model):
    random.seed(7)
    np.random.seed(7)
    expected = (random.random(), np.random.random())
    random.seed(7)
    np.random.seed(7)
    reduce(model, "great movie bad")
    assert (random.random(), np.random.random()) == expected


def test_generators_are_restored_when_the_model_fails():
    state = random.getstate()

    def failing(frame):
        raise RuntimeError("down")

    with pytest.raises(RuntimeError, match="down"):
        reduce(failing, "good movie")
    assert random.getstate() == state
