"""The scoring-function wrapper and the text input-reduction explainer."""
import pandas as pd
import pytest
from log_records import logged
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer import InputReductionTextExplainer
from orvanta.metrics.explainability.util.predictorshell import ModelWrapper
from reduction_cases import host

LOGGER = "orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer"


def text_config(parameters=None, **fields):
    values = dict(input_data_type=InputDataType.TEXT, problem_type=ProblemType.BINARY,
                  metric_types=[ExplainabilityMetricType.INPUT_REDUCTION.value], features=["review"],
                  class_labels=[0, 1], parameters={"input_reduction": parameters} if parameters is not None else None)
    values.update(fields)
    return ExplainConfig(**values)


@pytest.mark.parametrize("answer", [
    lambda p, q: (p, q),
    lambda p, q: [p, q],
    lambda p, q: (v for v in (p, q)),
])
def test_wrapper_swaps_the_pair(answer):
    p, q = object(), object()
    got = ModelWrapper(lambda df: answer(p, q)).score("frame")
    assert type(got) is tuple and got[0] is q and got[1] is p


@pytest.mark.parametrize("answer, error", [((1, 2, 3), ValueError), ((1,), ValueError), ((), ValueError),
                                           (5, TypeError)])
def test_wrapper_refuses_other_answers(answer, error):
    with pytest.raises(error):
        ModelWrapper(lambda df: answer).score("frame")


def test_wrapper_fields_and_whole_frame():
    seen = []
    wrapper = ModelWrapper(score_fn=lambda df: seen.append(df) or (1, 2), feature_columns=["a"], meta_fields=["m"],
                           other=3)
    frame = pd.DataFrame({"a": [1], "b": [2]})
    wrapper.score(df=frame)
    assert seen[0] is frame and wrapper.feature_columns == ["a"] and wrapper.meta_fields == ["m"]
    assert not hasattr(wrapper, "other")
    assert ModelWrapper(len).feature_columns is None and ModelWrapper(len).meta_fields is None
    assert ModelWrapper.__doc__ == "Model Wrapper class to wrap user provided details related to black box model"


@pytest.mark.parametrize("fields, error, message", [
    ({"problem_type": ProblemType.REGRESSION}, Exception,
     "Input Reduction explainer support is available only for text classification models"),
    ({"input_data_type": "unstructured_text"}, Exception, "available only for text classification"),
    ({"metric_types": ["lime"]}, Exception, "available only for text classification"),
    ({"class_labels": None, "features": []}, AttributeError, r"Missing inputs .Details :\['class_labels', 'feature_columns'\]"),
    ({"features": ["review", "title"]}, ValueError, "one text column; the configuration names 2"),
])
def test_setup_refusals(fields, error, message):
    with pytest.raises(error, match=message) as caught:
        InputReductionTextExplainer(explain_config=text_config(**fields))
    assert error is not Exception or type(caught.value) is Exception


@pytest.mark.parametrize("parameters, message", [
    ({"top_k": -1}, "top_k must be an integer >= 0"),
    ({"top_k": 2.0}, "top_k must be an integer >= 0"),
    ({"top_k": True}, "top_k must be an integer >= 0"),
    ({"max_words": 0}, "max_words must be an integer >= 1"),
    ({"max_words": "9"}, "max_words must be an integer >= 1"),
])
def test_parameter_refusals(parameters, message):
    with pytest.raises(ValueError, match=message):
        InputReductionTextExplainer(text_config(parameters))


@pytest.mark.parametrize("parameters", [None, {}])
def test_defaults(parameters):
    explainer = InputReductionTextExplainer(text_config(parameters, class_labels=[]))
    assert explainer.include_words_ranked is False and explainer.enable_info is False
    assert explainer.top_k is None and explainer.max_words == 500 and explainer.class_labels == []


def test_rows_are_reduced_in_order(capsys):
    explainer = InputReductionTextExplainer(text_config({"include_words_ranked": True, "top_k": 2}))
    frame = pd.DataFrame({"review": ["great movie bad", "good bad"], "other": [1, 2]})
    result = explainer.explain(data=frame, scoring_fn=host)
    assert result == {"local_explanations": [
        {"ir_result": ["great"], "words_ranked": ["great", "movie"]},
        {"ir_result": ["bad"], "words_ranked": ["bad", "good"]}]}
    assert capsys.readouterr().out == ""  # enable_info absent: the algorithm runs quietly


def test_ranking_left_out_unless_asked():
    result = InputReductionTextExplainer(text_config({})).explain(data=pd.DataFrame({"review": ["good"]}),
                                                                  scoring_fn=host)
    assert result == {"local_explanations": [{"ir_result": ["good"]}]}


def test_failing_rows_become_error_entries(caplog, capsys):
    caplog.set_level("INFO")

    def flaky(frame):
        if frame["review"].str.contains("boom").any():
            raise RuntimeError("model down")
        return host(frame)

    explainer = InputReductionTextExplainer(text_config({"max_words": 3}))
    frame = pd.DataFrame({"review": ["good", "boom good", "great movie bad film", None, "bad"]})
    entries = explainer.explain(data=frame, scoring_fn=flaky)["local_explanations"]
    assert entries[0] == {"ir_result": ["good"]} and entries[4] == {"ir_result": ["bad"]}
    assert entries[1] == {"error_msg": "Unable to get ir response.Reason:model down"}
    assert entries[2]["error_msg"].startswith("Unable to get ir response.Reason:The text holds 4 words")
    assert "expected str, got NoneType" in entries[3]["error_msg"]
    warnings = [doc["message_details"] for level, doc in logged(caplog, LOGGER) if level == "WARNING"]
    assert warnings == [entries[i]["error_msg"] for i in (1, 2, 3)]
    printed = capsys.readouterr().err
    # The whole trace, down to the caller's function that raised, not only its last line.
    assert "Traceback (most recent call last)" in printed and ", in flaky\n" in printed
    assert "RuntimeError: model down" in printed


@pytest.mark.parametrize("data, scoring_fn, message", [
    (None, None, "scoring_fn is required for executing input reduction explainer."),
    (None, host, "Input data is None. Please provide a valid data frame."),
])
def test_missing_arguments(data, scoring_fn, message):
    with pytest.raises(ValueError, match=message):
        InputReductionTextExplainer(text_config()).explain(data=data, scoring_fn=scoring_fn)


def test_empty_frame_calls_nothing():
    calls = []
    result = InputReductionTextExplainer(text_config()).explain(
        data=pd.DataFrame({"review": []}), scoring_fn=lambda frame: calls.append(frame))
    assert result == {"local_explanations": []} and calls == []


def test_missing_text_column_raises():
    # The KeyError of selecting a missing column, in the configuration's words, and a ValueError.
    with pytest.raises(KeyError, match=r"^data lacks the configured text column \['review'\]; it has \['text'\]\.$") as raised:
        InputReductionTextExplainer(text_config()).explain(data=pd.DataFrame({"text": ["good"]}), scoring_fn=host)
    assert isinstance(raised.value, ValueError)


@pytest.mark.parametrize("data, message", [
    (["good movie"], r"data must be a pandas DataFrame or a Spark DataFrame; got list \['good movie'\]"),
    ({"review": ["good"]}, r"data must be a pandas DataFrame or a Spark DataFrame; got dict \{'review': \['good'\]\}"),
])
def test_rows_that_are_no_frame_are_refused_before_any_row(data, message):
    # The AttributeError of an object without toPandas, as the conversion gives it, and a TypeError.
    with pytest.raises(AttributeError, match=message) as raised:
        InputReductionTextExplainer(text_config()).explain(data, host)
    assert isinstance(raised.value, TypeError)


@pytest.mark.parametrize("rows, entries", [
    (["good", "bad"], [{"error_msg": "Unable to get ir response.Reason:'str' object is not callable"}] * 2),
    ([], []),
])
def test_a_scoring_function_that_cannot_be_called_fails_each_row_it_scores(rows, entries):
    explainer = InputReductionTextExplainer(text_config())
    assert explainer.explain(pd.DataFrame({"review": rows}, dtype=object), "model") == {"local_explanations": entries}


def test_misspelt_parameters_are_named_and_known_ones_pass_silently():
    import warnings

    with pytest.warns(UserWarning) as caught:
        explainer = InputReductionTextExplainer(text_config({"topk": 2, "include_words_ranked": True}))
    assert [str(w.message) for w in caught] == [
        "explainability.metrics_configuration.input_reduction: unknown key 'topk' is ignored; did you mean 'top_k'?"]
    assert explainer.top_k is None and explainer.include_words_ranked is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        InputReductionTextExplainer(text_config({"top_k": 2, "include_words_ranked": True, "enable_info": False,
                                                 "max_words": 9}))


def test_parameters_that_are_no_dictionary_are_named():
    with pytest.raises(AttributeError, match=r"The input reduction parameters "
                                             r"\(explainability.metrics_configuration.input_reduction\) must be a "
                                             "dictionary, not list"):
        InputReductionTextExplainer(text_config(["top_k"]))


def test_spark_frame_is_collected_and_explained_like_pandas(spark):
    rows = pd.DataFrame({"review": ["great movie bad", "good bad"]})
    explainer = InputReductionTextExplainer(text_config({"include_words_ranked": True}))
    assert explainer.explain(data=spark.createDataFrame(rows), scoring_fn=host) == explainer.explain(
        data=rows, scoring_fn=host)
