"""Every entry point of the custom quality group and samples, called with arbitrary values: a result or a Python
exception, never a crash of the interpreter and never SystemError."""
import pytest
from hypothesis import strategies as st
from orvanta.metrics.custom_quality_metric.impl.usercurvescore import CustomAreaUnderROCEvaluator
from orvanta.metrics.custom_quality_metric.impl.usergradeassessor import CustomQualityMetricEvaluator
from orvanta.metrics.custom_quality_metric.impl.userhitrate import CustomAccuracyEvaluator
from robustness_values import DICTS, FIELDS, VALUES, draw_args, mostly, robustness_test, silenced

CONFIGURATIONS = st.one_of(
    st.fixed_dictionaries({"configuration": st.fixed_dictionaries({"custom_quality_metric": st.one_of(
        st.fixed_dictionaries({"metrics_configuration": st.one_of(
            st.dictionaries(st.sampled_from(["userhitrate", "usercurvescore", "other"]), VALUES, max_size=3),
            VALUES)}),
        VALUES)})}),
    DICTS,
)
GROUP = CustomQualityMetricEvaluator()


def sample_call(cls):
    return lambda d: cls().evaluate(*draw_args(d, VALUES, mostly(CONFIGURATIONS), VALUES, mostly(st.just({})),
                                               mostly(st.just([]))), **d.draw(FIELDS))


TARGETS = {
    "CustomQualityMetricEvaluator.evaluate": lambda d: GROUP.evaluate(
        *draw_args(d, VALUES, CONFIGURATIONS, VALUES, mostly(st.just({}))), **d.draw(FIELDS)),
    "CustomQualityMetricEvaluator.__transform_metric_results": lambda d: (
        GROUP._CustomQualityMetricEvaluator__transform_metric_results(*draw_args(d, DICTS, mostly(st.just([]))))),
    "CustomAccuracyEvaluator.evaluate": sample_call(CustomAccuracyEvaluator),
    "CustomAreaUnderROCEvaluator.evaluate": sample_call(CustomAreaUnderROCEvaluator),
}


@pytest.fixture(scope="module", autouse=True)
def quiet_log():
    bodies = [silenced("orvanta.metrics.custom_quality_metric.impl." + name)
              for name in ("usergradeassessor", "userhitrate", "usercurvescore")]
    for body in bodies:
        next(body)
    yield
    for body in bodies:
        next(body, None)


test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=60)
