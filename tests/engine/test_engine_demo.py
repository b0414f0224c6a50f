import os
import runpy

import pytest
from orvanta.core.measurebundle import MetricGroup
from servicelocator.lookup import global_lookup

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "engine_demo.py")


@pytest.fixture
def demo():
    namespace = runpy.run_path(DEMO, run_name="engine_demo")
    yield namespace
    global_lookup.unregister(namespace["ApprovalSummary"], MetricGroup)


def test_demo_evaluates_the_shipped_data(demo, spark):
    result = demo["evaluate_shipped_data"](spark)
    shares = result["metrics_result"]["approval_summary"]
    assert list(shares) == ["sex"]
    assert set(shares["sex"]) == {"female", "male"}
    assert all(0 <= share <= 1 for share in shares["sex"].values())
