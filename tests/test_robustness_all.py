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

No outcome depends on the machine's speed. A call's alarm counts its own work: one that goes off within an import
waits for the import's end and then starts again. The calls with valid arguments (and the making of those arguments)
get PATIENCE seconds before their SIGINT instead of ALARM; one that the alarm cuts short was slow, not refused: it is
named as slow and made and called again without an alarm, so that its outcome is what it returns. A child is ended
only when it has made no progress (no call begun, no line written) for STALL seconds, never for its total time.
"""
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from importlib import metadata
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest
import robustness_samples as samples

ALARM = 0.5
# The valid calls take hundredths of a second (robustness_samples), the imports of a library's first use aside, which
# no alarm counts.
PATIENCE = 10.0
# A call that took SIGINT answers within milliseconds; the rest is room for a loaded machine.
GRACE = 30.0

# Runs in a child interpreter: argv[1] is a JSON list of module names, argv[2] the number of callables to skip,
# argv[3] the folder of robustness_samples, argv[4] a file that always holds the call under way (so that an abort or
# a hang names it). Prints "AT <n> <callable>" before each callable, "SLOW <json>" when its call with valid
# arguments was cut short by the alarm, "START <json>" after that call ([callable, "ok" when it returns, else the
# exception, its seconds]), "LEAK <json>" for each exception that shows C++ text, and "DONE" at the end.
CHILD = r'''
import faulthandler, importlib, inspect, json, os, re, signal, sys, time, warnings
warnings.simplefilter("ignore")
import logging
logging.disable(logging.CRITICAL)
modules, skip, samples_folder, status_path, alarm, patience, grace = sys.argv[1:8]
skip, alarm, patience, grace = int(skip), float(alarm), float(patience), float(grace)
sys.path.insert(0, samples_folder)
import robustness_samples as samples

# Whole words for the last two, so that a function named after them (basic_string_text) is no C++ text.
CPP_TEXT = re.compile(r"std::|pybind11|Internal error|C\+\+|bad_alloc|max_size\(\)|Unable to cast|\bbasic_string\b|"
                      r"\berror_already_set\b")
MAX_PARAMS = 16
STATUS = os.open(status_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
armed = False
# The alarm of the call under way (seconds), and whether it went off within an import and waits for its end.
granted = None
deferred = False
# The alarm of the call under way went off; a patient call of the callable under way was cut short by its alarm.
fired = False
slowed = False
# The callable's valid call is made again after it was slow: the patient calls get no alarm.
unhurried = False


def interrupt(signum, frame):
    """SIGINT's effect, except within an import: a module cut short halfway stays broken for every later call (its
    half-made submodules stay loaded), so the interrupt waits until the import has ended, and so does the watchdog.
    The call then gets its whole alarm again: a library's first use imports it (seconds, on a busy machine), which is
    not the call's own work."""
    global fired, deferred
    if not armed:
        return
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            faulthandler.dump_traceback_later(grace, exit=True)
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            deferred = True
            return
        frame = frame.f_back
    if deferred:
        deferred = False
        faulthandler.dump_traceback_later(granted + grace, exit=True)
        signal.setitimer(signal.ITIMER_REAL, granted)
        return
    fired = True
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
    seconds later ignores Ctrl-C, and faulthandler ends the child with the stacks. No alarm when `seconds` is None
    (the parent's watchdog ends a call that never does)."""
    global armed, fired, granted, deferred
    fired, granted, deferred = False, seconds, False
    if seconds is None:
        return function(*args, **kwargs)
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
    (a valid one, or one that makes a valid argument: its outcome is recorded) gets `patience` seconds before the
    interrupt instead of `alarm` (a library's first use imports it), and none when it is made again after that was
    not enough."""
    global slowed
    note(label + "(" + ", ".join([shown(a) for a in args] + [shown(k) + "=..." for k in kwargs]) + ")")
    if not patient:
        return guarded(function, args, kwargs, alarm)
    try:
        return guarded(function, args, kwargs, None if unhurried else patience)
    finally:
        slowed = slowed or fired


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


def started(label, cls, function, parameters):
    """(keyword arguments, valid positional arguments, outcome of the call with them, its seconds). A call that its
    alarm cut short (or the making of its arguments) was slow: it is named, and made and called again without an
    alarm."""
    global slowed, unhurried
    slowed = False
    for unhurried in (False, True):
        keywords = samples.SAMPLES.get(label, {}).get("**", dict)()
        valid = valid_arguments(label, cls, function, parameters, keywords)
        begun = time.monotonic()
        error = call(label, function, valid, keywords, patient=True)
        seconds = time.monotonic() - begun
        if not slowed:
            break
        print("SLOW " + json.dumps(label), flush=True)
        slowed = False
    unhurried = False
    return keywords, valid, "ok" if error is None else described(error), seconds


number = -1
for module_name in json.loads(modules):
    note("import of " + module_name)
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
        keywords, valid, outcome, seconds = started(label, cls, function, parameters)
        print("START " + json.dumps([label, outcome, round(seconds, 3)]), flush=True)
        for hostile in samples.HOSTILE:
            call(label, function, [hostile] * len(valid), keywords)
            for position in range(len(valid)):
                args = list(valid)
                args[position] = hostile
                call(label, function, args, keywords)
print("DONE", flush=True)
'''

CHUNKS = 6
# A child that has begun no call and written no line for this long is stuck (in an import, or making a value): each
# of its steps takes seconds at most, and each call ends at its alarm. Its whole run has no bound, since a loaded
# machine may take many times what a quiet one takes.
STALL = 300
RESTARTS = 12


@dataclass
class Walk:
    """What the children found: the problems; for each callable the outcome of its call with valid arguments ("ok"
    when it returns, else the exception) and the seconds it took; the callables whose call was slow (made again
    without an alarm, see CHILD)."""
    problems: list = field(default_factory=list)
    outcomes: dict = field(default_factory=dict)
    seconds: dict = field(default_factory=dict)
    slow: list = field(default_factory=list)

    def add(self, other):
        self.problems += other.problems
        self.outcomes.update(other.outcomes)
        self.seconds.update(other.seconds)
        self.slow += other.slow


def compiled_modules():
    """Dotted names of the extension modules the installed distribution holds."""
    names = []
    for file in metadata.files("orvanta") or []:
        suffix = next((s for s in EXTENSION_SUFFIXES if file.name.endswith(s)), None)
        if suffix is None:
            continue
        names.append(".".join(list(file.parent.parts) + [file.name[: -len(suffix)]]))
    return sorted(names)


def ended_by_itself(process, progress):
    """Waits for `process`; kills it once `progress()` has not changed for STALL seconds. False when it was killed."""
    last, since = None, time.monotonic()
    while True:
        try:
            process.wait(timeout=1)
            return True
        except subprocess.TimeoutExpired:
            pass
        now = progress()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > STALL:
            process.kill()
            process.wait()
            return False


def run_child(modules, skip, workdir, patience):
    """One child run from callable number `skip`: (Walk, number of the callable that ended it or None)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYSPARK_PYTHON"] = sys.executable
    status = Path(workdir) / f"status-{os.getpid()}-{id(modules)}-{skip}"
    command = [sys.executable, "-c", CHILD, json.dumps(modules), str(skip), str(Path(__file__).parent), str(status),
               str(ALARM), str(patience), str(GRACE)]
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        process = subprocess.Popen(command, stdout=stdout, stderr=stderr, env=env, cwd=workdir)
        # Progress: a line written, or a call begun (the status file names each).
        ended = ended_by_itself(process, lambda: (os.fstat(stdout.fileno()).st_size,
                                                  status.read_bytes() if status.exists() else b""))
        stdout.seek(0)
        stderr.seek(0)
        lines = stdout.read().decode(errors="backslashreplace").splitlines()
        err = stderr.read().decode(errors="backslashreplace")
    found = Walk(problems=[line[5:] for line in lines if line.startswith("LEAK ")],
                 slow=[json.loads(line[5:]) for line in lines if line.startswith("SLOW ")])
    for label, outcome, seconds in (json.loads(line[6:]) for line in lines if line.startswith("START ")):
        found.outcomes[label], found.seconds[label] = outcome, seconds
    if "DONE" in lines and process.returncode == 0:
        return found, None
    at = [line.split(" ", 2) for line in lines if line.startswith("AT ")]
    last = status.read_text(errors="replace").strip() if status.exists() else ""
    where = last or ("import of " + ", ".join(modules))
    if not ended:
        found.problems.append(f"no progress for {STALL} s, at {where}")
    elif "Timeout (" in err:
        found.problems.append(f"hang: ignored Ctrl-C for {GRACE} s: {where}")
    else:
        found.problems.append(f"exit {process.returncode} at {where}: {err[-1500:]}")
    return found, int(at[-1][1]) if at else None


def run_chunk(modules, workdir, patience=PATIENCE):
    walked, skip = Walk(), 0
    for _ in range(RESTARTS):
        found, ended_at = run_child(modules, skip, workdir, patience)
        walked.add(found)
        if ended_at is None:
            break
        skip = ended_at + 1
    return walked


def walk(modules, workdir):
    """The Walk of every callable of `modules` (the script's run, below; the tests walk one module each)."""
    chunks = [modules[i::CHUNKS] for i in range(CHUNKS)]
    walked = Walk()
    with ThreadPoolExecutor(max_workers=2) as pool:
        for found in pool.map(lambda chunk: run_chunk(chunk, workdir), chunks):
            walked.add(found)
    return walked


# Read when the tests are collected: each module is a case of its own, so that the workers share the walk.
MODULES = compiled_modules()


def owner(label):
    """The module whose callable `label` names: the longest module name that it extends."""
    return max((name for name in MODULES if label.startswith(name + ".")), key=len, default=None)


def test_the_walk_finds_the_compiled_modules_of_every_tree():
    trees = {name.split(".")[0] for name in MODULES}
    assert {"orvanta", "fairloom"} <= trees
    assert "fairloom.fairness.metrics._kernels" in MODULES
    assert len(MODULES) > 20


def test_every_callable_of_the_sample_table_is_in_a_walked_module():
    # The per-module cases below call only the sampled callables of their own module.
    assert [label for label in samples.SAMPLES if owner(label) is None] == []


# The walk of each module, once per worker: the module's two cases share it (an xdist group sends both to the same
# worker), and each case, run alone, walks the module itself.
WALKS = {}


def walk_of(module, tmp_path_factory):
    if module not in WALKS:
        WALKS[module] = run_chunk([module], tmp_path_factory.mktemp("walk"))
    return WALKS[module]


EACH_MODULE = [pytest.param(name, marks=pytest.mark.xdist_group("robustness-" + name), id=name) for name in MODULES]


@pytest.mark.parametrize("module", EACH_MODULE)
def test_no_compiled_callable_aborts_hangs_or_shows_cpp_text(module, tmp_path_factory):
    problems = walk_of(module, tmp_path_factory).problems
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("module", EACH_MODULE)
def test_every_callable_of_the_sample_table_returns_with_its_valid_arguments(module, tmp_path_factory):
    # A sample that the callable refuses lets no hostile value past the checks of the other arguments. (One that was
    # slow is in the outcomes with what it did when called again without an alarm.)
    found = walk_of(module, tmp_path_factory)
    refused = {label: found.outcomes.get(label, "never called") for label in samples.SAMPLES
               if owner(label) == module and found.outcomes.get(label) != "ok"}
    assert not refused, f"slow, then called again: {found.slow}"


# What robustness_fake.import_slowly imports: the import ends once the runner's alarm has gone off within it, or at
# once without an alarm.
SLOW_IMPORT = """
import sys, time
runner = sys.modules["__main__"]
while runner.armed and not runner.deferred:
    time.sleep(0.01)
"""


@pytest.fixture(scope="module")
def fake_walk(tmp_path_factory):
    """The run of robustness_fake.c, a module with a fault in each function but three; its valid calls get the
    hostile calls' alarm, which its slow functions' first calls outlast."""
    folder = tmp_path_factory.mktemp("fake")
    (folder / "robustness_slow_import.py").write_text(SLOW_IMPORT)
    source = Path(__file__).with_name("robustness_fake.c")
    target = folder / ("robustness_fake" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = sysconfig.get_config_var("CC").split()
    subprocess.run(compiler + ["-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"], str(source), "-o",
                               str(target)], check=True, capture_output=True)
    return run_chunk(["robustness_fake"], folder, patience=ALARM)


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
def test_each_fault_of_a_fake_module_is_reported_against_its_call(fake_walk, function, shown):
    reports = [problem for problem in fake_walk.problems if "robustness_fake." + function in problem]
    assert len(reports) == 1 and shown in reports[0], fake_walk.problems


def test_an_error_message_that_names_an_error_type_is_not_reported(fake_walk):
    assert len(fake_walk.problems) == 5 and not [p for p in fake_walk.problems if "robustness_fake.ordinary" in p]


@pytest.mark.parametrize("function, slow", [
    ("slow_at_first", True),  # cut short, then called again
    ("import_slowly", False),  # the alarm waited for the import's end and started again
])
def test_a_valid_call_that_outlasts_its_alarm_is_never_taken_for_refused(fake_walk, function, slow):
    assert ("robustness_fake." + function in fake_walk.slow) == slow, fake_walk.slow
    assert fake_walk.outcomes["robustness_fake." + function] == "ok"
    assert not [p for p in fake_walk.problems if function in p]


@pytest.mark.parametrize("seconds, progress, ends", [
    (600, lambda: "never changes", False),
    (3, time.monotonic, True),  # outlasts STALL, but progresses all along
])
def test_a_child_is_ended_when_it_makes_no_progress_and_only_then(monkeypatch, seconds, progress, ends):
    monkeypatch.setattr(sys.modules[__name__], "STALL", 1)
    process = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({seconds})"])
    try:
        assert ended_by_itself(process, progress) == ends
        assert process.returncode == (0 if ends else -9)
    finally:
        process.kill()
        process.wait()


if __name__ == "__main__":
    # How many callables get past their argument checks with the valid arguments the samples give, and which do not.
    # Also the slowest of those calls, against which the samples' PATIENCE is set.
    with tempfile.TemporaryDirectory() as folder:
        walked = walk(compiled_modules(), folder)
    for name, outcome in sorted(walked.outcomes.items()):
        if outcome != "ok":
            print(name, outcome[:300].replace("\n", " "))
    print("\n".join(walked.problems))
    print("slowest calls with valid arguments:")
    for name in sorted(walked.seconds, key=walked.seconds.get)[-10:]:
        print(f"  {walked.seconds[name]:7.3f} s  {name}")
    print("slow, then called again without an alarm:", walked.slow)
    print(f"{sum(o == 'ok' for o in walked.outcomes.values())} of {len(walked.outcomes)} calls with valid arguments "
          f"return; {len(walked.problems)} problems")
