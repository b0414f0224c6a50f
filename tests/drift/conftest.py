import pytest
from drift_builds import baseline_config, credit
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator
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


@pytest.fixture(scope="module")
def baseline_folder(tmp_path_factory):
    """A baseline archive of credit(), built once per test module under small density controls."""
    folder = tmp_path_factory.mktemp("drift")
    DriftMetricsEvaluator().fit(configuration=baseline_config(
        folder, drift_controls={"continuous_statistics_plot_samples": 40, "continuous_density_samples": 400}),
        data_frame=credit())
    return folder
