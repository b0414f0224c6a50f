"""The fairness example on the shipped credit data shows the disparity built into it."""
import os
import runpy

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "fairness_demo.py")


def test_fairness_demo_finds_the_disparity(spark):
    result = runpy.run_path(EXAMPLE, run_name="fairness_demo")["evaluate_fairness"](spark)
    parity = {k: v for entry in result["statistical_parity_difference"] for k, v in entry.items()}
    # Women and applicants under 26 are approved less often than the reference groups.
    assert parity["sex"] < -0.1 and parity["age"] < -0.05
    assert all(0 < v < 1 for entry in result["smoothed_empirical_differential"] for v in entry.values())
    # Creditworthy women are refused more often: a higher false-negative rate.
    assert result["performance_measures"]["false_negative_rate_difference"]["sex"] > 0.1
    assert result["subset_scan"][0]["subset"].get("sex") == ["female"]
    assert 0 < result["mean_individual_disparity"][0]["predictions"] < 0.5
    assert list(result)[-1] == "sources"
