import pytest
from reduction_cases import WordModel


@pytest.fixture
def model():
    return WordModel()
