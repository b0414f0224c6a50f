"""What an error says without asking the JVM or calling into the job's code: its class names, a Java error's text as
Python holds it, a built-in error's made of plain values. Both processes say an error so (the supervisor one that it
meets itself); nothing here imports PySpark: a Java error's class is looked for among the loaded modules."""
import sys
import types


def _loaded(module, name):
    # A Java error's class is loaded with the session: without the module, no error can be of it.
    return getattr(sys.modules.get(module), name, None)


def _java_error(error):
    """The Java error that Py4J raised as its own (Py4JJavaError), which asks the JVM for its text; None for others."""
    kind = _loaded("py4j.protocol", "Py4JJavaError")
    return error if kind is not None and isinstance(error, kind) else None


def _captured(error):
    """Whether `error` is of PySpark's own class for a Java error, which holds the text it took from the JVM."""
    captured = _loaded("pyspark.errors.exceptions.captured", "CapturedException")
    return captured is not None and isinstance(error, captured)


# The values that a built-in error's text is made of, when they are of these exact types, give it without a call into
# the job's code.
_PLAIN = (str, int, float, bool, type(None), bytes)


def _builtin(method):
    owner = getattr(method, "__objclass__", None)
    return owner is not None and owner.__module__ == "builtins"


def _kind_name(kind, qualified=False):
    """The name of an error's class (its qualified name, when `qualified`), as a reason says it; a class whose name is
    blank (made by type() with "") is named by its nearest base that has one, so that no reason begins with ": "."""
    name = kind.__qualname__ if qualified else kind.__name__
    if name.strip():
        return name
    named = next(base for base in kind.__mro__ if base.__name__.strip())
    return f"{named.__name__} subclass without a name"


def _own_text(error):
    """The text of `error` when it can be had without asking the JVM or calling into the job's code, else None: a
    Java error's from what Python holds of it; a built-in kind of error's whose arguments and members are plain
    values (its class's own methods or an argument's __str__ could do anything, such as ask the JVM)."""
    kind = type(error)
    if isinstance(error, SystemExit):
        code = SystemExit.code.__get__(error)
        said = 0 if code is None else repr(code) if type(code) in _PLAIN else _kind_name(type(code))
        return f"The job exited (code {said}) before it finished"
    if _java_error(error) is not None and type(error.errmsg) is str:
        return f"{_kind_name(kind)}: {error.errmsg.strip()}"
    if _captured(error) and type(error.desc) is str:
        return f"{_kind_name(kind)}: {error.desc}"
    pyspark = _loaded("pyspark.errors.exceptions.base", "PySparkException")
    if (pyspark is not None and isinstance(error, pyspark) and kind.__str__ is pyspark.__str__
            and kind.getErrorClass is pyspark.getErrorClass and type(vars(error).get("message")) is str
            and type(vars(error).get("error_class")) in _PLAIN):
        # PySpark's own errors (not a Java error's class) are made of its texts.
        return str(error)
    if not (_builtin(kind.__str__) and _builtin(kind.__getattribute__) and not hasattr(kind, "__getattr__")):
        return None
    values = list(BaseException.args.__get__(error))
    for base in kind.__mro__:
        if base.__module__ == "builtins":
            values += [member.__get__(error) for member in vars(base).values()
                       if isinstance(member, types.MemberDescriptorType)]
    return str(error) if all(type(value) in _PLAIN for value in values) else None


def _chain(error):
    """`error` and the errors that it came from, each with the words that link it to the one before it."""
    chain, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if error.__cause__ is not None:
            link, following = "The above exception was the direct cause of the following exception:", error.__cause__
        elif error.__context__ is not None and not error.__suppress_context__:
            link, following = "During handling of the above exception, another exception occurred:", error.__context__
        else:
            link = following = None
        chain.append((error, link))
        error = following
    return chain


def _named(error, text):
    """`text`, the text of `error`, with its kind: Java errors' and an exit's texts name theirs already."""
    if _java_error(error) is not None or _captured(error) or isinstance(error, SystemExit):
        return text
    return f"{_kind_name(type(error))}: {text}" if text else _kind_name(type(error))


def _text_without_calls(error):
    """The reason that `error` gives without asking the JVM or calling into the job's code: its kind and text when
    the text needs neither ("KeyError: 'region'", "AssertionError"), else the class names of it and the errors it came
    from, up to the first whose text needs neither ("RuntimeError from Py4JJavaError: An error occurred while calling
    o45.collectToPython.")."""
    names = []
    for link, _ in _chain(error):
        text = _own_text(link)
        if text is None:
            names.append(_kind_name(type(link)))
            continue
        names.append(_named(link, text))
        break
    return " from ".join(names)
