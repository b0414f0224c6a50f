"""SHAP job mode on local Spark: files shipped from a data folder, rows explained on the executors, partial global
importances merged by the accumulator once per partition."""
import json
import pickle

import numpy as np
import pytest
from orvanta.metrics.explainability.impl.attributionplug import ShapMetric
from shapcases import frame, linear, run_configuration
from sklearn.ensemble import RandomForestRegressor

MODEL_MODULE = """
import pickle

import numpy as np

WEIGHTS = np.array({weights})


class Model:
    def __init__(self, path):
        self.path = path
        if path is not None:
            with open(path, "rb") as stored:
                self.model = pickle.load(stored)

    def scoring_fn(self, frame, *meta):
        return frame.to_numpy(dtype=float) @ WEIGHTS, None
"""


def data_folder(folder, weights=(1.0, 2.0, -3.0), model=None):
    folder.mkdir(exist_ok=True)
    (folder / "model.py").write_text(MODEL_MODULE.format(weights=list(weights)))
    frame(30, 1).to_csv(folder / "background.csv", index=False)
    if model is not None:
        (folder / "forest.pkl").write_bytes(pickle.dumps(model))
    return str(folder)


def rows_frame(spark, count=12):
    rows = frame(count, 2)
    rows["id"] = range(count)
    return rows, spark.createDataFrame(rows).repartition(2)


def kernel_configuration(**shap):
    return run_configuration({"shap": {"algorithm": "kernel", "model_class": "model.py",
                                       "background_data_file": "background.csv", "perturbations_count": 30,
                                       "aggregation_methods": ["mean_abs", "max_abs"], **shap}},
                             record_id_column="id")


def job(spark, configuration, data, folder):
    return ShapMetric().evaluate(spark, configuration, data, is_job=True, data_file_path=folder)["shap"]


def in_process(configuration, rows, folder_weights=(1.0, 2.0, -3.0), background=None):
    weights = np.array(folder_weights)
    return ShapMetric().evaluate(None, configuration, rows,
                                 scoring_fn=lambda f, *m: (f.to_numpy(dtype=float) @ weights, None),
                                 background_data=frame(30, 1) if background is None else background)["shap"]


def assert_same_global(merged, expected):
    assert merged["total_records"] == expected["total_records"]
    for method, matrix in expected["features_importance"].items():
        np.testing.assert_allclose(merged["features_importance"][method], matrix, rtol=1e-9, atol=1e-12)


def test_kernel_job_equals_the_in_process_run_after_one_action(spark_each, tmp_path):
    folder = data_folder(tmp_path / "data")
    rows, data = rows_frame(spark_each)
    result = job(spark_each, kernel_configuration(), data, folder)
    assert list(result) == ["local_explanations", "global_explanation"]
    assert result["global_explanation"].value == {"total_records": 0,
                                                  "features_importance": {"mean_abs": [], "max_abs": []}}
    stored = sorted(result["local_explanations"].collect(), key=lambda row: int(row["record_id"]))
    assert [int(row["record_id"]) for row in stored] == list(range(12))
    expected = in_process(kernel_configuration(), rows)
    assert_same_global(result["global_explanation"].value, expected["global_explanation"])
    first = json.loads(stored[0]["explanation"])
    np.testing.assert_allclose(first["shap_values"], expected["local_explanations"][0]["shap_values"], atol=1e-9)


def test_later_actions_do_not_add_partitions_again(spark, tmp_path):
    """take, then count, then collect: each partition's partial reaches the accumulator once."""
    folder = data_folder(tmp_path / "data")
    rows, data = rows_frame(spark)
    result = job(spark, kernel_configuration(data_chunk_size=4), data, folder)
    frame_ = result["local_explanations"]
    assert len(frame_.take(1)) == 1
    assert frame_.count() == 12
    frame_.collect()
    assert_same_global(result["global_explanation"].value, in_process(kernel_configuration(), rows)["global_explanation"])


def test_tasks_start_from_an_empty_value(spark, tmp_path):
    result = job(spark, kernel_configuration(), rows_frame(spark, 2)[1], data_folder(tmp_path / "data"))
    parameter = result["global_explanation"].accum_param
    collected = {"total_records": 5, "features_importance": {"mean_abs": [[1.0]], "max_abs": [[2.0]]}}
    assert parameter.zero(collected) == {"total_records": 0, "features_importance": {"mean_abs": [], "max_abs": []}}


def test_later_run_from_another_folder_uses_its_own_module(spark, tmp_path):
    rows, data = rows_frame(spark, 4)
    first = job(spark, kernel_configuration(), data, data_folder(tmp_path / "one"))
    first["local_explanations"].collect()
    second = job(spark, kernel_configuration(), data, data_folder(tmp_path / "two", weights=(0.0, 0.0, 5.0)))
    second["local_explanations"].collect()
    importances = second["global_explanation"].value["features_importance"]["mean_abs"][0]
    assert importances[0] == importances[1] == 0.0 and importances[2] > 0
    assert_same_global(second["global_explanation"].value,
                       in_process(kernel_configuration(), rows, (0.0, 0.0, 5.0))["global_explanation"])


def test_tree_job(spark_each, tmp_path):
    train = frame(80, 3)
    model = RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0).fit(train, linear(train))
    folder = data_folder(tmp_path / "data", model=model)
    rows, data = rows_frame(spark_each, 6)
    configuration = run_configuration({"shap": {"algorithm": "tree", "model_class": "model", "model_file": "forest.pkl"}},
                                      record_id_column="id")
    result = job(spark_each, configuration, data, folder)
    stored = result["local_explanations"].collect()
    assert len(stored) == 6
    expected = ShapMetric().evaluate(None, configuration, rows, model=model)["shap"]
    assert_same_global(result["global_explanation"].value, expected["global_explanation"])


@pytest.mark.parametrize("shap, data_file_path, error, message", [
    ({"model_class": "../model.py"}, "folder", ValueError, "without a folder part"),
    ({"model_class": "/tmp/model.py"}, "folder", ValueError, "without a folder part"),
    ({"model_class": "sub/model.py"}, "folder", ValueError, "without a folder part"),
    ({"model_class": "my-model.py"}, "folder", ValueError, "must name a Python module file"),
    ({"background_data_file": ".."}, "folder", ValueError, "without a folder part"),
    ({"model_class": "absent.py"}, "folder", ValueError, "is not in the data folder"),
    ({}, None, ValueError, "Job mode needs data_file_path"),
    ({}, "missing", ValueError, "is not a folder on this machine"),
])
def test_job_refusals(spark, tmp_path, shap, data_file_path, error, message):
    folder = data_folder(tmp_path / "folder")
    path = {"folder": folder, "missing": str(tmp_path / "missing"), None: None}[data_file_path]
    _, data = rows_frame(spark, 2)
    with pytest.raises(error, match=message):
        job(spark, kernel_configuration(**shap), data, path)


def test_job_mode_needs_a_spark_frame(spark, tmp_path):
    with pytest.raises(TypeError, match="Spark DataFrame, not DataFrame"):
        job(spark, kernel_configuration(), frame(2, 2), data_folder(tmp_path / "data"))


@pytest.mark.parametrize("algorithm, source, message", [
    ("kernel", "class Model:\n    def __init__(self, path):\n        pass\n",
     "The model class does not have 'scoring_fn' method."),
    ("tree", "class Model:\n    def __init__(self, path):\n        pass\n", "The model class does not have 'model' attribute."),
])
def test_model_object_must_offer_what_the_algorithm_needs(spark, tmp_path, algorithm, source, message):
    folder = tmp_path / "data"
    data_folder(folder)
    (folder / "bare.py").write_text(source)
    (folder / "m.bin").write_bytes(b"")
    configuration = kernel_configuration(algorithm=algorithm, model_class="bare", model_file="m.bin")
    _, data = rows_frame(spark, 2)
    with pytest.raises(AttributeError) as raised:
        job(spark, configuration, data, str(folder))
    assert str(raised.value) == message
