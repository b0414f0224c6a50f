"""Every public function and method of the shared helpers, called with arbitrary values: a result or a Python
exception, never a crash of the interpreter (and never SystemError, the mark of a C-level error left unset)."""
import collections
import collections.abc
import datetime as dt
import logging

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from orvanta.common.utils import corehelpers, faultcodes, inputchecks, mapsummer, settingshelpers
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.tracewriter import MetricLogger

LOGGER = MetricLogger("orvanta.tests.robustness")
# The records themselves are of no interest here; keep them off the root handlers.
LOGGER.logger.propagate = False
LOGGER.logger.addHandler(logging.NullHandler())

TYPES = st.sampled_from(
    [str, int, float, bool, list, dict, tuple, type, object, collections.OrderedDict, collections.abc.Mapping,
     np.ndarray, np.number, pd.DataFrame]
)
NUMPY_SCALARS = st.one_of(
    *(hnp.from_dtype(np.dtype(name)) for name in
      ["int8", "int64", "uint64", "float32", "float64", "complex128", "bool", "U3", "datetime64[s]"])
)
ARRAYS = hnp.arrays(dtype=hnp.scalar_dtypes(), shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3))
DATETIMES = st.one_of(
    st.datetimes(),
    st.dates(),
    st.builds(lambda d, hours: d.replace(tzinfo=dt.timezone(dt.timedelta(hours=hours))),
              st.datetimes(min_value=dt.datetime(2, 1, 1)), st.integers(-12, 12)),
)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-(2**80), max_value=2**80),
    st.floats(allow_nan=True, allow_infinity=True), st.complex_numbers(), st.text(max_size=12), st.binary(max_size=6),
    NUMPY_SCALARS, ARRAYS, TYPES, DATETIMES,
)
KEYS = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.text(max_size=6), st.tuples(st.integers(0, 2)),
                 st.sampled_from(["a", "b", "a.b", "", "feature_columns", "label_column", "prediction_field"]))


def _cyclic(kind):
    if kind == "dict":
        value = {"a": 1}
        value["self"] = value
    else:
        value = [1]
        value.append(value)
    return value


VALUES = st.one_of(
    st.recursive(
        SCALARS,
        lambda children: st.one_of(
            st.lists(children, max_size=4),
            st.lists(children, max_size=3).map(tuple),
            st.dictionaries(KEYS, children, max_size=4),
            st.dictionaries(KEYS, children, max_size=4).map(collections.OrderedDict),
        ),
        max_leaves=12,
    ),
    st.sampled_from(["dict", "list"]).map(_cyclic),
    st.builds(lambda n: pd.DataFrame({"a": range(n)}), st.integers(0, 3)),
)
DICTS = st.one_of(st.dictionaries(KEYS, VALUES, max_size=5), VALUES)
FIELDS = st.dictionaries(
    st.one_of(st.text(min_size=1, max_size=8),
              st.sampled_from(["start_time", "msg", "err_msg", "level", "self", "exception", "appname",
                               "message_details", "worker_id"])),
    VALUES, max_size=3,
)


def mostly(good):
    """Mostly well-formed values, so that calls get past the first argument test, and now and then anything."""
    return st.one_of(good, good, good, VALUES)


def draw_args(data, *strategies):
    return [data.draw(strategy) for strategy in strategies]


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


@pytest.mark.parametrize("target", sorted(TARGETS))
@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
@given(data=st.data())
def test_arbitrary_values_give_a_result_or_an_exception(target, data):
    try:
        TARGETS[target](data)
    except SystemError:
        raise
    except Exception:
        pass
