"""Hypothesis strategies of arbitrary Python values, shared by the robustness tests of every subsystem."""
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


def robustness_test(targets, max_examples):
    """The test that calls every target of `targets` (name -> function of hypothesis data) with arbitrary values and
    accepts a result or a Python exception, but never SystemError, the mark of a C-level error left pending."""

    @pytest.mark.parametrize("target", sorted(targets))
    @settings(max_examples=max_examples, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
    @given(data=st.data())
    def test_arbitrary_values_give_a_result_or_an_exception(target, data):
        try:
            targets[target](data)
        except SystemError:
            raise
        except Exception:
            pass

    return test_arbitrary_values_give_a_result_or_an_exception


def silenced(logger_name):
    """Fixture body that keeps the records of one logger off the root handlers while a module's tests run."""
    logger = logging.getLogger(logger_name)
    handler = logging.NullHandler()
    logger.addHandler(handler)
    logger.propagate = False
    yield
    logger.propagate = True
    logger.removeHandler(handler)
