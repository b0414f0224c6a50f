"""How every benchmark here measures, compares and reports: one place, so that all of them tell the same truth.

A bench script describes each case as a function `case(side, **params)` that does the set-up for one side (imports
of that side's library, data, models, sessions) and returns the zero-argument call that is timed. `measure` then

- times the first call of each side in a fresh process: the script runs again as a subprocess
  (`--first-call`), builds the case and makes that one call, nothing smaller before it. Imports and set-up are
  outside the time; whatever the call loads, compiles or caches on first use is inside it. The subprocess also
  reports how much the call raised the peak resident memory;
- in this process, calls each side once untimed (its outputs are the ones compared), then times `WARM_RUNS` warm
  calls per side, the sides taking turns (in alternating order) so that a change of load on a shared machine hits
  all of them; warm is reported as the minimum and the median;
- compares every other side's outputs with the first side's by the case's `check`, against a stated tolerance; a
  difference beyond it is printed and makes the script exit with status 1 (see `run`);
- prints one line per side with the ratios ours / peer of the first call, the warm minimum and the warm median,
  each labelled "faster" (below 1) or "slower" (above 1): a loss is reported as a loss.

A call may return `Own(value, outside)`: `outside` seconds (time spent in a host callback or a model, say) are
taken off its time, so that the two sides' own work is compared. Libraries' writes to sys.stderr during the calls
(progress bars, warnings) are dropped, and log records below warnings are off.

Every script ends with `benchlib.run(main)`.
"""
import contextlib
import gc
import importlib
import io
import json
import logging
import math
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

WARM_RUNS = 5
_FIRST_CALL = "--first-call"
_MARKER = "benchlib-first-call:"
_failures = []


class Own:
    """A call's result with the seconds spent outside the measured side's own work (a callback, a model)."""

    def __init__(self, value, outside):
        self.value, self.outside = value, outside


def _unpacked(result, seconds):
    if isinstance(result, Own):
        return result.value, seconds - result.outside
    return result, seconds


@contextlib.contextmanager
def _quiet_stderr():
    """Progress bars and warnings that libraries write to sys.stderr during the calls are dropped."""
    with contextlib.redirect_stderr(io.StringIO()):
        yield


def timed(call):
    """(seconds, value) of one call; an `Own` result has its outside time taken off."""
    start = time.perf_counter()
    result = call()
    value, seconds = _unpacked(result, time.perf_counter() - start)
    return seconds, value


# ---- memory ---------------------------------------------------------------------------------------------------

def _status_kb(field):
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak():
    """Resets the process's peak resident size to the current one (Linux clear_refs); the resident size now, or
    None where that cannot be done."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        return None
    return _status_kb("VmRSS")


# ---- the first call, in a process of its own ------------------------------------------------------------------

def _first_call_child(request):
    """Runs in the subprocess: builds the case, makes its first call and prints the measurement. For a side measured
    apart (`separate`), the warm calls follow and the first call's value is pickled to the file named."""
    for name in request["preload"]:
        importlib.import_module(name)
    case = getattr(sys.modules["__main__"], request["case"])
    call = case(request["side"], **request["params"])
    gc.collect()
    before = _reset_peak()
    with _quiet_stderr():
        seconds, value = timed(call)
        peak = _status_kb("VmHWM")
        warm = [timed(call)[0] for _ in range(request["warm_runs"])]
    extra = (peak - before) / 1024 if before is not None and peak is not None else float("nan")
    if request.get("value_path"):
        with open(request["value_path"], "wb") as stored:
            pickle.dump(value, stored)
    print(_MARKER + json.dumps({"seconds": seconds, "peak_mb": extra, "warm": warm}), flush=True)


def first_call(case, side, params, warm_runs=0, value_path=None, preload=()):
    """The first call of `side` in a fresh process: {"seconds", "peak_mb" (extra peak MB), "warm" (the seconds of
    `warm_runs` calls after it)}; the first call's value is pickled to `value_path` when given. The modules named in
    `preload` are imported before the case is built."""
    script = os.path.abspath(sys.modules["__main__"].__file__)
    request = json.dumps({"case": case.__name__, "side": side, "params": params, "warm_runs": warm_runs,
                          "value_path": value_path, "preload": list(preload)})
    done = subprocess.run([sys.executable, script, _FIRST_CALL, request], capture_output=True, text=True)
    for line in reversed(done.stdout.splitlines()):
        if line.startswith(_MARKER):
            return json.loads(line[len(_MARKER):])
    tail = "\n".join((done.stderr or done.stdout).strip().splitlines()[-15:])
    raise RuntimeError(f"the first call of {case.__name__}({side}) failed in its process:\n{tail}")


# ---- comparing outputs ----------------------------------------------------------------------------------------

def largest_difference(ours, peer):
    """Largest absolute difference between two results of the same shape: numbers, arrays, frames, and lists,
    tuples and dicts of them (dicts must have the same keys). Values that are not numbers must be equal. Infinite
    when the shapes, keys or non-numeric values differ."""
    import numpy as np
    import pandas as pd

    if isinstance(ours, (pd.DataFrame, pd.Series)):
        if not isinstance(peer, type(ours)) or ours.shape != peer.shape:
            return math.inf
        if isinstance(ours, pd.DataFrame) and list(ours.columns) != list(peer.columns):
            return math.inf
        ours, peer = ours.to_numpy(), peer.to_numpy()
    if isinstance(ours, dict):
        if not isinstance(peer, dict) or set(ours) != set(peer):
            return math.inf
        return max((largest_difference(ours[k], peer[k]) for k in ours), default=0.0)
    if isinstance(ours, (list, tuple)) and not _numeric_sequence(ours):
        if not isinstance(peer, (list, tuple)) or len(ours) != len(peer):
            return math.inf
        return max((largest_difference(a, b) for a, b in zip(ours, peer)), default=0.0)
    if ours is None or peer is None or isinstance(ours, str) or isinstance(peer, str):
        return 0.0 if ours == peer else math.inf
    try:
        a, b = np.asarray(ours), np.asarray(peer)
    except (TypeError, ValueError):
        return 0.0 if ours == peer else math.inf
    if a.shape != b.shape:
        return math.inf
    if a.size == 0:
        return 0.0
    if a.dtype.kind not in "biufc" or b.dtype.kind not in "biufc":
        if a.dtype == object or b.dtype == object:
            return max((largest_difference(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist())),
                       default=0.0)
        return 0.0 if np.array_equal(a, b) else math.inf
    a, b = a.astype(float), b.astype(float)
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        return math.inf
    keep = ~np.isnan(a)
    return float(np.max(np.abs(a[keep] - b[keep]), initial=0.0))


def _numeric_sequence(values):
    return all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)


def fail(message):
    """Notes a disagreement: printed at once, and the script exits with status 1 at its end."""
    _failures.append(message)
    print(f"  OUTPUTS DIFFER: {message}", flush=True)


# ---- reporting ------------------------------------------------------------------------------------------------

def seconds_text(seconds):
    if seconds is None or not math.isfinite(seconds):
        return "-"
    if abs(seconds) < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if abs(seconds) < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.3f} s"


def ratio_text(ours, peer):
    """ours / peer, labelled: above 1 is a loss."""
    if not ours or not peer or not math.isfinite(ours) or not math.isfinite(peer):
        return "-"
    ratio = ours / peer
    return f"{ratio:.2f} {'slower' if ratio > 1 else 'faster' if ratio < 1 else 'even'}"


_layout = {"case": 30, "side": 12, "memory": False, "ratio": 16}


def header(title, case_width=30, side_width=12, memory=False, ratio="ours/peer"):
    """Prints a table's title and column names, and sets the layout of the `measure` lines under it. The ratios on
    each peer's line are the first side's time over that peer's (`ratio` names them); `memory` adds the extra peak
    resident memory of the first call."""
    ratio_width = max(16, len(ratio) + 8)
    _layout.update(case=case_width, side=side_width, memory=memory, ratio=ratio_width)
    print(f"\n== {title}")
    mb = f"{'1st MB':>8}" if memory else ""
    print(f"{'case':<{case_width}}{'side':<{side_width}}{'first':>11}{mb}{'warm min':>11}{'warm median':>12}  "
          f"{ratio + ' first':>{ratio_width}}{'warm min':>14}{'warm median':>14}  check")


class Measured:
    """The measurements of one case: per side first (s), first_mb, warm (list of s) and value (the outputs)."""

    def __init__(self, sides):
        self.sides = list(sides)
        self.first, self.first_mb, self.warm, self.value = {}, {}, {}, {}

    def warm_min(self, side):
        return min(self.warm[side])

    def warm_median(self, side):
        return statistics.median(self.warm[side])


def measure(label, case, sides, params=None, check=largest_difference, tolerance=1e-9, warm_runs=WARM_RUNS,
            note=None, separate=False, preload=(), ours=1):
    """Measures `case` for each side and prints its lines under the last `header`. The first `ours` sides are ours
    (several: the same job through different entry points), the others peers.

    check(first_value, other_value) compares every other side's outputs with the first side's: it gives the
    difference (a number, compared with `tolerance`) or whether they agree (a bool); None skips the comparison. `note` is printed after the check (a string, or a function of the
    Measured). `separate`: sides that cannot share a process (Spark sessions of different masters) are measured
    each in a process of its own, first call then warm calls, one side after the other instead of taking turns;
    their values must pickle. `preload`: modules imported in every side's first-call process before the case is
    built: a library that a peer imports as its entry point and ours loads on first use (shap, lime) is then loaded
    on both sides before the timed call, so that the first calls compare the calls' own first-use work."""
    params = dict(params or {})
    result = Measured(sides)
    if separate:
        with tempfile.TemporaryDirectory(prefix="benchlib-") as folder:
            for side in sides:
                path = os.path.join(folder, "value.pickle")
                found = first_call(case, side, params, warm_runs, path, preload)
                result.first[side], result.first_mb[side], result.warm[side] = (
                    found["seconds"], found["peak_mb"], found["warm"])
                with open(path, "rb") as stored:
                    result.value[side] = pickle.load(stored)
    else:
        for side in sides:
            found = first_call(case, side, params, preload=preload)
            result.first[side], result.first_mb[side] = found["seconds"], found["peak_mb"]
        calls = {side: case(side, **params) for side in sides}
        with _quiet_stderr():
            for side in sides:  # the untimed call whose outputs are compared
                result.value[side] = timed(calls[side])[1]
                result.warm[side] = []
            for run in range(warm_runs):
                for side in (sides if run % 2 == 0 else sides[::-1]):
                    result.warm[side].append(timed(calls[side])[0])
        del calls
        gc.collect()

    first, peers = sides[0], sides[ours:]
    for side in sides:
        mb = f"{result.first_mb[side]:>8.1f}" if _layout["memory"] else ""
        line = (f"{label if side == first else '':<{_layout['case']}}{side:<{_layout['side']}}"
                f"{seconds_text(result.first[side]):>11}{mb}"
                f"{seconds_text(result.warm_min(side)):>11}{seconds_text(result.warm_median(side)):>12}")
        # One side of ours: the ratios stand on each peer's line. Several: on each of ours' lines, against the
        # first peer (and on any further peer's line, the first side's against it).
        pair = None
        if ours > 1 and side in sides[:ours] and peers:
            pair = (side, peers[0])
        elif side in peers and not (ours > 1 and side == peers[0]):
            pair = (first, side)
        if pair is not None:
            a, b = pair
            line += (f"  {ratio_text(result.first[a], result.first[b]):>{_layout['ratio']}}"
                     f"{ratio_text(result.warm_min(a), result.warm_min(b)):>14}"
                     f"{ratio_text(result.warm_median(a), result.warm_median(b)):>14}")
        failed = None
        if side != first and check is not None:
            with _quiet_stderr():
                found = check(result.value[first], result.value[side])
            if isinstance(found, bool):
                agree, shown = found, "agree" if found else "DIFFER"
            else:
                agree = found <= tolerance
                shown = f"max |diff| {found:.1e} (tolerance {tolerance:.0e})"
            line = f"{line:<{_layout['case'] + _layout['side'] + 34 + len(mb) + _layout['ratio'] + 30}}  {shown}"
            if not agree:
                failed = f"{label}: {side}'s outputs differ from {first}'s ({shown})"
        print(line, flush=True)
        if failed:
            fail(failed)
    if note is not None:
        print(f"  {note(result) if callable(note) else note}", flush=True)
    return result


def run(main):
    """The entry point of every bench script: the first-call subprocess mode, or `main()` followed by the verdict
    (exit status 1 when any outputs differed). The library's records below warnings are turned off, as a quiet
    production set-up has them."""
    logging.disable(logging.INFO)
    if len(sys.argv) == 3 and sys.argv[1] == _FIRST_CALL:
        _first_call_child(json.loads(sys.argv[2]))
        return
    main()
    if _failures:
        print(f"\n{len(_failures)} comparison(s) failed:", file=sys.stderr)
        for message in _failures:
            print(f"  {message}", file=sys.stderr)
        sys.exit(1)
