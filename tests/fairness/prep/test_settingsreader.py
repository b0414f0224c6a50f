from collections import OrderedDict

import pytest
from orvanta.metrics.fairness.util.settingsreader import (
    parse_configuration,
    parse_fairness,
    parse_metrics_configuration,
)

STR_CLASS = "'<class 'str'>'"
LIST_CLASS = "'<class 'list'>'"


def fairness_body(**changes):
    body = {
        "metrics_configuration": {"statistical_parity_difference": {"alpha": 0.05}},
        "protected_attributes": [{"feature": "age", "reference_group": [[26, 75]], "monitored_group": [[18, 25]]}],
        "favourable_label": ["yes"],
        "unfavourable_label": ["no"],
    }
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def run_configuration(**changes):
    body = {"problem_type": "binary", "label_column": "risk", "fairness": fairness_body()}
    body.update(changes)
    return {"configuration": {k: v for k, v in body.items() if v is not None}}


def test_parse_configuration_returns_the_values_themselves():
    configuration = run_configuration()
    problem_type, label_column, group_body = parse_configuration(configuration, "fairness")
    assert (problem_type, label_column) == ("binary", "risk")
    assert group_body is configuration["configuration"]["fairness"]
    # Keywords work too, and a dictionary subclass passes the checks.
    ordered = OrderedDict(configuration=OrderedDict(configuration["configuration"]))
    assert parse_configuration(configuration=ordered, measurebundle_type="fairness")[1] == "risk"


@pytest.mark.parametrize(
    "configuration, message",
    [
        (None, 'No "configuration" provided.'),
        ({}, 'Value of "configuration" is empty.'),
        ([1], "Unexpected type of 'configuration', expected: '<class 'dict'>', actual: '<class 'list'>'."),
        ({"other": 1}, 'No "configuration body" provided.'),
        ({"configuration": {}}, 'Value of "configuration body" is empty.'),
        (run_configuration(problem_type=""), 'Value of "problem_type" is empty.'),
        (run_configuration(label_column=3),
         f"Unexpected type of 'label_column', expected: {STR_CLASS}, actual: '<class 'int'>'."),
        # Every value is read before any is checked; problem_type is checked first.
        (run_configuration(problem_type=None, fairness=None), 'No "problem_type" provided.'),
        (run_configuration(fairness=None), 'No "measurebundle body" provided.'),
        (run_configuration(fairness={}), 'Value of "measurebundle body" is empty.'),
    ],
)
def test_parse_configuration_refuses(configuration, message):
    with pytest.raises(ValueError) as caught:
        parse_configuration(configuration, "fairness")
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "flags, label_keys",
    [
        ({}, ["favourable_label"]),
        ({"unfavourable_label_enabled": True}, ["favourable_label", "unfavourable_label"]),
        ({"favourable_label_enabled": False, "unfavourable_label_enabled": True}, ["unfavourable_label"]),
        # The flags are taken by their truth value.
        ({"favourable_label_enabled": 0, "unfavourable_label_enabled": ""}, []),
    ],
)
def test_parse_fairness_returns_the_enabled_labels(flags, label_keys):
    body = fairness_body()
    result = parse_fairness(body, **flags)
    assert isinstance(result, tuple)
    assert result[0] is body["metrics_configuration"] and result[1] is body["protected_attributes"]
    assert list(result[2:]) == [body[key] for key in label_keys]


@pytest.mark.parametrize(
    "body, flags, message",
    [
        (None, {}, 'No "fairness body" provided.'),
        (fairness_body(metrics_configuration={}), {}, 'Value of "metrics_configuration" is empty.'),
        (fairness_body(protected_attributes=[]), {}, 'Value of "protected_attributes" is empty.'),
        (fairness_body(unfavourable_label=None), {"unfavourable_label_enabled": True},
         'No "unfavourable_label" provided.'),
        (fairness_body(favourable_label=None, unfavourable_label=None), {"unfavourable_label_enabled": True},
         'No "favourable_label" provided.'),
        (fairness_body(favourable_label=1), {},
         f"Unexpected type of 'favourable_label', expected: {LIST_CLASS}, actual: '<class 'int'>'."),
        # A single label given as text is refused too, instead of being read character by character later.
        (fairness_body(favourable_label="yes"), {},
         f"Unexpected type of 'favourable_label', expected: {LIST_CLASS}, actual: '<class 'str'>'."),
    ],
)
def test_parse_fairness_refuses(body, flags, message):
    with pytest.raises(ValueError) as caught:
        parse_fairness(body, **flags)
    assert str(caught.value) == message


def test_parse_fairness_ignores_label_lists_that_are_switched_off():
    body = fairness_body(favourable_label=None, unfavourable_label=5)
    assert len(parse_fairness(fairness_body=body, favourable_label_enabled=False)) == 2


def test_parse_metrics_configuration():
    metrics = {"statistical_parity_difference": {"alpha": 0.05}}
    assert parse_metrics_configuration(metrics, "statistical_parity_difference") is metrics[
        "statistical_parity_difference"]
    assert parse_metrics_configuration(metrics_configuration=metrics, metric_type="subset_scan") is None
    with pytest.raises(ValueError, match='^Value of "metrics_configuration" is empty.$'):
        parse_metrics_configuration({}, "subset_scan")


@pytest.mark.parametrize(
    "call",
    [
        lambda: parse_configuration({"configuration": {}}),
        lambda: parse_fairness(),
        lambda: parse_fairness({}, True, False, None),
        lambda: parse_metrics_configuration({"a": 1}),
    ],
)
def test_wrong_argument_counts_are_type_errors(call):
    with pytest.raises(TypeError):
        call()
