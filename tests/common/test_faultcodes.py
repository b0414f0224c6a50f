import json
import logging

import pytest
from orvanta.common.utils.faultcodes import ArgumentsError, AuthorizationError, ClientError
from orvanta.common.utils.tracewriter import MetricLogger

from orvanta.common.utils import inputchecks

LOGGER_NAME = "orvanta.common.utils.faultcodes"


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(json.loads(record.getMessage())["message_details"])


@pytest.fixture
def debug_texts():
    handler = Capture()
    logger = logging.getLogger(LOGGER_NAME)
    logger.addHandler(handler)
    yield handler.messages
    logger.removeHandler(handler)


def test_class_hierarchy():
    assert ClientError.__bases__ == (Exception,)
    assert ArgumentsError.__bases__ == (ClientError, ValueError)
    assert AuthorizationError.__bases__ == (ClientError, ValueError)
    with pytest.raises(ValueError):
        raise ArgumentsError("m")
    for error in (ClientError("m"), ArgumentsError("m")):
        with pytest.raises(type(error)):
            try:
                raise error
            except inputchecks.ClientError:  # pragma: no cover - must not catch
                pytest.fail("caught by the other ClientError")
    with pytest.raises(ClientError):
        try:
            raise ClientError("m")
        except ValueError:  # pragma: no cover - must not catch
            pytest.fail("a bare ClientError is not a ValueError")


@pytest.mark.parametrize("cls", [ClientError, ArgumentsError, AuthorizationError])
@pytest.mark.parametrize(
    "args, text",
    [(("m",), "m"), (("m", "r"), "m\nReason: r"), (("m", ""), "m\nReason: "), ((42,), "42"), (("m", 3), "m\nReason: 3")],
)
def test_str(cls, args, text):
    error = cls(*args)
    assert str(error) == text
    assert error.error_msg == args[0]
    assert error.reason == (args[1] if len(args) > 1 else None)


@pytest.mark.parametrize("cls, first", [(ClientError, "error_msg"), (ArgumentsError, "msg"), (AuthorizationError, "msg")])
def test_args_and_keywords(cls, first):
    assert cls("m", "r").args == ("m", "r")
    assert cls("m", reason="r").args == ("m",)
    by_name = cls(**{first: "m", "reason": "r"})
    assert by_name.args == () and str(by_name) == "m\nReason: r"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls("m", "r", "extra")


def test_debug_record_with_and_without_exception_being_handled(debug_texts):
    ArgumentsError("outside", "a reason")
    try:
        {}["missing"]
    except KeyError:
        error = ArgumentsError("inside")
    AuthorizationError("auth", "r2")
    assert debug_texts == ["outside", "inside\nReason: None", "auth"]
    assert str(error) == "inside"


def test_record_is_written_on_creation_and_each_error_has_its_logger(debug_texts):
    logging.getLogger(LOGGER_NAME).setLevel(logging.WARNING)
    first, second = ClientError("a"), ClientError("b")
    # Each creation sets the named logger back to debug, so its record passes.
    assert debug_texts == ["a", "b"]
    assert isinstance(first.logger, MetricLogger) and first.logger is not second.logger
    assert first.logger.logger is logging.getLogger(LOGGER_NAME)


def test_failing_str_replaces_the_error():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        ArgumentsError(Unprintable())
    error = ArgumentsError("m")
    error.reason = Unprintable()
    with pytest.raises(RuntimeError):
        str(error)
