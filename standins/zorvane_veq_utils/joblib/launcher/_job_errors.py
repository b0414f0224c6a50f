"""What an error says that needs the JVM or a call into the job's code, asked in a thread of its own and within a
bound (a JVM that does not answer, or a job's __str__ that never returns, must not hold the run), and its traceback."""
import concurrent.futures
import threading
import traceback

from orvanta.common.utils.tracewriter import redact_credentials

from zorvane_veq_utils.joblib.launcher._errors import (
    _PLAIN,
    _captured,
    _chain,
    _java_error,
    _kind_name,
    _own_text,
)

# How long the lines of a traceback that need a call into an error are waited for, for the log record that follows the
# status.
_LOG_TEXT_SECONDS = 2


def _line(error, text):
    """The last line of a traceback, as Python writes it, of `error` whose text is `text`."""
    kind = type(error)
    name = _kind_name(kind, qualified=True)
    if kind.__module__ not in ("builtins", "__main__"):
        name = f"{kind.__module__}.{name}"
    return f"{name}: {text}\n" if text else f"{name}\n"


def _exception_line(error):
    """The last line of a traceback, had without asking the JVM or calling into the job's code (Python's own
    formatting asks the text of every error in the chain); None when it needs a call."""
    if isinstance(error, SystemExit):
        code = SystemExit.code.__get__(error)
        return _line(error, "" if code is None else str(code)) if type(code) in _PLAIN else None
    text = _own_text(error)
    if text is not None and (_java_error(error) is not None or _captured(error)):
        text = text.partition(": ")[2]
    return None if text is None else _line(error, text)


def _texts(error):
    """What the status could not hold, asked in a thread of its own, each text once: the text of `error` that needs
    the JVM (a Java error's own line) or a call into it (None for others), and the traceback lines of the errors in its
    chain that need a call, by id."""
    lines, text = {}, None
    for link, _ in _chain(error):
        if _exception_line(link) is None:
            said = str(link)
            lines[id(link)] = _line(link, said)
            if link is error:
                text = said
    if _java_error(error) is not None:
        text = str(error.java_exception.toString())
    return None if text is None else redact_credentials(text), lines


def _asked(function, *arguments):
    """`function(*arguments)` in a thread of its own, under no lock: a JVM that does not answer, or a job's code that
    never returns, must not hold the run's end. A future of its result."""
    future = concurrent.futures.Future()

    def ask():
        try:
            future.set_result(function(*arguments))
        except BaseException as error:
            future.set_exception(error)

    threading.Thread(target=ask, daemon=True).start()
    return future


def _result(future, seconds):
    """The result of `future` within `seconds`, else None (also when asking failed)."""
    try:
        return future.result(timeout=seconds)
    except BaseException:
        return None


def _traceback_text(error, texts=None, seconds=_LOG_TEXT_SECONDS):
    """Python's traceback of `error` with its causes and contexts, a Java error's line without asking the JVM. The
    lines that need a call into an error come from `texts` (an _asked(_texts, error)), within `seconds`; those that do
    not come in time are said so."""
    chain = _chain(error)
    needed = {id(link) for link, _ in chain if _exception_line(link) is None}
    if needed and texts is None:
        texts = _asked(_texts, error)
    asked = (_result(texts, seconds) or (None, {}))[1] if needed else {}
    lines = []
    for number, (link, words) in enumerate(reversed(chain)):
        if number and words is not None:
            lines.append(f"\n{words}\n\n")
        if link.__traceback__ is not None:
            lines += ["Traceback (most recent call last):\n", *traceback.format_tb(link.__traceback__)]
        kind = type(link)
        lines.append(_exception_line(link) or asked.get(id(link)) or f"{kind.__module__}."
                     f"{_kind_name(kind, qualified=True)}: (its text did not come within {seconds:g} s)\n")
    return redact_credentials("".join(lines)).rstrip()
