import os
import runpy

from orvanta.metrics.drift_v2.utils.shiftarchive import load_archive

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "drift_demo.py")


def test_demo_builds_both_archives_and_finds_the_shifts_it_made(capsys, tmp_path):
    run_drift_demo = runpy.run_path(DEMO, run_name="drift_demo")["run_drift_demo"]
    production = run_drift_demo(str(tmp_path))
    out = capsys.readouterr().out
    assert f"(archives kept in {tmp_path}: credit_baseline.tar.gz, credit_production.tar.gz)" in out
    assert load_archive(str(tmp_path / "credit_production.tar.gz")).id == production.id
    # Without a folder the archives are temporary, and nothing points at them.
    run_drift_demo()
    assert "archive" not in capsys.readouterr().out
    assert production.drift["income"]["intervals"]
    assert production.drift["sex"]["jensen_shannon"] > 0.1
    assert production.drift["housing"]["jensen_shannon"] < production.drift["sex"]["jensen_shannon"]
