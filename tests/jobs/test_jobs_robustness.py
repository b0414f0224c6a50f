"""The jobs' entry points and the table records, called with arbitrary values and no Spark session: a result or a
Python exception, never a crash of the interpreter and never SystemError."""
from hypothesis import strategies as st
from jobdata import Recorder
from orvanta.common.entity.config import DataSource, DataTable
from orvanta.core.scoringrun import MetricsEvaluationJob
from orvanta.core.trainingrun import FitTransformerJob
from robustness_values import DICTS, VALUES, draw_args, mostly, robustness_test

ARGUMENTS = st.dictionaries(
    st.sampled_from(["metric_configuration", "tables", "storage", "output_file_path", "spark_settings",
                     "data_file_path"]),
    st.one_of(VALUES, st.just("/nonexistent/out"), st.just([{"type": "training", "db": "d", "table": "t"}])),
    max_size=6)
RESULTS = st.one_of(st.fixed_dictionaries({"metrics_result": st.one_of(
    st.fixed_dictionaries({"explainability": st.one_of(
        st.dictionaries(st.sampled_from(["shap", "lime"]), DICTS, max_size=2), VALUES)}), VALUES)}), DICTS)


def job(cls, data):
    return cls(None, data.draw(ARGUMENTS), data.draw(VALUES), "sqlite", None, Recorder())


TARGETS = {
    "MetricsEvaluationJob.run_job": lambda d: job(MetricsEvaluationJob, d).run_job(),
    "FitTransformerJob.run_job": lambda d: job(FitTransformerJob, d).run_job(),
    "MetricsEvaluationJob.__get_num_partitions": lambda d: job(MetricsEvaluationJob, d)
    ._MetricsEvaluationJob__get_num_partitions(DataTable(tables=[{"type": "training", "num_partitions": d.draw(
        VALUES)}], table_type="training")),
    "MetricsEvaluationJob.__store_update_explanations": lambda d: job(MetricsEvaluationJob, d)
    ._MetricsEvaluationJob__store_update_explanations(*draw_args(d, RESULTS, mostly(st.just(
        {"tables": None, "storage": None, "jdbc_connection_properties": None})))),
    "MetricsEvaluationJob.__save_metric_data": lambda d: job(MetricsEvaluationJob, d)
    ._MetricsEvaluationJob__save_metric_data(*draw_args(d, VALUES, VALUES)),
    "FitTransformerJob.__save_data": lambda d: job(FitTransformerJob, d)._FitTransformerJob__save_data(
        *draw_args(d, DICTS, VALUES, VALUES, VALUES)),
    "DataTable": lambda d: DataTable(tables=d.draw(VALUES), table_type=d.draw(VALUES)),
    "DataSource": lambda d: DataSource(data_source=d.draw(VALUES), jdbc_conn_props=d.draw(VALUES)),
}

test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=60)
