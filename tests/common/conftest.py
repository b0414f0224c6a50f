"""The records that a test of the trace writer asks for, as its named loggers write them."""
import json
import logging

import pytest
from orvanta.common.utils.tracewriter import MetricLogger


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.entries = []

    def emit(self, record):
        self.entries.append((record.levelno, record.getMessage()))

    def texts(self):
        return [text for _, text in self.entries]

    def records(self):
        return [json.loads(text) for text in self.texts()]


@pytest.fixture
def capture():
    """Records written on the named loggers that the test asks for."""
    attached = []

    def on(name):
        handler = Capture()
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        attached.append((logger, handler))
        return handler

    yield on
    for logger, handler in attached:
        logger.removeHandler(handler)


@pytest.fixture
def logger(capture):
    metric_logger = MetricLogger("orvanta.tests.tracewriter")
    metric_logger.captured = capture("orvanta.tests.tracewriter")
    return metric_logger
