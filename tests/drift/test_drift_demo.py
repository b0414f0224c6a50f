import os
import runpy

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "drift_demo.py")


def test_demo_builds_both_archives_and_finds_the_shifts_it_made(capsys):
    production = runpy.run_path(DEMO, run_name="drift_demo")["run_drift_demo"]()
    out = capsys.readouterr().out
    assert "credit_baseline.tar.gz, credit_production.tar.gz" in out
    assert production.drift["income"]["intervals"]
    assert production.drift["sex"]["jensen_shannon"] > 0.1
    assert production.drift["housing"]["jensen_shannon"] < production.drift["sex"]["jensen_shannon"]
