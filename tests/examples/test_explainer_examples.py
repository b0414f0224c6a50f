"""The explainer examples: each one's report names what its explainer found for every explained row, and every
explainer family's result goes through json.dumps as it is."""

import importlib
import json
import math
import os
import re
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.fixture(scope="module")
def example():
    sys.path.insert(0, EXAMPLES)
    yield importlib.import_module
    sys.path.remove(EXAMPLES)


# Per example: the parts its report holds, and how many rows it explains (each must be explained, none failed).
@pytest.mark.parametrize("name, parts, rows", [
    ("shap_demo", ["Kernel SHAP: credit decisions", "Tree SHAP: diabetes progression",
                   "mean absolute attribution over 3 rows, good:", "mean absolute attribution over 3 rows, value:"],
     ("  row ", 6)),
    ("lime_text_image_demo", ["(probability", " at [[", "32x32 PNG", "supporting segments", "opposing segments"],
     ("Review ", 3)),
    ("contrastive_demo", ["keeps its class with (pertinent positive): ", " (probability "], ("Flower ", 3)),
    ("protodash_demo", ["  weight ", "; closeness age "], ("Applicant ", 3)),
    ("anomaly_demo", [" changed by "], ("Patient ", 3)),
    ("input_reduction_demo", ["  reduced to '", "; ranked: "], ("Review ", 3)),
    ("explainability_group_demo", ["Entries of the explainability result: ", "  lime: ", "  shap: ",
                                   "  contrastive: becomes ", "  protodash: heaviest prototype ",
                                   "json.dumps takes the whole result"], ("Flower ", 3)),
])
def test_example_reports_every_row(example, capsys, name, parts, rows):
    example(name).main()
    report = capsys.readouterr().out
    for part in parts:
        assert part in report, part
    prefix, count = rows
    assert sum(line.startswith(prefix) for line in report.splitlines()) == count
    assert "not explained" not in report and "not reduced" not in report
    assert not re.search(r"\bnan\b", report, re.IGNORECASE)


def group_entries(example):
    _, group = example("explainability_group_demo").evaluate(example("contrastive_demo").load(), explained=1)
    return group


# Per explainer family: the smallest run of its example; the result is what the explainer (or the group) returns.
FAMILIES = {
    "lime tabular": lambda ex: ex("lime_tabular_demo").explain(ex("lime_tabular_demo").load(), 100, 2, 200)[2],
    "lime text": lambda ex: ex("lime_text_image_demo").explain_texts(ex("lime_text_image_demo").load_reviews(),
                                                                     explained=1, perturbations=100)[1],
    "lime image": lambda ex: ex("lime_text_image_demo").explain_images(explained=1, perturbations=60)[1],
    "shap kernel": lambda ex: ex("shap_demo").kernel_shap(ex("lime_tabular_demo").load(), 100, 2, 60)[1],
    "shap tree": lambda ex: ex("shap_demo").tree_shap(explained=2)[1],
    "contrastive": lambda ex: ex("contrastive_demo").explain(ex("contrastive_demo").load(), explained=1)[1],
    "protodash": lambda ex: ex("protodash_demo").explain(ex("protodash_demo").load(), explained=2)[1],
    "anomaly": lambda ex: ex("anomaly_demo").explain(*ex("anomaly_demo").load(), explained=1)[1],
    "input reduction": lambda ex: ex("input_reduction_demo").explain(ex("lime_text_image_demo").load_reviews(),
                                                                     explained=1)[1],
    "explainability group": group_entries,
}


def same_values(loaded, original):
    """json.loads of the text gives the result back: lists for tuples, equal numbers, texts and keys."""
    if isinstance(original, dict):
        return list(loaded) == [str(k) for k in original] and all(
            same_values(loaded[str(k)], v) for k, v in original.items())
    if isinstance(original, (list, tuple)):
        return len(loaded) == len(original) and all(same_values(a, b) for a, b in zip(loaded, original))
    if isinstance(original, float) and math.isnan(original):
        return math.isnan(loaded)
    return loaded == original


@pytest.mark.parametrize("family", list(FAMILIES))
def test_every_family_result_is_json(example, family):
    result = FAMILIES[family](example)
    assert result
    assert same_values(json.loads(json.dumps(result)), result)
