"""The linear model of the contrastive searches as a fixture."""
import pytest
from contrastive_cases import LinearSoftmax


@pytest.fixture
def linear_model():
    """Two classes decided by feature 0 alone (class 0 when it is positive); features 1 and 2 do not matter."""
    return LinearSoftmax([[3.0, -3.0], [0.0, 0.0], [0.0, 0.0]])
