import pytest


@pytest.fixture
def rows():
    # An old, low-income row in city a (strongly "yes") and a young, high-income row in city c (strongly "no").
    return [[60.0, 20.0, "a"], [22.0, 90.0, "c"]]
