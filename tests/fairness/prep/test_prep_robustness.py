"""Every function of the fairness configuration and column preparation, called with arbitrary values (no Spark
frames): a result or a Python exception, never a crash of the interpreter and never SystemError."""
import pytest
from hypothesis import strategies as st
from orvanta.metrics.fairness.impl.equityhelpers import FairnessMetricUtils
from robustness_values import DICTS, VALUES, draw_args, mostly, robustness_test, silenced

from orvanta.metrics.fairness.util import settingsreader, tablecruncher, tablehelpers

NAMES = mostly(st.sampled_from(["configuration", "fairness", "problem_type", "label_column", "metrics_configuration",
                                "protected_attributes", "favourable_label", "unfavourable_label", "a"]))
BODIES = st.one_of(st.dictionaries(NAMES, st.one_of(st.dictionaries(NAMES, VALUES, max_size=4), VALUES),
                                   max_size=5), DICTS)
FILTERS = mostly(st.lists(st.one_of(st.lists(VALUES, max_size=3), VALUES), max_size=3))
LITERALS = mostly(st.text(alphabet="[](),.'-0123456789eTruNon ", max_size=16))

TARGETS = {
    "parse_configuration": lambda d: settingsreader.parse_configuration(
        *draw_args(d, st.one_of(st.fixed_dictionaries({"configuration": BODIES}), BODIES), NAMES)),
    "parse_fairness": lambda d: settingsreader.parse_fairness(*draw_args(d, BODIES, VALUES, VALUES)),
    "parse_metrics_configuration": lambda d: settingsreader.parse_metrics_configuration(
        *draw_args(d, BODIES, NAMES)),
    "dataframe_transformation": lambda d: tablecruncher.dataframe_transformation(*draw_args(d, VALUES, VALUES)),
    "process_protected_attributes": lambda d: tablecruncher.process_protected_attributes(
        *draw_args(d, VALUES, VALUES, FILTERS, FILTERS)),
    "process_data_with_filter": lambda d: tablecruncher.process_data_with_filter(
        *draw_args(d, VALUES, VALUES, VALUES, FILTERS, VALUES)),
    "process_favorable_label": lambda d: tablecruncher.process_favorable_label(
        *draw_args(d, VALUES, VALUES, FILTERS, VALUES, VALUES)),
    "has_column": lambda d: tablecruncher.has_column(*draw_args(d, VALUES, VALUES)),
    "validate_columns": lambda d: tablecruncher.validate_columns(*draw_args(d, VALUES, VALUES)),
    "FairnessMetricUtils.process_favorable": lambda d: FairnessMetricUtils.process_favorable(
        *draw_args(d, VALUES, VALUES, FILTERS)),
    "FairnessMetricUtils.has_column": lambda d: FairnessMetricUtils.has_column(*draw_args(d, VALUES, VALUES)),
    "str2Array": lambda d: tablehelpers.str2Array(d.draw(LITERALS)),
    "str2vector": lambda d: tablehelpers.str2vector(d.draw(LITERALS)),
    "arr2vector": lambda d: tablehelpers.arr2vector(d.draw(mostly(st.lists(st.floats(), max_size=4)))),
    "validate_transform_dataframe": lambda d: tablehelpers.validate_transform_dataframe(*draw_args(d, VALUES, DICTS)),
}


@pytest.fixture(scope="module", autouse=True)
def quiet_conversion_warnings():
    """Cells that do not convert are logged; those records are of no interest here."""
    yield from silenced("orvanta.metrics.fairness.util.tablehelpers")


test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=80)
