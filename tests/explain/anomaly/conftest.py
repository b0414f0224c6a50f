import numpy as np
import pandas as pd
import pytest
from anomaly_cases import anomaly_config, saturating_model


@pytest.fixture
def config():
    return anomaly_config


@pytest.fixture
def frame():
    """Row 0: the observed target is 0.5 above the model, and only feature a (at 0) can explain it; row 1 fits."""
    rows = np.array([[0.0, 5.0, 5.0], [0.2, -0.3, 0.1]])
    y = saturating_model(rows) + np.array([0.5, 0.0])
    return pd.DataFrame({"a": rows[:, 0], "b": rows[:, 1], "c": rows[:, 2], "y": y, "pred": saturating_model(rows)})
