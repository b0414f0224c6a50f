"""Prototypes asked for in several threads at once are the ones asked for one after another."""
import pandas as pd
import pytest
from concurrency import in_threads, plain
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from protodash_helpers import protodash


@pytest.mark.parametrize("row_wise", [True, False], ids=["row-wise", "per-class"])
def test_threads_give_the_sequential_prototypes(make_config, row_wise):
    explain_config = make_config(protodash(explain_row_wise=row_wise, prototype_count=3))
    rows = pd.DataFrame({"age": [23.0, 63.0, 40.0, 21.0], "city": ["c", "d", "b", "b"],
                         "prediction": ["no", "yes", "yes", "no"]})

    def explain():
        return plain(ProtoDashExplainer(explain_config).explain(rows))

    sequential = explain()
    assert len(sequential) == (4 if row_wise else 2) and all("prototypes" in entry for entry in sequential)
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6
