"""Anomaly attributions asked for in several threads at once are the ones asked for one after another."""
import numpy as np
import pandas as pd
from anomaly_cases import saturating_model
from concurrency import in_threads
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer
from test_outlierfoil_rows import STATS


def test_threads_give_the_sequential_attributions(config, frame):
    # A third row without its observed target: the imputation runs too. (A missing feature would be reported as
    # NaN, which compares unequal to itself.)
    data = pd.concat([frame, pd.DataFrame({"a": [0.3], "b": [-1.0], "c": [2.0], "y": [np.nan], "pred": [0.0]})],
                     ignore_index=True)
    explain_config = config({"sigma_yf": 0.1, "x_scales": [1.0, 2.0, 0.5], "lc_stats": STATS})

    def explain():
        return ContrastiveAnomalyExplainer(explain_config).explain(data=data, scoring_fn=saturating_model)

    sequential = explain()
    assert len(sequential) == 3 and sequential[0] and sequential[2]
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6
