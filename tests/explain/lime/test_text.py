"""Text LIME through the Python API: settings, the de-duplicating scoring adapter, word positions and whole runs with
a real lime and a keyword model."""
import logging
import re

import numpy as np
import orvanta.metrics.explainability.explainers.lime.wordsurrogate as wordsurrogate
import pandas as pd
import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.constants import LimeFeatureSelection
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer, LimeTextResponse

FAST = {"perturbations_count": 200}
NO_MEANING = ("Local explanation could not be generated. An attempt to learn the model behavior around the "
              "transaction did not provide any meaningful insights.")


def text_config(lime=None, **fields):
    values = dict(input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.LIME],
                  problem_type=ProblemType.BINARY, features=["text"], prediction_column="prediction",
                  probability_column="probability", parameters={"lime": dict(FAST if lime is None else lime)})
    values.update(fields)
    return ExplainConfig(**values)


def keyword_model(frame, *meta):
    """'good' makes a text positive; every other word is noise."""
    p = np.array([0.9 if re.search(r"\bgood\b", text) else 0.2 for text in frame["text"]])
    return np.where(p > 0.5, "pos", "neg").tolist(), np.column_stack([1 - p, p]).tolist()


def scored(texts, model=keyword_model):
    predictions, probabilities = model(pd.DataFrame({"text": [t if isinstance(t, str) else "" for t in texts]}))
    return pd.DataFrame({"text": texts, "prediction": predictions, "probability": probabilities})


def explained(texts, lime=None, model=keyword_model, **fields):
    return LimeTextExplainer(text_config(lime, **fields)).explain(data=scored(texts), scoring_fn=model)


def words_of(entry):
    return {f["feature_value"]: f for f in entry["predictions"][0]["explanation_features"]}


# --- settings ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("key, value, stored", [
    ("features_count", None, 10), ("features_count", 0, 10), ("features_count", "", 10), ("features_count", False, 10),
    ("features_count", -5, 5), ("features_count", 7.9, 7), ("features_count", "12", 12), ("features_count", "0", 0),
    ("perturbations_count", None, 5000), ("perturbations_count", -300, 300),
    ("kernel_width", None, 25), ("kernel_width", 0, 25), ("kernel_width", -3, -3), ("kernel_width", 30.5, 30),
    ("bag_of_words", None, True), ("bag_of_words", False, False), ("bag_of_words", 0, False),
    ("bag_of_words", "false", True), ("exclude_stopwords", None, False), ("exclude_stopwords", "no", True),
    ("ngrams", None, [1]), ("ngrams", [], [1]), ("ngrams", 0, [1]), ("ngrams", [2], [2]), ("ngrams", 3, 3),
    ("feature_selection", None, LimeFeatureSelection.AUTO),
    ("feature_selection", "lasso_path", LimeFeatureSelection.LASSO_PATH),
    ("split_expression", None, "[^a-zA-Z0-9_']+"), ("split_expression", "", "[^a-zA-Z0-9_']+"),
    ("split_expression", r"\s+", r"\s+")])
def test_setting_rules(key, value, stored):
    explainer = LimeTextExplainer(text_config())
    setattr(explainer, key, value)
    assert getattr(explainer, key) == stored and type(getattr(explainer, key)) is type(stored)


@pytest.mark.parametrize("key, value, error, text", [
    ("features_count", "abc", ValueError, None), ("kernel_width", [3], TypeError, None),
    ("feature_selection", "AUTO", ValueError,
     "The feature selection value 'AUTO' is invalid. Valid values are "
     "['forward_selection', 'highest_weights', 'lasso_path', 'none', 'auto']"),
    ("feature_selection", "", ValueError, "The feature selection value '' is invalid.")])
def test_setting_refusals(key, value, error, text):
    with pytest.raises(error) as caught:
        setattr(LimeTextExplainer(text_config()), key, value)
    if text:
        assert str(caught.value).startswith(text)


def test_tokenizer_mode_and_back():
    explainer = LimeTextExplainer(text_config())

    def tokenizer(text):
        return {"tokens": [{"text": "The", "begin_index": 0, "end_index": 3},
                           {"text": "cat", "begin_index": 4, "end_index": 7}]}

    explainer.split_expression = tokenizer
    assert explainer.split_expression("The cat") == ["The", "cat"]
    assert explainer._LimeTextExplainer__tokenize_fn is tokenizer
    explainer.split_expression = r"\s+"
    assert explainer.split_expression == r"\s+" and explainer._LimeTextExplainer__tokenize_fn is None
    explainer.split_expression = lambda text: {}
    with pytest.raises(KeyError):
        explainer.split_expression("x")


@pytest.mark.parametrize("fields, supported", [
    ({}, True), ({"metric_types": [ExplainabilityMetricType.SHAP]}, False),
    ({"input_data_type": InputDataType.IMAGE}, False), ({"input_data_type": InputDataType.TEXT.value}, False)])
def test_is_supported(fields, supported):
    assert LimeTextExplainer(text_config(**fields)).is_supported() is supported


@pytest.mark.parametrize("lime, message", [
    # lime's text explainer has no n-gram setting: anything but single words would fail every row.
    ({"ngrams": [2]}, "The ngrams setting [2] is not supported"),
    ({"ngrams": 3}, "The ngrams setting 3 is not supported"),
    # One text would be taken letter by letter as the stop-word set.
    ({"stop_words": "the"}, "The stop_words setting must be a list of words, not one text: 'the'.")])
def test_initialize_refuses_settings_no_row_could_use(lime, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        LimeTextExplainer(text_config(lime)).initialize()


@pytest.mark.parametrize("features", [[], ["a", "b"]])
def test_initialize_needs_one_feature_column(features):
    with pytest.raises(ValueError, match="There are more than one feature column"):
        LimeTextExplainer(text_config(features=features)).initialize()


def test_each_run_starts_afresh_from_the_configuration():
    explainer = LimeTextExplainer(text_config({"perturbations_count": 120}))
    explainer.explain(data=scored(["good day"]), scoring_fn=keyword_model)
    assert explainer.label_map and explainer.possible_predictions
    explainer.perturbations_count = 7
    explainer.explain(data=scored([]), scoring_fn=keyword_model)
    assert (explainer.perturbations_count, explainer.label_map, explainer.possible_predictions) == (120, {}, [])


# --- scoring adapter --------------------------------------------------------------------------------------------

@pytest.fixture
def ready():
    explainer = LimeTextExplainer(text_config())
    explainer.initialize()
    explainer.meta_values = None
    return explainer


def test_each_distinct_text_reaches_the_host_once(ready):
    seen = []

    def model(frame, *meta):
        seen.append(frame.copy())
        return keyword_model(frame)

    ready.scoring_fn = model
    scores = ready._LimeTextExplainer__scoring_fn(["good a", "b", "good a", "c"])
    assert len(seen) == 1 and seen[0]["text"].tolist() == ["good a", "b", "c"]
    assert list(seen[0].columns) == ["text"] and seen[0].index.tolist() == [0, 1, 2]
    assert scores.shape == (4, 2)
    np.testing.assert_array_equal(scores[0], scores[2])
    np.testing.assert_allclose(scores[:, 1], [0.9, 0.2, 0.9, 0.2])
    assert ready.possible_predictions == ["neg", "pos"]
    assert ready.label_map == {"pos": 1, "neg": 0}


@pytest.mark.parametrize("probabilities, label_map, possible", [
    ([[0.2, 0.8], [0.6, 0.4]], {1: 1, 0: 0}, [0, 1]),
    # A tied top adds nothing; the unambiguous text with the same prediction does.
    ([[0.5, 0.5], [0.7, 0.3]], {0: 0}, [0]),
])
def test_predictions_default_to_the_top_class(ready, probabilities, label_map, possible):
    ready.scoring_fn = lambda frame: (None, probabilities)
    ready._LimeTextExplainer__scoring_fn(["x", "y"])
    assert ready.label_map == label_map and ready.possible_predictions == possible


RECORDED = "The recorded probabilities of the row hold NaN or infinite values: "
SAMPLED = "The probabilities of the perturbed samples hold NaN or infinite values."


@pytest.mark.parametrize("result, error", [
    ((["pos"], [[0.1, 0.9]], "extra"), "too many values to unpack"),
    ((["pos"], [[0.1, 0.9]]), r"Length of values \(1\) does not match length of index \(2\)"),
    ((["pos", "neg"], [0.1, 0.9]), "one probability vector per text"),
    ((["pos", "neg"], [[0.1, 0.9], [float("nan"), 0.5]]), SAMPLED),
    ((["pos", "neg"], [[0.1, 0.9], [float("inf"), 0.5]]), SAMPLED),
    ((["pos", "neg"], [[0.1, 0.9], [0.5, -float("inf")]]), SAMPLED)])
def test_scoring_results_that_do_not_fit_fail(ready, result, error):
    ready.scoring_fn = lambda frame: result
    with pytest.raises(ValueError, match=error):
        ready._LimeTextExplainer__scoring_fn(["x", "y"])


def test_label_map_keeps_entries_across_calls(ready):
    ready.scoring_fn = lambda frame: (["pos"], [[0.1, 0.9]])
    ready._LimeTextExplainer__scoring_fn(["x"])
    ready.scoring_fn = lambda frame: (["neg"], [[0.8, 0.2]])
    ready._LimeTextExplainer__scoring_fn(["y"])
    assert ready.label_map == {"pos": 1, "neg": 0} and ready.possible_predictions == ["neg"]


# --- whole runs ---------------------------------------------------------------------------------------------------

def test_one_entry_per_row_in_order_with_positions_into_the_text(caplog):
    texts = ["a   good  film", "bad plot, bad acting", 42, "good food, good mood"]
    with caplog.at_level(logging.ERROR):
        result = explained(texts)
    first, second, third, fourth = result["local_explanations"]
    assert [p["value"] for p in first["predictions"]] == ["pos", "neg"]
    assert first["predictions"][0]["probability"] == 0.9
    assert first["predictions"][1]["probability"] == pytest.approx(0.1)
    cleaned = "a good film"
    for feature in first["predictions"][0]["explanation_features"]:
        assert feature["positions"] and all(cleaned[b:e] == feature["feature_value"] for b, e in feature["positions"])
    assert words_of(first)["good"]["weight"] > 0
    assert sum(abs(f["weight"]) for f in words_of(first).values()) == pytest.approx(1.0)
    # No word changes the score of a text without "good": refused as meaningless.
    assert second["error"]["vals"] == [NO_MEANING]
    # A cell that is no text fails its own row only.
    assert third["error"]["code"] == "QVXES1001E"
    assert third["error"]["vals"] == ["Row 2: the column 'text' must hold a text, not 42."]
    assert words_of(fourth)["good"]["positions"] == [[0, 4], [11, 15]]
    assert len([r for r in caplog.records if r.name == wordsurrogate.__name__]) == 2


# lime failed drawing the samples of a text without words: "low >= high".
@pytest.mark.parametrize("text, lime, reason", [
    ("", {}, "holds no words to explain: ''."),
    ("  ... !! ", {}, "holds no words to explain: '  ... !! '."),
    ("", {"bag_of_words": False}, "holds no words to explain: ''."),
    ("The and a", {"exclude_stopwords": True}, "holds no words to explain once its stop words are removed: 'The and a'."),
])
def test_a_text_without_words_fails_its_row_naming_it(text, lime, reason):
    frame = scored(["good one", text])
    frame.index = [3, 4]
    result = LimeTextExplainer(text_config(dict(FAST, **lime))).explain(data=frame, scoring_fn=keyword_model)
    first, second = result["local_explanations"]
    assert "predictions" in first
    assert second["error"]["vals"] == ["Row 4: the text in column 'text' " + reason]


@pytest.mark.parametrize("probability", [[float("nan"), 0.7], [0.3, float("nan")], [float("inf"), 0.7],
                                         [0.3, -float("inf")]])
def test_recorded_non_finite_probabilities_fail_their_row_only(probability):
    # Beside a NaN the largest probability picks no class: [0.3, nan] would explain class 0 as the decision.
    frame = scored(["good one", "good two"])
    frame.at[0, "probability"] = probability
    first, second = LimeTextExplainer(text_config()).explain(data=frame, scoring_fn=keyword_model)["local_explanations"]
    assert first["error"]["vals"] == [RECORDED + str(probability)]
    assert "predictions" in second


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_scores_fail_every_row_saying_so(value):
    def model(frame, *meta):
        predictions, probabilities = keyword_model(frame)
        probabilities[-1] = [value, 0.5]
        return predictions, probabilities

    result = LimeTextExplainer(text_config()).explain(data=scored(["good one", "good two"]), scoring_fn=model)
    assert [entry["error"]["vals"] for entry in result["local_explanations"]] == [[SAMPLED]] * 2


def test_failing_callback_gives_an_error_entry_for_that_row_only(caplog):
    calls = []

    def flaky(frame, *meta):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("model down")
        return keyword_model(frame)

    with caplog.at_level(logging.ERROR):
        first, second, third = explained(["good x", "good y", "good z"], model=flaky)["local_explanations"]
    assert "predictions" in first and "predictions" in third
    assert second == {"error": {"code": "QVXES1001E",
                                "message": "There was an error while computing the explanation. model down",
                                "target": {"type": "field", "name": "lime"}, "vals": ["model down"]}}
    logged = [r.getMessage() for r in caplog.records if r.name == wordsurrogate.__name__]
    assert len(logged) == 1 and '"message_details": "model down"' in logged[0] and "RuntimeError" in logged[0]


def test_words_split_by_the_explainers_own_expression_with_bag_of_words_off():
    # lime's default split would cut "don't" in two and point the word ids at other words.
    result = explained(["don't stop, good good"], {"perturbations_count": 200, "bag_of_words": False})
    text = "don't stop, good good"
    features = result["local_explanations"][0]["predictions"][0]["explanation_features"]
    assert "don't" in [f["feature_value"] for f in features]
    for feature in features:
        assert all(text[b:e] == feature["feature_value"] for b, e in feature["positions"])


@pytest.mark.parametrize("lime, words", [
    ({"exclude_stopwords": True, "stop_words": ["the", "Was"]}, {"movie", "was", "good"}),
    # The shipped English list (no corpus is installed on a plain host).
    ({"exclude_stopwords": True}, {"movie", "good"}),
    ({"exclude_stopwords": False}, {"The", "movie", "was", "good"})])
def test_stop_words(lime, words):
    result = explained(["The movie was good"], dict(FAST, **lime))
    assert set(words_of(result["local_explanations"][0])) == words


def test_shipped_stop_words_are_read_when_nltk_finds_no_corpus(monkeypatch):
    def missing(resource):
        raise LookupError(resource)

    monkeypatch.setattr(wordsurrogate.nltk_data, "find", missing)
    explainer = LimeTextExplainer(text_config({"exclude_stopwords": True}))
    explainer.initialize()
    explainer._LimeTextExplainer__prepare_data(data=scored(["a"]))
    stop_set = explainer._LimeTextExplainer__stop_set
    assert {"the", "you're", "was", "and"} <= stop_set and "movie" not in stop_set


def test_meta_values_accompany_every_call():
    seen = []

    def model(frame, meta):
        seen.append(meta)
        return keyword_model(frame)

    frame = scored(["good one"])
    frame["region"], frame["camera"] = ["north"], ["c1"]
    LimeTextExplainer(text_config(meta_fields=["region", "camera"])).explain(data=frame, scoring_fn=model)
    assert seen and all(m.to_dict("records") == [{"region": "north", "camera": "c1"}] for m in seen)


def test_empty_frame_is_no_call():
    calls = []
    assert explained([], model=lambda f: calls.append(1)) == {"local_explanations": []} and not calls


@pytest.mark.parametrize("dropped, message", [
    (["text"], "The data to explain lacks the configured text column ['text']; it has ['prediction', 'probability']."),
    (["prediction", "probability"], "The data to explain lacks the configured prediction column ['prediction']; it "
                                    "has ['text']."),
    (["probability"], "The data to explain lacks the configured probability column ['probability']; it has "
                      "['text', 'prediction']."),
])
def test_a_missing_column_is_named_with_the_columns_there_are(dropped, message):
    # The KeyError that selecting the column raises, in the configuration's words, before any row is scored.
    calls = []
    with pytest.raises(KeyError) as raised:
        LimeTextExplainer(text_config()).explain(data=scored(["a good day"]).drop(columns=dropped),
                                                 scoring_fn=lambda f: calls.append(1))
    assert raised.value.args[0] == message and str(raised.value) == message and not calls
    assert isinstance(raised.value, ValueError)


# --- response -----------------------------------------------------------------------------------------------------

class FakeExplanation:
    def __init__(self, pairs, local=None, labels=(1,)):
        self.pairs, self.local_exp, self.labels = pairs, local or {}, list(labels)

    def as_list(self, label):
        return list(self.pairs)

    def available_labels(self):
        return self.labels


def response(text, pairs, bow=True, **fields):
    values = dict(input_text=text, tokenize_fn=None, problem_type=ProblemType.BINARY,
                  lime_explanation=FakeExplanation(pairs), possible_predictions=["neg", "pos"], label_map={},
                  prediction="pos", probability=[0.3, 0.7], labels=[1], bow=bow)
    values.update(fields)
    return LimeTextResponse(**values)


def test_weights_are_normalised_and_zero_weights_stay():
    features = response("good bad meh", [("good", 0.4), ("meh", 0.0), ("bad", -0.1)]).predictions[0]
    assert [(f.feature_value, f.weight, f.raw_weight) for f in features.explanation_features] == [
        ("good", 0.8, 0.4), ("meh", 0.0, 0.0), ("bad", -0.2, -0.1)]


@pytest.mark.parametrize("pairs", [[], [("a", 0)], [("a", 0.0), ("b", 0)]])
def test_all_zero_weights_are_refused(pairs):
    with pytest.raises(Exception, match="Local explanation could not be generated"):
        response("a b", pairs)


@pytest.mark.parametrize("text, word, positions", [
    ("good food, good mood", "good", [[0, 4], [11, 15]]),
    ("café", "caf", [[0, 3]]),          # no whole word: found inside one
    ("é good", "good", [[2, 6]]),       # characters, not bytes
    ("good food", "Good", [])])         # case counts
def test_positions_found_in_the_text(text, word, positions):
    features = response(text, [(word, 1.0)]).predictions[0].explanation_features
    assert features[0].positions == positions


@pytest.mark.parametrize("problem_type, possible, prediction, others", [
    (ProblemType.BINARY, ["neg", "pos"], "pos", "neg"),
    (ProblemType.BINARY, ["pos"], "pos", "Others"),
    (ProblemType.BINARY, ["neg", "pos"], "x", "neg"),
    (ProblemType.BINARY.value, ["neg", "pos"], "pos", "Others"),
    (ProblemType.MULTICLASS, ["neg", "pos"], "pos", "Others")])
def test_others_label(problem_type, possible, prediction, others):
    first, second = response("good", [("good", 1.0)], problem_type=problem_type, possible_predictions=possible,
                             prediction=prediction).predictions
    assert (first.value, second.value) == (prediction, others)
    assert (first.probability, second.probability) == (0.7, 1 - 0.7)


def test_prediction_defaults_to_the_top_class_and_ties_use_the_label_map():
    assert response("good", [("good", 1.0)], prediction=None).predictions[0].value == "1"
    tied = response("good", [("good", 1.0)], probability=[0.5, 0.5], labels=[0, 1], label_map={"pos": 0},
                    lime_explanation=FakeExplanation([("good", 1.0)], labels=[1]))
    assert tied._LimeTextResponse__get_label() == 0
    assert response("good", [("good", 1.0)], probability=[0.5, 0.5], labels=[0, 1],
                    lime_explanation=FakeExplanation([("good", 1.0)], labels=[1]))._LimeTextResponse__get_label() == 1


def test_tokenizer_positions_whatever_bag_of_words():
    def tokenizer(text):
        return {"tokens": [{"text": "good", "begin_index": 2, "end_index": 6}]}

    for bow in (True, False):
        features = response("a good", [("good", 1.0)], bow=bow, tokenize_fn=tokenizer).predictions[0]
        assert features.explanation_features[0].positions == [[2, 6]]


def test_a_hosts_own_stop_word_corpus_wins(monkeypatch):
    monkeypatch.setattr(wordsurrogate.nltk_data, "find", lambda resource: resource)
    class HostCorpus:
        @staticmethod
        def words(language):
            return ["movie"] if language == "english" else []

    monkeypatch.setattr(wordsurrogate, "stopwords", HostCorpus)
    result = explained(["The movie was good"], dict(FAST, exclude_stopwords=True))
    assert set(words_of(result["local_explanations"][0])) == {"The", "was", "good"}
