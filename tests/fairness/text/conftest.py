import json

import pytest


def _write(folder, name, entries):
    path = folder / name
    path.write_text(json.dumps(entries))
    return path


@pytest.fixture
def write_metadata():
    """write_metadata(folder, name, entries) writes one metadata file."""
    return _write


GENDER = [
    {"id": "f", "label": "female", "patterns": ["she", "her", "queen", "aunt"]},
    {"id": "m", "label": "male", "patterns": ["he", "him", "king", "uncle"]},
    {"id": "exclusions", "label": "exclusions", "patterns": ["queen mary"]},
]


@pytest.fixture
def metadata_folder(tmp_path):
    """A metadata folder with a small gender file, for estimators whose metadata folder is pointed at it."""
    _write(tmp_path, "gender_words.json", GENDER)
    return tmp_path


@pytest.fixture
def checkpoints(spark, tmp_path):
    spark.sparkContext.setCheckpointDir(str(tmp_path / "checkpoints"))
    return spark
