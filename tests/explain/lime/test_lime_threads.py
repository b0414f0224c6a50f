"""Explanations asked for in several threads at once are the ones asked for one after another: every run draws
from its own seeded generator and keeps its state to itself."""
import numpy as np
import pytest
from concurrency import in_threads
from orvanta.common.utils.constants import ProblemType
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer
from tabular_cases import classifier, make_config, regressor, scored_rows
from test_image import FAST as IMAGE_FAST
from test_image import brightness_model, image_config
from test_image import scored as scored_images
from test_text import keyword_model, scored, text_config

# Both classes, and a row near the boundary whose explanation is refitted.
TABULAR_ROWS = [[60.0, 20.0, "a"], [22.0, 90.0, "c"], [30.0, 30.0, "b"], [45.0, 55.0, "b"]]
TEXTS = ["a good film with a thin plot and fine acting", "bad plot, bad acting, good music at times",
         "the good, the bad and the ugly were all there"]


def tiles(seed):
    """A 32 x 32 image of 4 x 4 flat tiles in seeded colours: several segments, so the draws decide the samples."""
    colours = np.random.RandomState(seed).randint(0, 256, (4, 4, 3))
    return np.kron(colours, np.ones((8, 8, 1))).astype("uint8")


def tabular(problem_type, model):
    config = make_config(problem_type, lime={"perturbations_count": 300})
    frame = scored_rows(model, TABULAR_ROWS)
    return lambda: LimeTabularExplainer(config).explain(frame, scoring_fn=model)


def text():
    config = text_config({"perturbations_count": 300, "exclude_stopwords": True})
    frame = scored(TEXTS)
    return lambda: LimeTextExplainer(config).explain(data=frame, scoring_fn=keyword_model)


def image():
    # The raw form reports the segments' weights, which the draws move.
    config = image_config(dict(IMAGE_FAST, perturbations_count=80, return_raw_explanation=True, features_count=5))
    frame = scored_images([tiles(1), tiles(2)])
    return lambda: LimeImageExplainer(config).explain(data=frame, scoring_fn=brightness_model)


@pytest.mark.parametrize("make_explain", [
    lambda: tabular(ProblemType.BINARY, classifier),
    lambda: tabular(ProblemType.REGRESSION, regressor),
    text,
    image,
], ids=["tabular-classification", "tabular-regression", "text", "image"])
def test_threads_give_the_sequential_explanations(make_explain):
    # One configuration, frame and callback shared by every call, each call with its own explainer, as a service
    # that explains in threads has them.
    explain = make_explain()
    sequential = explain()
    assert all("error" not in entry for entry in sequential["local_explanations"])
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6
