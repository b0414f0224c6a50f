import pytest
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBox, ControlBoxManager


@pytest.fixture
def controls():
    """Installs a fresh box on the test's thread and takes it away afterwards; returns a function that merges
    settings into it."""
    manager = ControlBoxManager()
    previous = manager.get_limitpanel()
    box = ControlBox()
    manager.set_limitpanel(box)

    def merge(**settings):
        box.set_config_map(settings)
        return box

    yield merge
    manager.set_limitpanel(previous)
