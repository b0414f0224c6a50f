"""Every compiled callable of every installed module, called with hostile values in child interpreters.

The modules are found by walking the installed distribution's files, so a module is covered the day it lands. Each
callable (module functions, and the methods, static and class methods of the classes a module defines) gets an
unexpected keyword whose name is a lone surrogate, then its positional parameters filled with valid values
(robustness_samples: sample calls, instances for `self`, values by parameter name, the signature's defaults), one
position at a time replaced by each hostile value (and every position at once), so that the hostile value reaches the
code behind the other arguments' checks. A call may return or raise; the run fails when a child interpreter aborts, a
call ignores Ctrl-C (each call gets SIGINT after ALARM seconds and must end within GRACE more), an exception is a
SystemError (a C function returned NULL without an error set), or an exception's text shows C++ (a C++ type, `std::`,
`pybind11`, `basic_string`, `error_already_set`, "Internal error") instead of a Python message. After an abort or a
hang the run goes on from the next callable, so that one run names every failing call; the call named is the one
under way, the tries of candidate values included.
"""
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor
from importlib import metadata
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest
import robustness_samples as samples

ALARM = 0.5
GRACE = 10.0

# Runs in a child interpreter: argv[1] is a JSON list of module names, argv[2] the number of callables to skip,
# argv[3] the folder of robustness_samples, argv[4] a file that always holds the call under way (so that an abort or
# a hang names it). Prints "AT <n> <callable>" before each callable, "START <json>" after its call with valid
# arguments ([callable, "ok"] when it returns, else the exception), "LEAK <json>" for each exception that shows C++
# text, and "DONE" at the end.
CHILD = r'''
import faulthandler, importlib, inspect, json, os, re, signal, sys, warnings
warnings.simplefilter("ignore")
import logging
logging.disable(logging.CRITICAL)
modules, skip, samples_folder, status_path, alarm, grace = sys.argv[1:7]
skip, alarm, grace = int(skip), float(alarm), float(grace)
sys.path.insert(0, samples_folder)
import robustness_samples as samples

# Whole words for the last two, so that a function named after them (basic_string_text) is no C++ text.
CPP_TEXT = re.compile(r"std::|pybind11|Internal error|C\+\+|bad_alloc|max_size\(\)|Unable to cast|\bbasic_string\b|"
                      r"\berror_already_set\b")
MAX_PARAMS = 16
STATUS = os.open(status_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
armed = False


def interrupt(signum, frame):
    """SIGINT's effect, except within an import: a module cut short halfway stays broken for every later call (its
    half-made submodules stay loaded), so the interrupt waits until the import has ended, and so does the watchdog."""
    if not armed:
        return
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            faulthandler.dump_traceback_later(grace, exit=True)
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            return
        frame = frame.f_back
    raise KeyboardInterrupt


signal.signal(signal.SIGALRM, interrupt)


def shown(value):
    try:
        text = repr(value)
    except BaseException:  # noqa: BLE001 - a repr that raises still names its type
        text = "<" + type(value).__name__ + ">"
    return text[:60]


def note(text):
    data = text.encode("utf-8", "backslashreplace")[:1000]
    os.pwrite(STATUS, data + b" " * (1000 - len(data)), 0)


def compiled(value):
    value = getattr(value, "__func__", value)
    return type(value).__name__ == "builtin_function_or_method"


def callables(module):
    """(label, class or None, callable) for the module's compiled functions, its classes' compiled methods and the
    compiled setters of their properties. pybind11's own cross-module hook is the library's, not ours."""
    for name, value in sorted(vars(module).items()):
        if compiled(value) and getattr(value, "__module__", None) == module.__name__:
            yield module.__name__ + "." + name, None, value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, entry in sorted(vars(value).items()):
                label = module.__name__ + "." + name + "." + attr
                if isinstance(entry, property):
                    if compiled(entry.fset):
                        yield label + ".setter", value, setter(entry)
                elif compiled(entry) and not attr.startswith("_pybind11"):
                    method = None if isinstance(entry, (staticmethod, classmethod)) else value
                    yield label, method, getattr(value, attr)


def setter(prop):
    """The property's setter, then its getter: what the setter took must read back (or raise). `reads` gives the
    value the property holds, which is the setter's valid value."""
    def set_and_read(self, value):
        prop.fset(self, value)
        return None if prop.fget is None else prop.fget(self)
    set_and_read.reads = prop.fget
    return set_and_read


def instance(cls):
    """An initialised instance of `cls` for `self`, new for each callable (a setter's hostile value stays in it):
    from the samples' factories, else made without arguments, else made bare (without __init__); None where the
    class refuses even that."""
    label = cls.__module__ + "." + cls.__qualname__
    for make in (samples.INSTANCES.get(label), cls, lambda: cls.__new__(cls)):
        if make is None:
            continue
        try:
            return attempt(label, make, [], patient=True)
        except BaseException:  # noqa: BLE001 - the next way of making one is tried
            pass
    return None


UNKNOWN = object()


def valid_arguments(label, cls, function, parameters, keywords):
    """A valid value for each positional parameter (see robustness_samples)."""
    sample = samples.SAMPLES.get(label, {})
    values = []
    for position, parameter in enumerate(parameters):
        if position == 0 and cls is not None:
            values.append(instance(cls))
        elif parameter.name in sample:
            values.append(sample[parameter.name]())
        elif position == 1 and getattr(function, "reads", None) is not None:
            try:
                values.append(attempt(label, function.reads, values, patient=True))
            except BaseException:  # noqa: BLE001 - a property that cannot be read gives no valid value
                values.append(UNKNOWN)
        elif parameter.name in samples.BY_NAME:
            values.append(samples.BY_NAME[parameter.name]())
        elif parameter.default is not inspect.Parameter.empty:
            values.append(parameter.default)
        else:
            values.append(UNKNOWN)
    # A parameter that nothing above knows takes the first plain candidate that the call does not refuse: it returns,
    # or fails for another reason than a value of the wrong kind at this parameter (a TypeError or AttributeError
    # that names the parameter or the candidate's type).
    unknown = [i for i, value in enumerate(values) if value is UNKNOWN]
    for position in unknown:
        values[position] = samples.CANDIDATES[0]()
    for position in unknown:
        for make in samples.CANDIDATES:
            values[position] = make()
            try:
                attempt(label, function, values, keywords)
            except (TypeError, AttributeError) as error:
                text = str(error)
                if f"'{parameters[position].name}'" in text or f"'{type(values[position]).__name__}'" in text:
                    continue
            except BaseException:  # noqa: BLE001 - any other outcome means the value got past its check
                pass
            break
        else:
            values[position] = samples.CANDIDATES[0]()
    return values


def positional(function):
    try:
        parameters = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):
        return [inspect.Parameter("arg", inspect.Parameter.POSITIONAL_ONLY)]
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return [p for p in parameters if p.kind in kinds][:MAX_PARAMS]


def guarded(function, args, kwargs, seconds):
    """function(*args, **kwargs) with SIGINT (as KeyboardInterrupt) after `seconds`; a call that has not ended `grace`
    seconds later ignores Ctrl-C, and faulthandler ends the child with the stacks."""
    global armed
    faulthandler.dump_traceback_later(seconds + grace, exit=True)
    armed = True
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        return function(*args, **kwargs)
    finally:
        armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()


reported = set()


def described(error):
    try:
        return type(error).__name__ + ": " + str(error)
    except BaseException:  # noqa: BLE001 - a message that cannot be shown shows no C++ either
        return type(error).__name__


def attempt(label, function, args, kwargs={}, patient=False):
    """guarded(function, ...), named in the status file first, so that an abort or a hang names it. A patient call
    (a valid one: its outcome is recorded) gets `grace` seconds before the interrupt instead of `alarm`: a library's
    first use imports it, and a busy machine is slow."""
    note(label + "(" + ", ".join([shown(a) for a in args] + [shown(k) + "=..." for k in kwargs]) + ")")
    return guarded(function, args, kwargs, grace if patient else alarm)


def call(label, function, args, kwargs, patient=False):
    """The call's exception, None when it returns."""
    try:
        attempt(label, function, args, kwargs, patient)
    except BaseException as error:  # noqa: BLE001 - every outcome is read, none may show C++ text
        text = described(error)
        # SystemError: a C function returned NULL with no error set, or a result with one pending.
        if (isinstance(error, SystemError) or CPP_TEXT.search(text)) and label not in reported:
            reported.add(label)
            print("LEAK " + json.dumps({"callable": label, "args": [shown(a) for a in args] + list(map(shown, kwargs)),
                                        "error": text[:300]}), flush=True)
        return error
    return None


number = -1
for module_name in json.loads(modules):
    module = importlib.import_module(module_name)
    for label, cls, function in callables(module):
        number += 1
        if number < skip:
            continue
        print(f"AT {number} {label}", flush=True)
        call(label, function, [], {"\udcff": 1})
        parameters = positional(function)
        if not parameters:
            continue
        keywords = samples.SAMPLES.get(label, {}).get("**", dict)()
        valid = valid_arguments(label, cls, function, parameters, keywords)
        error = call(label, function, valid, keywords, patient=True)
        print("START " + json.dumps([label, "ok" if error is None else described(error)]), flush=True)
        for hostile in samples.HOSTILE:
            call(label, function, [hostile] * len(valid), keywords)
            for position in range(len(valid)):
                args = list(valid)
                args[position] = hostile
                call(label, function, args, keywords)
print("DONE", flush=True)
'''

CHUNKS = 6
TIMEOUT = 300
RESTARTS = 12


def compiled_modules():
    """Dotted names of the extension modules the installed distribution holds."""
    names = []
    for file in metadata.files("orvanta") or []:
        suffix = next((s for s in EXTENSION_SUFFIXES if file.name.endswith(s)), None)
        if suffix is None:
            continue
        names.append(".".join(list(file.parent.parts) + [file.name[: -len(suffix)]]))
    return sorted(names)


def run_child(modules, skip, workdir):
    """One child run from callable number `skip`: (problems, {callable: outcome of its call with valid arguments},
    number of the callable that ended it or None)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYSPARK_PYTHON"] = sys.executable
    status = Path(workdir) / f"status-{os.getpid()}-{id(modules)}-{skip}"
    command = [sys.executable, "-c", CHILD, json.dumps(modules), str(skip), str(Path(__file__).parent), str(status),
               str(ALARM), str(GRACE)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="backslashreplace", env=env,
                              cwd=workdir, timeout=TIMEOUT)
        out, err, code = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else expired.stdout or ""
        err, code = "", None
    lines = out.splitlines()
    problems = [line[5:] for line in lines if line.startswith("LEAK ")]
    starts = dict(json.loads(line[6:]) for line in lines if line.startswith("START "))
    if "DONE" in lines and code == 0:
        return problems, starts, None
    at = [line.split(" ", 2) for line in lines if line.startswith("AT ")]
    last = status.read_text(errors="replace").strip() if status.exists() else ""
    where = last or ("import of " + ", ".join(modules))
    if code is None:
        problems.append(f"no end within {TIMEOUT} s, at {where}")
    elif "Timeout (" in err:
        problems.append(f"hang: ignored Ctrl-C for {GRACE} s: {where}")
    else:
        problems.append(f"exit {code} at {where}: {err[-1500:]}")
    return problems, starts, int(at[-1][1]) if at else None


def run_chunk(modules, workdir):
    problems, starts, skip = [], {}, 0
    for _ in range(RESTARTS):
        found, started, ended_at = run_child(modules, skip, workdir)
        problems += found
        starts.update(started)
        if ended_at is None:
            break
        skip = ended_at + 1
    return problems, starts


def walk(modules, workdir):
    """(problems, {callable: outcome of its call with valid arguments}) of every callable of `modules`."""
    chunks = [modules[i::CHUNKS] for i in range(CHUNKS)]
    problems, starts = [], {}
    with ThreadPoolExecutor(max_workers=2) as pool:
        for found, started in pool.map(lambda chunk: run_chunk(chunk, workdir), chunks):
            problems += found
            starts.update(started)
    return problems, starts


@pytest.fixture(scope="module")
def modules():
    return compiled_modules()


def test_the_walk_finds_the_compiled_modules_of_every_tree(modules):
    trees = {name.split(".")[0] for name in modules}
    assert {"orvanta", "fairloom"} <= trees
    assert "fairloom.fairness.metrics._kernels" in modules
    assert len(modules) > 20


@pytest.fixture(scope="module")
def walked(modules, tmp_path_factory):
    return walk(modules, tmp_path_factory.mktemp("walk"))


def test_no_compiled_callable_aborts_hangs_or_shows_cpp_text(walked):
    problems, _ = walked
    assert not problems, "\n".join(problems)


def test_every_callable_of_the_sample_table_returns_with_its_valid_arguments(walked):
    # A sample that the callable refuses lets no hostile value past the checks of the other arguments.
    _, starts = walked
    refused = {label: starts.get(label, "never called") for label in samples.SAMPLES if starts.get(label) != "ok"}
    assert not refused


@pytest.fixture(scope="module")
def fake_problems(tmp_path_factory):
    """The problems that the run reports for robustness_fake.c, a module with a fault in each function but one."""
    folder = tmp_path_factory.mktemp("fake")
    source = Path(__file__).with_name("robustness_fake.c")
    target = folder / ("robustness_fake" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = sysconfig.get_config_var("CC").split()
    subprocess.run(compiler + ["-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"], str(source), "-o",
                               str(target)], check=True, capture_output=True)
    return run_chunk(["robustness_fake"], folder)[0]


@pytest.mark.parametrize("function, shown", [
    ("null_without_error", "SystemError: <built-in function null_without_error> returned NULL without setting an "
                           "exception"),
    ("basic_string_text", "ValueError: basic_string::_M_create"),
    ("error_already_set_text", "RuntimeError: error_already_set"),
    # the crash comes while the candidates for `item` are tried: the dict is the call named, not the call before
    ("crash_on_dict", "exit -11 at robustness_fake.crash_on_dict({})"),
    # a property's setter gets hostile values too
    ("Holder.value.setter", "SystemError: <built-in function refuse_none> returned NULL without setting an exception"),
])
def test_each_fault_of_a_fake_module_is_reported_against_its_call(fake_problems, function, shown):
    reports = [problem for problem in fake_problems if "robustness_fake." + function in problem]
    assert len(reports) == 1 and shown in reports[0], fake_problems


def test_an_error_message_that_names_an_error_type_is_not_reported(fake_problems):
    assert len(fake_problems) == 5 and not [p for p in fake_problems if "robustness_fake.ordinary" in p]


if __name__ == "__main__":
    # How many callables get past their argument checks with the valid arguments the samples give, and which do not.
    with tempfile.TemporaryDirectory() as folder:
        found, outcomes = walk(compiled_modules(), folder)
    for name, outcome in sorted(outcomes.items()):
        if outcome != "ok":
            print(name, outcome[:300].replace("\n", " "))
    print("\n".join(found))
    print(f"{sum(o == 'ok' for o in outcomes.values())} of {len(outcomes)} calls with valid arguments return; "
          f"{len(found)} problems")
