import abc
import logging

import pytest
from orvanta.common.utils.inputchecks import (
    ClientError,
    EmptyValue,
    MissingValue,
    UnexpectedType,
    validate_elem,
    validate_type,
)

from orvanta.common.utils import faultcodes

LOGGER_NAME = "orvanta.common.utils.inputchecks"


class Abstract(abc.ABC):
    pass


class Concrete(Abstract):
    pass


@pytest.fixture
def debug_records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME]


def test_class_hierarchy():
    assert ClientError.__bases__ == (Exception,)
    for cls in (MissingValue, EmptyValue, UnexpectedType):
        assert cls.__bases__ == (ClientError, ValueError)
    # Two distinct ClientError types: neither catches the other.
    assert not issubclass(ClientError, faultcodes.ClientError)
    assert not issubclass(faultcodes.ClientError, ClientError)
    with pytest.raises(faultcodes.ClientError):
        try:
            raise faultcodes.ClientError("m")
        except ClientError:  # pragma: no cover - must not catch
            pytest.fail("inputchecks.ClientError caught faultcodes.ClientError")
    with pytest.raises(ClientError):
        try:
            raise ClientError("m")
        except ValueError:  # pragma: no cover - must not catch
            pytest.fail("ValueError caught a bare ClientError")


@pytest.mark.parametrize(
    "error, text, args",
    [
        (ClientError("m"), "m", ("m",)),
        (ClientError("m", "r"), "m\nReason: r", ("m", "r")),
        (ClientError("m", reason=""), "m\nReason: ", ("m",)),
        (ClientError(7), "7", (7,)),
        (MissingValue("x"), 'No "x" provided.', ("x",)),
        (MissingValue("x", "why"), 'No "x" provided.\nReason: why', ("x", "why")),
        (EmptyValue("x"), 'Value of "x" is empty.', ("x",)),
        (UnexpectedType("x", str, int), "Unexpected type of 'x', expected: '<class 'str'>', actual: '<class 'int'>'.",
         ("x", str, int)),
        (UnexpectedType("x", [str, float], int),
         "Unexpected type of 'x', expected: [<class 'str'>, <class 'float'>], actual: '<class 'int'>'.",
         ("x", [str, float], int)),
        # A class with another metaclass is shown unquoted.
        (UnexpectedType("x", Abstract, int),
         f"Unexpected type of 'x', expected: {Abstract}, actual: '<class 'int'>'.", ("x", Abstract, int)),
    ],
)
def test_messages_and_args(error, text, args):
    assert str(error) == text
    assert error.args == args


def test_error_fields():
    error = ClientError(7, reason="r")
    assert error.error_msg == 7 and error.reason == "r"
    assert UnexpectedType("x", str, int).reason is None


def test_name_must_be_text():
    with pytest.raises(TypeError, match="can only concatenate str"):
        MissingValue(5)
    with pytest.raises(TypeError):
        EmptyValue(None)


def test_debug_record_outside_and_inside_exception_handling(debug_records):
    ClientError("m", "r")
    try:
        raise KeyError("k")
    except KeyError:
        ClientError("m")
    assert debug_records() == ["m", "m\nReason: None"]


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((None, "x", str), {}, MissingValue, 'No "x" provided.'),
        (("", "x", str), {"empty": False}, EmptyValue, 'Value of "x" is empty.'),
        (([], "x", list), {"empty": False}, EmptyValue, 'Value of "x" is empty.'),
        (({}, "x", dict), {"empty": False}, EmptyValue, 'Value of "x" is empty.'),
        ((1, "x", [str, float]), {}, UnexpectedType,
         "Unexpected type of 'x', expected: [<class 'str'>, <class 'float'>], actual: '<class 'int'>'."),
        ((1, "x", []), {}, UnexpectedType, "Unexpected type of 'x', expected: [], actual: '<class 'int'>'."),
        ((1, "x", (int, float)), {}, UnexpectedType,
         "Unexpected type of 'expected_type', expected: type or list, actual: '<class 'tuple'>'."),
        ((Concrete(), "x", Abstract), {}, UnexpectedType,
         "Unexpected type of 'expected_type', expected: type or list, actual: '<class 'abc.ABCMeta'>'."),
        ((1, "x", None), {}, MissingValue, 'No "expected_type" provided.'),
        ((True, "x", bool), {"mandatory": 1}, UnexpectedType,
         "Unexpected type of 'mandatory', expected: '<class 'bool'>', actual: '<class 'int'>'."),
        ((True, "x", bool), {"subclass": None}, UnexpectedType,
         "Unexpected type of 'subclass', expected: '<class 'bool'>', actual: '<class 'NoneType'>'."),
        ((1, 5, int), {}, UnexpectedType,
         "Unexpected type of 'el_name', expected: '<class 'str'>', actual: '<class 'int'>'."),
        ((1, None, int), {}, MissingValue, 'No "el_name" provided.'),
        ((1, "x", str), {}, UnexpectedType, "Unexpected type of 'x', expected: '<class 'str'>', actual: '<class 'int'>'."),
        # A str subclass equal to "" is empty as well.
        ((type("S", (str,), {})(""), "x", str), {"empty": False}, EmptyValue, 'Value of "x" is empty.'),
        # The checks run in order: the name is refused before the missing value is noticed.
        ((None, type("S", (str,), {})("x"), str), {}, UnexpectedType, "Unexpected type of 'el_name'"),
    ],
)
def test_validate_type_refuses(args, kwargs, error, text):
    with pytest.raises(error) as caught:
        validate_type(*args, **kwargs)
    assert type(caught.value) is error
    assert str(caught.value).startswith(text)
    # validate_elem hands on the same text as a plain ValueError, chained to the validation error.
    elem_kwargs = dict(kwargs)
    elem_kwargs.setdefault("empty", True)
    with pytest.raises(ValueError) as wrapped:
        validate_elem(*args, **elem_kwargs)
    assert type(wrapped.value) is ValueError
    assert wrapped.value.args == (str(caught.value),)
    assert type(wrapped.value.__context__) is error


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, "x", str), {"mandatory": False}),
        ((None, "x", []), {"mandatory": False}),
        (("", "x", str), {}),
        (("", "x", str), {"empty": 0}),  # only False itself switches the emptiness check on
        (("", "x", str), {"empty": None}),
        (([], "x", [list, dict]), {"empty": False}),  # no emptiness rule for a list of classes
        ((1.5, "x", [int, float]), {}),
        ((True, "x", int), {}),
        ((True, "x", int), {"subclass": True}),
        ((Concrete(), "x", [Abstract]), {}),
        ((Concrete(), "x", [Abstract]), {"subclass": True}),
    ],
)
def test_validate_type_passes(args, kwargs):
    assert validate_type(*args, **kwargs) is None


def test_empty_subclass_has_no_emptiness_rule():
    class MyDict(dict):
        pass

    assert validate_type(MyDict(), "x", MyDict, empty=False) is None


def test_subclass_test_uses_declared_class():
    class Liar:
        __class__ = int

    assert validate_type(Liar(), "x", int, subclass=True) is None
    with pytest.raises(UnexpectedType):
        validate_type(Liar(), "x", str, subclass=True)


def test_errors_of_the_class_test_propagate():
    with pytest.raises(TypeError):
        validate_type(1, "x", [5])


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("", "x", str), {}, 'Value of "x" is empty.'),  # validate_elem refuses empty values by default
        (("", "x", str), {"empty": 0}, 'Value of "x" is empty.'),
        (("s", "x", str), {"mandatory": "yes"},
         "Unexpected type of 'mandatory', expected: '<class 'bool'>', actual: '<class 'str'>'."),
        # An interpreter error inside the check becomes a ValueError too.
        ((1, "x", [5]), {}, "isinstance() arg 2 must be a type"),
    ],
)
def test_validate_elem_refuses(args, kwargs, text):
    with pytest.raises(ValueError) as caught:
        validate_elem(*args, **kwargs)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(text)
    assert caught.value.__context__ is not None


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("s", "x", str), {}),
        ((None, "x", str), {"mandatory": False}),
        (("", "x", str), {"empty": "yes"}),
        (([], "x", [list]), {}),
        ((1, "x", int), {"subclass": True}),
    ],
)
def test_validate_elem_passes(args, kwargs):
    assert validate_elem(*args, **kwargs) is True


def test_validate_elem_lets_non_exceptions_through():
    class Boom(BaseException):
        pass

    class Meta(type):
        def __instancecheck__(cls, instance):
            raise Boom()

    with pytest.raises(Boom):
        validate_elem(1, "x", [Meta("M", (), {})])


def test_validate_elem_passes_arguments_in_its_own_order():
    # validate_elem(el, name, type, mandatory, subclass, empty): a positional subclass flag lands on `subclass`.
    with pytest.raises(ValueError, match="'subclass'"):
        validate_elem(1, "x", int, True, "no")
