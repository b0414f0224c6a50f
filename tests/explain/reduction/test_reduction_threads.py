"""Reductions asked for in several threads at once are the ones asked for one after another, also when the model
draws from NumPy's process-wide generator, which every reduction seeds for its call."""
import numpy as np
import pandas as pd
import pytest
from concurrency import in_threads
from orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer import InputReductionTextExplainer
from quorseti.algorithms.input_reduction.featureshrinker import IRExplainer_bb
from reduction_cases import WordModel
from test_featureshrinker import Logistic
from test_prosetrimmer import text_config

# Words the model does not know tie; only the model's noise orders them.
TEXTS = ["great plot , some acting and a score from the old studio", "bad , a story with cast and crew on show",
         "good lines in the first part of the long film"]


def noisy(probabilities):
    """Ties broken by a tiny draw from NumPy's global generator, as a model with dropout or sampling does."""
    return probabilities + 1e-6 * np.random.random_sample(probabilities.shape)


def text_reduction():
    config = text_config({"include_words_ranked": True})
    frame = pd.DataFrame({"review": TEXTS})
    model = WordModel()

    def host(frame):
        probabilities = noisy(model.probabilities(frame["review"].tolist()))
        return probabilities.argmax(axis=1), probabilities

    return lambda: InputReductionTextExplainer(config).explain(data=frame, scoring_fn=host)


def feature_reduction():
    # Eight features of equal weight: the order of their removal is the model's noise.
    model = Logistic([0.5] * 8)
    row = pd.DataFrame([[1.0] * 8], columns=list("abcdefgh"))

    def predict_proba(frame):
        probabilities = noisy(model(frame)[0])
        return probabilities, probabilities.argmax(axis=1)

    def explain():
        reduced, ranked = IRExplainer_bb(predict_proba, [0, 1]).explain_instance(row)
        return reduced.to_numpy().tolist(), ranked

    return explain


@pytest.mark.parametrize("make_explain", [text_reduction, feature_reduction], ids=["text", "features"])
def test_threads_give_the_sequential_reductions(make_explain):
    explain = make_explain()
    sequential = explain()
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6
