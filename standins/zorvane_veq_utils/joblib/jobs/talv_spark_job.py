"""Stands in for the job library's Spark job base class (TALVBaseJob), which is not part of this system.

The launcher (``zorvane_veq_utils.joblib.launcher``) creates a job with its members set and calls ``run_job()``.
Statuses and exception traces are kept in memory (``statuses``, ``traces``) and, when a status file is given,
appended to it as JSON lines, one object per status or trace; a trace is followed by the last status again, as it was
written, so that the file always ends with the run's last status (`StatusLines`). Every text that a status or a
trace writes is redacted (the secrets' shapes and the remembered secrets): an error's text (Java's among them) may
quote a URL; a trace is kept so in memory too. Under the launcher the records go to its supervising process, the
status file's only writer. A job class's run_job written in Python remembers the secrets of the job's connection
properties while it runs, as the library's compiled jobs do. The logger that the base class makes for a job, and the
loggers that its getChild makes, redact their records (RedactingFilter; the fields that `extra=` adds as the records
are made) before any handler, the host's among them, writes them.
"""
import functools
import json
import logging
import math
import sys
import time
import traceback
import types
from json.encoder import encode_basestring_ascii as _encode_text

from orvanta.common.utils.tracewriter import _forget_secrets, _remember_secrets, redact_credentials

from zorvane_veq_utils.joblib.utils.constants import JOB_STATUSES, LOCATION_TYPES

__all__ = ["RedactingFilter", "StatusLines", "TALVBaseJob", "append_record", "status_line", "status_record"]


def status_record(status, additional_info=None):
    """A status as the status file holds it: {"status": ...} and, when given, {"additional_info": {...}}."""
    if status not in JOB_STATUSES:
        raise ValueError(f"Unknown job status {status!r}: expected one of {list(JOB_STATUSES)}")
    # Its type as it is: one that only claims to be a dict (by __class__) is not walked as one.
    if additional_info is not None and not issubclass(type(additional_info), dict):
        raise TypeError("additional_info must be a dictionary")
    entry = {"status": status}
    if additional_info is not None:
        entry["additional_info"] = additional_info
    return entry


# The type's own descriptors of its names.
_QUALNAME, _MODULE = type.__dict__["__qualname__"], type.__dict__["__module__"]


def _type_name(value):
    """The name of `value`'s type as object.__repr__ writes it, read from the type itself: a metaclass of the job's
    may answer __qualname__ or __module__ with code of its own."""
    kind = type(value)
    name = _QUALNAME.__get__(kind)
    try:
        module = _MODULE.__get__(kind)
    except AttributeError:
        return name
    return name if type(module) is not str or module == "builtins" else f"{module}.{name}"


def _unwritable(value, why):
    """The text that a status holds in place of a value that cannot be written as it is: what it was, and why."""
    return _redacted(f"<{_type_name(value)} not written: {why}>")


def _as_text(value):
    try:
        return str(value)
    except Exception as error:  # a broken __str__ must not cost the status
        return _unwritable(value, f"str() raised {_type_name(error)}")


def _redacted(text):
    # As a plain str: a subclass's own __str__ must not be asked again for the text that JSON writes.
    return redact_credentials(text if type(text) is str else str.__str__(text))


def _finite(number):
    """A float as strict JSON takes it: NaN and the infinities as the texts Python's encoder writes bare."""
    if math.isfinite(number):
        return number
    return "NaN" if math.isnan(number) else "Infinity" if number > 0 else "-Infinity"


# An int of no more bits has fewer digits than the lowest limit on an int's text that Python allows (640).
_BITS_WITHIN_ANY_LIMIT = 2000


@functools.lru_cache(maxsize=4)
def _least_beyond(digits):
    return 10 ** digits


def _whole(number):
    """An int as JSON writes it, or the text that says why it cannot be: more digits than Python writes by default, or
    than this process's own limit when it is lower. A job that lifts its limit writes the same line: whatever reads
    the line (the launcher's supervisor, a scheduler) reads it at Python's default."""
    whole = int.__int__(number)
    if int.bit_length(whole) > _BITS_WITHIN_ANY_LIMIT:
        limit = sys.get_int_max_str_digits() or sys.int_info.default_max_str_digits
        limit = min(limit, sys.int_info.default_max_str_digits)
        # Counted without writing it: a lifted limit makes writing a huge int take quadratic time.
        if abs(whole) >= _least_beyond(limit):
            return _unwritable(number, f"more than {limit} digits, Python's limit for an int written as text")
    return whole


def _leaf(value):
    """`value`, taken as no container, as a status line holds it: a text redacted; None, True and False; an int or a
    float of JSON's own types (a subclass's methods are not asked); what JSON cannot take as its text. Its type is
    read as it is, not as its __class__ says."""
    kind = type(value)
    if issubclass(kind, str):
        return _redacted(value)
    if value is None or kind is bool:
        return value
    if issubclass(kind, int):
        return _whole(value)
    if issubclass(kind, float):
        return _finite(float.__float__(value))
    return _redacted(_as_text(value))


def _key_text(key):
    """A dict key that _leaf made as the text that JSON makes of it, so that keys that come out alike are known as
    one."""
    if isinstance(key, str):
        return key
    if key is None or isinstance(key, bool):
        return json.dumps(key)
    return int.__repr__(key) if isinstance(key, int) else float.__repr__(key)


# A container more than this many levels below the record (additional_info is one level below it) is written as its
# JSON text: the line, and the launcher's message that carries it, stay within what JSON's readers take at Python's
# default recursion limit.
_DEEPEST = 901


def _json_ready(value):
    """`value` as a status line holds it: every text (a dict's keys too) redacted; what JSON cannot take as its text
    (an object, NaN and the infinities, a container inside itself); keys as the texts that JSON makes of them, of
    which the later is kept when two come out alike, as JSON's reader keeps it; a container deeper than _DEEPEST as
    its JSON text; what cannot be written as it is (an int beyond Python's digits, a text or items that raise) as a
    text that says so. The rest is returned as it is, so that it is written as it always was. Walked with a list of
    its own, not with calls, so that any depth is taken."""
    entered = object()  # what a container hands up when it is entered: nothing yet
    # The containers on the way down: [container, whether it is a dict, its items left, what came of those done, the
    # key at hand].
    walk = []
    within = set()
    while True:
        kind = type(value)
        if issubclass(kind, (dict, list, tuple)) and id(value) not in within:
            keyed = issubclass(kind, dict)
            try:
                # A subclass's own items() or iteration says what it holds.
                items = [(key, item) for key, item in value.items()] if keyed else list(value)
            except Exception as error:
                ready = _unwritable(value, f"reading its items raised {_type_name(error)}")
            else:
                within.add(id(value))
                walk.append([value, keyed, iter(items), [], None])
                ready = entered
        else:
            ready = _leaf(value)
        # Hands `ready` to the container it belongs in and goes on with that container's next item; a container
        # without one is built and handed to its own container in turn.
        while walk:
            level = walk[-1]
            container, keyed, items, done, key = level
            if ready is not entered:
                done.append((key, ready) if keyed else ready)
            item = next(items, entered)
            if item is not entered:
                if keyed:
                    key, value = item
                    level[4] = _key_text(_leaf(key))
                else:
                    value = item
                break
            walk.pop()
            within.discard(id(container))
            ready = dict(done) if keyed else done
            if len(walk) == _DEEPEST + 1:
                ready = _json_text(ready)
        else:
            return ready


def _json_text(value):
    """The JSON text of a value that _json_ready made (text keys, finite numbers), as json.dumps writes it, without
    recursion."""
    written, todo = [], [(False, value)]
    while todo:
        literal, item = todo.pop()
        if literal:
            written.append(item)
        elif isinstance(item, (dict, list)):
            keyed = isinstance(item, dict)
            todo.append((True, "}" if keyed else "]"))
            entries = list(item.items()) if keyed else list(item)
            for number in range(len(entries) - 1, -1, -1):
                todo.append((False, entries[number][1] if keyed else entries[number]))
                between = "" if number == 0 else ", "
                todo.append((True, between + _encode_text(entries[number][0]) + ": " if keyed else between))
            todo.append((True, "{" if keyed else "["))
        elif isinstance(item, str):
            written.append(_encode_text(item))
        elif item is None or isinstance(item, bool):
            written.append(json.dumps(item))
        elif isinstance(item, int):
            written.append(int.__repr__(item))
        else:
            written.append(float.__repr__(item))
    return "".join(written)


def status_line(entry):
    """Stamps `entry` with the time and returns it as the status file holds it: one line of strict JSON, its texts
    redacted. A value that JSON cannot take (an exception in additional_info) is written as its text: the status must
    never be lost to it."""
    entry["time"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    ready = _json_ready(entry)
    try:
        return json.dumps(ready) + "\n"
    except RecursionError:  # called from deep in the caller's own calls
        return _json_text(ready) + "\n"


class StatusLines:
    """The status file's lines for records as they come: each stamped with the time; a trace is followed by the last
    status, the very line that was written, unless a status follows it in the same write."""

    def __init__(self):
        self.last = None

    def lines(self, *entries):
        lines = []
        for number, entry in enumerate(entries):
            line = status_line(entry)
            lines.append(line)
            if "status" in entry:
                self.last = line
            elif self.last is not None and "status" not in (entries[number + 1:] or [{}])[0]:
                lines.append(self.last)
        return "".join(lines)


def append_record(status_file, *entries, lines=None):
    """Stamps `entries` with the time and appends them to `status_file` at once, a JSON line each (nothing when there
    is none); `lines`, a StatusLines, repeats the last status after a trace. Without a status file nothing is made:
    a status saved from deep calls needs the frames that the lines would take."""
    if not status_file:
        return
    text = (lines or StatusLines()).lines(*entries)
    with open(status_file, "a", encoding="utf-8") as handle:
        handle.write(text)


# Where every job's records go instead of its status file, when a launcher takes them (its supervisor writes them).
records_to = None


def _remembering(run):
    """`run`, a job's run_job, remembering the secrets of the job's connection properties while it runs."""
    @functools.wraps(run)
    def run_job(self, *args, **kwargs):
        # A job whose __init__ set none runs as it did; another type is left to the job's own reading of it, as the
        # library's jobs leave it.
        properties = getattr(self, "jdbc_connection_properties", None)
        remembered = _remember_secrets(properties) if issubclass(type(properties), dict) else ()
        try:
            return run(self, *args, **kwargs)
        finally:
            _forget_secrets(remembered)

    run_job.remembers_connection = True
    return run_job


# Formats a record's exception as a handler's default Formatter would.
_EXCEPTIONS = logging.Formatter()


class RedactingFilter(logging.Filter):
    """Redacts a record's texts (its message, formatted with its arguments; its exception's traceback; its stack) as
    it is logged, while the running jobs' secrets are remembered: a handler writes it later, maybe in another thread,
    once the job has forgotten them. A record is redacted once, whichever filters it passes."""

    def filter(self, record):
        if getattr(record, "_redacted_by_job_library", False):
            return True
        try:
            message = record.getMessage()
        except Exception as error:
            # As text, not left to the handler's report of the failure, which would print the arguments as they are.
            message = (f"{_as_text(record.msg)} % {_as_text(record.args)} "
                       f"(not formatted: {_type_name(error)}: {_as_text(error)})")
        record.msg, record.args = _redacted(message), ()
        if record.exc_info and not record.exc_text:
            record.exc_text = _EXCEPTIONS.formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = _redacted(_as_text(record.exc_text))
        # The exception itself holds its secrets: a handler that formats it again would write them.
        record.exc_info = None
        if record.stack_info:
            record.stack_info = _redacted(_as_text(record.stack_info))
        record._redacted_by_job_library = True
        return True


_REDACTING = RedactingFilter()


def _redacting(logger):
    """`logger` redacting as a job's own logger does: its records pass the job library's filter, the fields that
    `extra=` adds to them are redacted as they are made, and the loggers that its getChild makes do the same (a
    logger's filters never see its children's records). The fields are not left to the filter: it could only find
    them by reading every record's attributes, which makes each record slower to write."""
    logger.addFilter(_REDACTING)
    # Asked of the method, not of the logger's __dict__: reading that slows every record that the logger makes.
    if getattr(logger.getChild, "__func__", None) is not _redacting_child:
        logger.getChild = types.MethodType(_redacting_child, logger)
        logger.makeRecord = types.MethodType(_redacted_record, logger)
    return logger


def _redacting_child(logger, suffix):
    return _redacting(type(logger).getChild(logger, suffix))


def _redacted_record(logger, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None):
    """The record that `logger`'s class makes, the fields that `extra=` adds redacted: texts, and dicts, lists and
    tuples as a status holds them. Numbers and other objects stay as they are, for a host's formatter or handler that
    uses them as what they are."""
    record = type(logger).makeRecord(logger, name, level, fn, lno, msg, args, exc_info, func, extra, sinfo)
    # Only then: reading a record's __dict__ slows every later use of its attributes.
    if extra:
        fields = record.__dict__
        for field in extra:
            if isinstance(fields[field], (str, dict, list, tuple)):
                fields[field] = _json_ready(fields[field])
    return record


def _job_logger(job_class):
    """The logger of a job of `job_class` that was given none: the library's own, so its records are redacted, and
    those of its children. Added to a logger that already has it, the filter is not added again."""
    return _redacting(logging.getLogger("zorvane_veq_utils.job." + job_class.__name__))


class TALVBaseJob:
    def __init_subclass__(cls, **kwargs):
        # A job's run_job written in Python remembers its connection's secrets as the library's compiled jobs do
        # in their own; one that a mixin defines counts too, and a run_job already wrapped is not wrapped again.
        super().__init_subclass__(**kwargs)
        run = next(klass.__dict__["run_job"] for klass in cls.__mro__ if "run_job" in klass.__dict__)
        if isinstance(run, types.FunctionType) and not getattr(run, "remembers_connection", False):
            cls.run_job = _remembering(run)

    def __init__(self, spark, arguments, jdbc_connection_properties=None, location_type="sqlite", status_file=None,
                 logger=None):
        if not isinstance(arguments, dict):
            raise TypeError(f"The job arguments must be a dictionary, not {type(arguments).__name__}")
        if location_type not in LOCATION_TYPES:
            raise ValueError(f"Unknown location type {location_type!r}: expected one of {list(LOCATION_TYPES)}")
        self.arguments = arguments
        self.spark = spark
        self.sc = spark.sparkContext if spark is not None else None
        self.jdbc_connection_properties = jdbc_connection_properties
        self.location_type = location_type
        self.status_file = status_file
        # A logger that the job is given is the caller's, maybe the host's own: it is left as it was configured.
        self.logger = logger or _job_logger(type(self))
        self.statuses = []
        self.traces = []
        # The last status as it was written (JSON's texts in place of what JSON cannot take): the launcher reads the
        # job's reason from it without asking its values for their text again, maybe once the JVM has gone.
        self._written = None
        # Where the records go: appended to the status file; the launcher sends them to its supervisor instead.
        lines = StatusLines()
        self._records = records_to or (lambda *entries: append_record(self.status_file, *entries, lines=lines))

    def save_status(self, status, additional_info=None):
        kept = status_record(status, additional_info)
        entry = _json_ready(kept)
        self._records(dict(entry))
        self.statuses.append(kept)
        self._written = entry

    def save_exception_trace(self, text):
        # Called while the exception is handled, the trace holds its traceback as well.
        trace = redact_credentials(traceback.format_exc()) if sys.exc_info()[0] is not None else None
        entry = {"exception": redact_credentials(text), "traceback": trace}
        self.traces.append(dict(entry))
        self._records(entry)

    def run_job(self):
        raise NotImplementedError("A job class defines run_job")
