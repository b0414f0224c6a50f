"""Every entry point of the engine core, called with arbitrary values: a result or a Python exception, never a
crash of the interpreter and never SystemError (the mark of a C-level error left pending)."""
import pytest
from hypothesis import strategies as st
from orvanta.common.utils.providerscanner import discover_group_metrics, discover_metrics, load_modules
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric
from orvanta.metrics.fairness.transformers.transformer import TransformerFactory, VEQTransformer
from robustness_values import DICTS, FIELDS, VALUES, draw_args, mostly, robustness_test, silenced

# Group and metric types that no plug-in registers, so that a configuration that passes validation runs nothing.
TYPES = st.one_of(st.sampled_from(["probe_unregistered", "", "metrics_configuration"]), VALUES)
RUN_CONFIGURATIONS = st.one_of(
    st.fixed_dictionaries({"configuration": st.one_of(
        st.dictionaries(TYPES, st.one_of(
            st.fixed_dictionaries({"metrics_configuration": st.one_of(st.dictionaries(TYPES, VALUES), VALUES)}),
            VALUES), max_size=3),
        VALUES)}),
    DICTS,
)
FRAMES = st.one_of(st.dictionaries(TYPES, VALUES, max_size=2), VALUES)


class Plugin(Metric):
    def get_measurebundle_type(self):
        return "probe_unregistered"

    def get_metric_type(self):
        return "probe"

    def evaluate(self, *args, **kwargs):
        return super().evaluate(*args, **kwargs)


class Group(MetricGroup):
    def get_measurebundle_type(self):
        return super().get_measurebundle_type()

    def evaluate(self, *args, **kwargs):
        return super().evaluate(*args, **kwargs)


class Transformer(VEQTransformer):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def operation_call(name):
    return lambda d: getattr(Transformer(), name)(*draw_args(d, *[VALUES] * d.draw(st.integers(0, 4))),
                                                   **d.draw(FIELDS))


TARGETS = {
    "MetricManager.evaluate": lambda d: MetricManager().evaluate(
        *draw_args(d, VALUES, RUN_CONFIGURATIONS, FRAMES, mostly(st.just({})), st.one_of(st.none(), VALUES)),
        **d.draw(FIELDS)),
    "MetricManager.fit_transformer": lambda d: MetricManager().fit_transformer(
        *draw_args(d, VALUES, RUN_CONFIGURATIONS, VALUES), **d.draw(FIELDS)),
    "MetricManager.__validate_parameters": lambda d: MetricManager()._MetricManager__validate_parameters(
        *draw_args(d, RUN_CONFIGURATIONS, FRAMES, VALUES)),
    "Metric.compute_metrics": lambda d: Plugin().compute_metrics(
        *draw_args(d, VALUES, RUN_CONFIGURATIONS, VALUES, mostly(st.just({})), mostly(st.just([]))),
        **d.draw(FIELDS)),
    "Metric.evaluate": lambda d: Plugin().evaluate(*draw_args(d, VALUES, RUN_CONFIGURATIONS, VALUES, VALUES, VALUES)),
    "MetricGroup.evaluate": lambda d: Group().evaluate(*draw_args(d, VALUES, RUN_CONFIGURATIONS, VALUES, VALUES),
                                                       **d.draw(FIELDS)),
    "load_modules": lambda d: load_modules(),
    "discover_group_metrics": lambda d: discover_group_metrics(d.draw(RUN_CONFIGURATIONS)),
    "discover_metrics": lambda d: discover_metrics(*draw_args(d, RUN_CONFIGURATIONS, mostly(TYPES))),
    "TransformerFactory.create": lambda d: TransformerFactory.create(
        *draw_args(d, mostly(st.sampled_from(["transformer", "TRANSFORMER", "veqtransformer", "nope"])), VALUES),
        **d.draw(FIELDS)),
    **{f"VEQTransformer.{name}": operation_call(name)
       for name in ["fit", "predict", "predict_proba", "score", "fit_transform"]},
}


@pytest.fixture(scope="module", autouse=True)
def quiet_engine_log():
    """The engine logs every evaluation; those records are of no interest here."""
    yield from silenced("orvanta.core.measurehub")


test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=60)
