"""Every public function and method of the shared helpers, called with arbitrary values: a result or a Python
exception, never a crash of the interpreter (and never SystemError, the mark of a C-level error left unset)."""
import logging

import pytest
from hypothesis import strategies as st
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.tracewriter import MetricLogger
from robustness_values import DATETIMES, DICTS, FIELDS, KEYS, TYPES, VALUES, draw_args, mostly, robustness_test

from orvanta.common.utils import corehelpers, faultcodes, inputchecks, mapsummer, settingshelpers

LOGGER = MetricLogger("orvanta.tests.robustness")
# The records themselves are of no interest here; keep them off the root handlers.
LOGGER.logger.propagate = False
LOGGER.logger.addHandler(logging.NullHandler())

def log_call(name):
    def call(data):
        getattr(LOGGER, name)(data.draw(VALUES), **data.draw(FIELDS))
    return call


def error_call(cls, *strategies):
    def call(data):
        str(cls(*draw_args(data, *strategies)))
    return call


def accessor_call(accessor):
    return lambda data: accessor(data.draw(DICTS))


TARGETS = {
    "MetricLogger": lambda d: MetricLogger(d.draw(VALUES)),
    "MetricLogger.get_logger": lambda d: LOGGER.get_logger(*draw_args(d, VALUES, VALUES)),
    "MetricLogger.get_json_format": lambda d: LOGGER.get_json_format(*draw_args(d, VALUES, VALUES),
                                                                     **d.draw(FIELDS)),
    "MetricLogger._log_from": lambda d: LOGGER._log_from(
        *draw_args(d, *[st.one_of(st.sampled_from(["info", "error", "verbose"]), VALUES)] * d.draw(st.integers(0, 6))),
        **d.draw(FIELDS)),
    **{f"MetricLogger.{name}": log_call(name)
       for name in ["log_verbose", "log_info", "log_error", "log_warning", "log_debug", "log_critical"]},
    "DateTimeUtil.current_milli_time": lambda d: DateTimeUtil.current_milli_time(),
    "DateTimeUtil.get_current_datetime": lambda d: DateTimeUtil.get_current_datetime(),
    "DateTimeUtil.get_current_datetime_iso_format": lambda d: DateTimeUtil.get_current_datetime_iso_format(),
    "DateTimeUtil.get_datetime_iso_format": lambda d: DateTimeUtil.get_datetime_iso_format(d.draw(mostly(DATETIMES))),
    "DateTimeUtil.get_datetime_db_format": lambda d: DateTimeUtil.get_datetime_db_format(d.draw(mostly(DATETIMES))),
    "faultcodes.ClientError": error_call(faultcodes.ClientError, VALUES, VALUES),
    "faultcodes.ArgumentsError": error_call(faultcodes.ArgumentsError, VALUES, VALUES),
    "faultcodes.AuthorizationError": error_call(faultcodes.AuthorizationError, VALUES, VALUES),
    "inputchecks.ClientError": error_call(inputchecks.ClientError, VALUES, VALUES),
    "inputchecks.MissingValue": error_call(inputchecks.MissingValue, mostly(st.text(max_size=5)), VALUES),
    "inputchecks.EmptyValue": error_call(inputchecks.EmptyValue, mostly(st.text(max_size=5)), VALUES),
    "inputchecks.UnexpectedType": error_call(inputchecks.UnexpectedType, VALUES, VALUES, VALUES),
    **{
        f"inputchecks.{function.__name__}": (lambda function: lambda d: function(*draw_args(
            d, VALUES, mostly(st.text(max_size=5)), mostly(st.one_of(TYPES, st.lists(TYPES, max_size=3))),
            mostly(st.booleans()), st.one_of(st.booleans(), VALUES), mostly(st.booleans()))))(function)
        for function in [inputchecks.validate_type, inputchecks.validate_elem]
    },
    "corehelpers.get": lambda d: corehelpers.get(*draw_args(
        d, DICTS, st.one_of(st.text(alphabet="ab.", max_size=5), st.lists(KEYS, max_size=3), VALUES), VALUES)),
    "corehelpers.cleanup_null_values": lambda d: corehelpers.cleanup_null_values(d.draw(DICTS)),
    "corehelpers.get_python_types": lambda d: corehelpers.get_python_types(d.draw(VALUES)),
    "corehelpers.convert_to_pandas": lambda d: corehelpers.convert_to_pandas(d.draw(VALUES)),
    "mapsummer.merge_two_dicts": lambda d: mapsummer.merge_two_dicts(*draw_args(d, DICTS, DICTS)),
    "mapsummer.DictParam.zero": lambda d: mapsummer.DictParam().zero(d.draw(VALUES)),
    "mapsummer.DictParam.addInPlace": lambda d: mapsummer.DictParam().addInPlace(*draw_args(d, DICTS, DICTS)),
    **{f"settingshelpers.{name}": accessor_call(getattr(settingshelpers, name))
       for name in ["get_feature_columns", "get_categorical_columns", "get_label_column", "get_prediction_column",
                    "get_record_id_column", "get_record_timestamp_column"]},
}


@pytest.fixture(scope="module", autouse=True)
def restore_logging():
    """Arbitrary logger names include the empty one, which is the root logger: put its threshold back."""
    root = logging.getLogger()
    level = root.level
    yield
    root.setLevel(level)


test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=100)
