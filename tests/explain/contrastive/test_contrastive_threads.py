"""Contrastive explanations asked for in several threads at once are the ones asked for one after another: each
search draws its directions from its own seeded generator and keeps its state to itself."""
import numpy as np
import pandas as pd
import pytest
from concurrency import in_threads, plain
from contrastive_cases import LinearSoftmax
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import ContrastiveTabularExplainer
from test_gridfoil import Scorer, config, rows
from test_onefieldflip import ROW, Adapter, search
from test_pertinentfoil import engine


def tabular():
    # The contrastive negative search runs first, so every row draws directions; row 1 has a value to fill.
    cfg = config(parameters={"contrastive": {"single_feature_pn_default": False}})
    data = rows(1.2, -0.8)
    data.loc[1, "x1"] = np.nan
    scorer = Scorer()
    return lambda: ContrastiveTabularExplainer(cfg).explain(data=data, scoring_fn=scorer)


def contrastive_search():
    model = LinearSoftmax([[1.0, -1.0], [0.5, 0.2], [-0.3, 0.4], [0.2, -0.6]])
    row = np.array([0.4, 0.5, -0.5, 0.1], dtype=object)
    return lambda: plain(engine(model, base=(0.1, -0.2, 0.3, 0.0), debug=False).explain(row, "both"))


def single_feature_search():
    model = Adapter(lambda r: "other" if r["income"] >= 63.7 else "same",
                    probability=lambda r: 0.5 + min(abs(r["income"] - 63.7), 40) / 100)
    return lambda: search(model).explain(data=ROW, prediction="same", explanation_features=["colour", "income"])


@pytest.mark.parametrize("make_explain", [tabular, contrastive_search, single_feature_search],
                         ids=["ContrastiveTabularExplainer", "Pertinentfoil", "SingleFeatureCf"])
def test_threads_give_the_sequential_explanations(make_explain):
    explain = make_explain()
    sequential = explain()
    assert sequential
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6


def test_filling_missing_values_leaves_pandas_options_to_the_host():
    # pandas' options are process-wide: whatever runs beside an explanation, here the frame's own column reads,
    # must see the host's settings, and an object column must keep its values' types all the same.
    seen = []

    class Watched(pd.DataFrame):
        @property
        def _constructor(self):
            return Watched

        def __getitem__(self, key):
            seen.append(pd.get_option("future.no_silent_downcasting"))
            return super().__getitem__(key)

    explainer = ContrastiveTabularExplainer(config())
    explainer.initialize()
    data = rows(1.2, -0.8).astype({"x1": object})
    data.loc[1, "x1"] = None
    prepared = explainer._ContrastiveTabularExplainer__prepare_data(data=Watched(data))
    assert prepared["x1"].dtype == object and prepared["x1"].tolist() == [0.7, 0.0]
    assert seen and not any(seen)
