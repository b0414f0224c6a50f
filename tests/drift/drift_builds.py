"""Data and run configurations shared by the drift builds' tests."""
import numpy as np
import pandas as pd


def credit(rows=400, seed=0, income_shift=0.0, share_female=0.5):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({
        "age": rng.randint(18, 80, rows),
        "income": rng.normal(50000, 8000, rows) + income_shift,
        "sex": rng.choice(["female", "male"], rows, p=[share_female, 1 - share_female]),
        "prediction": rng.randint(0, 2, rows),
        "scoring_timestamp": pd.date_range("2024-01-01", periods=rows, freq="h").astype(str),
    })


def baseline_config(folder, **metrics):
    return {"configuration": {
        "problem_type": "binary", "feature_columns": ["age", "income", "sex"], "categorical_columns": ["sex"],
        "prediction_column": "prediction",
        "drift_v2": {"metrics_configuration": {"archive_dir_path": str(folder), "archive_file_name": "baseline.tar.gz",
                                               **metrics}}}}


def production_config(folder, run_id="run-1", **metrics):
    return {"configuration": {"monitoring_run_id": run_id, "drift_v2": {"metrics_configuration": {
        "archive_dir_path": str(folder), "archive_file_name": "production.tar.gz",
        "baseline_archive_path": str(folder / "baseline.tar.gz"), **metrics}}}}
