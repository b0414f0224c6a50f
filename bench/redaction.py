"""redact_credentials on a megabyte of text built to make a backtracking scan slow, against a megabyte of plain
`key=value&` text, in the same run: a ratio near 1 says the redaction costs the same per character whatever the
text holds (linear time); a scan that went back over the text would show ratios in the thousands. The first call's
extra peak memory stands beside each: near the plain text's, however many secrets a family holds.

Families: the Oracle shape repeated in one word ("=jdbc:oracle:a:/..."), Oracle users without their "/", Oracle
users that share one far "/" (also before an unclosed double-quoted secret), Oracle secrets full of "@", URL user
informations (also one with many "@"), URLs with a port and more before a blank, braced values (also with a "{"
inside and no end), quoted values (also with escaped quotes and libpq's backslashes), keys after "{" and "=", empty
parameter values, one long run of blanks before an "=", list values after brackets opened and closed (also after
brackets that stay open, a stack as deep as the text is long, and after closing brackets that close nothing), list
values after quoted values that hold brackets (also quotes that stay open), after URL secrets that hold brackets
(also one URL whose user information holds every list, the parameters read once for it), blanks around "=" as
escaped tabs, no-break spaces and escaped Unicode spaces (also before keys), a secret every 8 characters, strings
(each read as a text of its own: many short ones, a URL candidate in each, which the text's level tries first, many
candidates in one long string, values quoted alike inside one string, strings four deep, as deep as quotes nest
without escapes, quotes after "=" and strings left open at each line's end), a remembered periodic secret in a
text that repeats it without a whole token (a search again from each next character would read the text once per
character), one string of quotes after "=" ('" repeated), quotes, escaped quotes escaped twice and braces after
secret keys inside one string (each may hold the secret's value open to the string's end), JSON records, braces
left open on every line, keys before candidates and quotes in wide texts, JSON with NaN, reprs with calls and JSON
in JSON (each string read again as a text of its own), and values that start inside the values of keys before them
(keys after "=" and a blank, whose value is the next key; URLs inside braced values that close at the text's end;
braced values after blanks that close at its end), each of which is read on as the rest of the text is.

The plain text is stored as wide as the family's (one character of the family's widest stands first).
Then each family on four times the text against the megabyte, and the values inside values on sixteen: a ratio near
4 (16) says the time grows as the length does.
Then what remembering costs: a text redacted while 1, 100 or 1,000 secrets are remembered, against none, on a log
line and on the plain megabyte, and secrets that JSON writes otherwise (a quote in each: their escaped forms are
searched too) on a JSON text of the log line, which holds a backslash; and remembering a connection text of secret
keys nested in one another's value (each unit's value holds the rest), at 4 and 16 times the units against 1.
Printed: the ratios family / plain, 4x / 1x, 16x / 1x and remembered / none (above 1: slower). Last, the peak memory
of a first call per MB of text, for 16 and 64 MB of "pwd=x " (a marker longer than each secret it hides) under
json.dumps 1, 2, 4 and 8 times (strings inside strings, each level read as a text of its own), against the same text
not nested. bench/benchlib.py measures and reports.
Run from bench/: ../.venv/bin/python redaction.py

With --against FOLDER, only this: every family at 1 and 4 MB, the median CPU time of the thread over 7 calls a side
(the sides taking turns, each in a process of its own), this build against the tracewriter module built in FOLDER (a
CMake build's `modules` folder, say of an older commit built apart: `cmake -S <its worktree> -B <its build> -G Ninja
...; cmake --build <its build> --target orvanta_common_utils_tracewriter`), and whether the two outputs are the same.
--ours FOLDER takes ours from such a folder too instead of the installed package. With --instructions as well, the
instructions of one call on each family's megabyte instead, as valgrind's callgrind counts them: the same in every
run, where a shared machine's load moves the times. Callgrind finds the call by its symbol, which the installed
module lacks (the install strips it), so ours is then this tree's own build (build/cp*/modules, which `make install`
leaves) unless --ours names another; without one the run stops and says so.
"""
import ctypes
import json

import benchlib

SIZE = 1_000_000


def fill(unit, prefix="", suffix="", size=SIZE):
    return prefix + unit * ((size - len(prefix) - len(suffix)) // len(unit)) + suffix


PERIODIC_SECRET = "ab" * 512
# name: (unit, prefix, suffix) of a text that `fill` makes
FAMILIES = {
    "oracle in one word": ("jdbc:oracle:a:/", "=", ""),
    "oracle without /": ("jdbc:oracle:a:", "@", ""),
    "oracle, one far /": ("jdbc:oracle:a:", "@", "u/x"),
    "oracle, unclosed quote": ("jdbc:oracle:a:", "@", 'u/"x'),
    "oracle with @s": ("@a", "jdbc:oracle:a:/", ""),
    "user informations": ("a://b:c@", "", ""),
    "@s in user information": ("u@", "x://", ":p@h"),
    "ports": ("x://h:1;", "", "@"),
    "braced values": ("pwd={a;", "", ""),
    "braces in braced values": ("pwd={a{", "", ""),
    "quoted values": ("pwd='a;", "", ""),
    "escaped quotes": ("pwd=\\'a;", "", ""),
    "libpq backslashes": ("pwd='a\\'", "", ""),
    "keys after { and =": ("{pwd==token=", "", ""),
    "empty values": ("password=", "", ""),
    "blanks before =": (" ", "password", "="),
    "lists after brackets": ("{a=(1,2), pwd=x, ", "", ""),
    "brackets left open": ("([{,pwd=;", "", ""),
    "unmatched closers": ("(]},pwd=;", "", ""),
    "quoted brackets": ("{n='(a', pwd=x, ", "", ""),
    "quotes left open": ("(n='[{,pwd=;", "", ""),
    "url secrets' brackets": ("{u=x://u:(@h, pwd=x, ", "", ""),
    "url secret, one far @": ("(,pwd=;", "x://u:", "@h"),
    "escaped tabs around =": ("pwd\\t=\\t;", "", ""),
    "no-break spaces at =": ("pwd\xa0=\xa0;", "", ""),
    "escaped spaces at =": ("pwd\\u00a0=\\xa0;", "", ""),
    "escaped spaces, keys": (",\\u3000pwd=\\t", "", ""),
    "a secret every 8": ("pwd=abc;", "", ""),
    "strings": ('"a=b", ', "[", "]"),
    "candidates in strings": ("'x://u:p@h' ", "", ""),
    "candidates in one string": ("a://b:c@", '"', ""),
    "values quoted alike": ("a='b' ", "'", "'"),
    "strings four deep": ("x=\"y 'z='w' v' u\" ", '"', '"'),
    "quotes after =": ("='", "", ""),
    "strings left open": ("\"=a'(\n", "", ""),
    "periodic remembered": ("ab", "", ""),
    "quote-dense": ("='\" ", "", ""),
    "quotes after keys": ("pwd=', ", "'", ""),
    "escaped quotes after keys": ("pwd=\\\\'x ", "'", ""),
    "braces after keys": ("pwd={'x ", "'", ""),
    "JSON records": ('{"log_level": "INFO", "message_details": "read scored as monitor", "detail": {"k": ["x=", '
                     '"host=h password=***"]}}\n', "", ""),
    "braces open at each line": ("pwd={\n", "", ""),
    "candidates after keys": ('=pwd=x://u:token=\u3000")\u3000', "", ""),
    "quotes and URLs after keys": ("password=\U0001d518pwd='[/x://u:ab\\\"", "", ""),
    "schemes before @": ('/://"@\u30001', "", ""),
    "libpq quotes, wide": ("password=\\'\xe9/'[", "", ""),
    "JSON with NaN": ('["password=", NaN, "kept", {"a": "pwd=\\\\"}, -Infinity]\n', "", ""),
    "reprs with calls": ("[Decimal('1'), 'pwd=', datetime.date(2020, 1, 2), Config(password='x'), (1+2j)]\n", "",
                         ""),
    "JSON in JSON": ('"{\\"dsn\\": \\"password=x\\", \\"e\\": \\"a=b\\"}"\n', "", ""),
    "keys after blank values": ("pwd= ", "", ""),
    "keys in values of keys": ("password= token=", "", ""),
    "URLs in braced values": ("pwd={x://u:", "", "}@h"),
    "braced values closed at the end": ("pwd={ ", "", "}"),
}
# Values that start inside the values before them: also measured on 16 MB.
OVERLAPPING = ["keys after blank values", "keys in values of keys", "URLs in braced values",
               "braced values closed at the end"]
PLAIN = ("key=value&", "", "")
LINE = ("Read the table scored of the database credit through jdbc:postgresql://db.example:5432/credit as monitor "
        "in 35 ms (12 partitions)")
JSON_LINE = json.dumps({"message": LINE + "\n"})


def remember(count, escaped=False):
    from orvanta.common.utils import tracewriter

    value = '"value"' if escaped else "value"
    tracewriter._remember_secrets({f"token_{k}": f"S3cr3t-{k:06d}-{value}" for k in range(count)})


def case(side, family, size=SIZE):
    """`side` "family" or "plain" at `size`, or "4x", "16x" or "1x": the family at four or sixteen times `size` and
    at `size`."""
    from orvanta.common.utils.tracewriter import redact_credentials

    if family == "periodic remembered":  # both sides remember it, until forget_all
        from orvanta.common.utils import tracewriter

        tracewriter._remember_secrets({"password": PERIODIC_SECRET})
    unit, prefix, suffix = PLAIN if side == "plain" else FAMILIES[family]
    text = fill(unit, prefix, suffix, size * {"4x": 4, "16x": 16}.get(side, 1))
    if side == "plain":  # stored as wide as the family's text: a wider text costs more per character
        widest = max(fill(*FAMILIES[family], size=1000))
        text = (widest if ord(widest) > 127 else "") + text[1:]

    def call():
        return redact_credentials(text)
    return call


# Secret keys nested in one another's value up to one end: remembering such a connection text takes time and memory
# in proportion to its length, not to the length times the keys.
NESTED = {"keys in values of keys": "password=", "quoted keys in values": "token='", "braced keys left open": "pwd={ ",
          "URLs in braced values": "pwd={x://u:"}
NESTED_SIZE = 64_000


def remembering_case(side, unit):
    """Remembers and forgets the secrets of `unit` repeated to NESTED_SIZE characters times the side's factor."""
    from orvanta.common.utils import tracewriter

    text = fill(unit, suffix="S3cr3t-x}@h", size=NESTED_SIZE * {"16x": 16, "4x": 4}.get(side, 1))

    def call():
        remembered = tracewriter._remember_secrets(text)
        tracewriter._forget_secrets(remembered)
        return len(remembered)
    return call


def forget_all():
    from orvanta.common.utils import tracewriter

    while remembered := tracewriter._remembered_secrets():
        tracewriter._forget_secrets(remembered)


def remembered_case(side, count, text):
    """`side` "none" remembers nothing; "remembered" remembers `count` secrets, none of which `text` holds."""
    from orvanta.common.utils.tracewriter import redact_credentials

    if side == "remembered":
        remember(count, escaped=text == "json")
    text = {"line": LINE, "json": JSON_LINE}[text] if text != "plain" else fill(*PLAIN)

    def call():
        return redact_credentials(text)
    return call


NESTED_UNIT = "pwd=x "
NESTED_SIZES = [16 * SIZE, 64 * SIZE]
NESTED_LEVELS = [0, 1, 2, 4, 8]


def give_back_freed():
    """Returns the memory that building a text freed to the system, where the C library can: a call that reused it
    would show less than it holds."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def nested_case(side, levels, size):
    """`size` characters of NESTED_UNIT under json.dumps `levels` times (`side` names the one side)."""
    from orvanta.common.utils.tracewriter import redact_credentials

    text = fill(NESTED_UNIT, size=size)
    for _ in range(levels):
        text = json.dumps(text)
    give_back_freed()

    def call():
        return redact_credentials(text)
    return call


def nested_memory():
    print(f"\n== peak memory of a first call per MB of text: {NESTED_UNIT!r} under json.dumps, against it not nested")
    print(f"{'MB':<6}{'levels':<8}{'peak MB':>9}{'per MB':>8}{'/ not nested':>14}")
    for size in NESTED_SIZES:
        text_mb = size / 2**20
        flat = None
        for levels in NESTED_LEVELS:
            peak = benchlib.first_call(nested_case, "nested", {"levels": levels, "size": size})["peak_mb"]
            flat = peak if flat is None else flat
            print(f"{size // SIZE:<6}{levels:<8}{peak:>9.1f}{peak / text_mb:>8.2f}{peak / flat:>14.2f}", flush=True)


# ---- against another build: the same families, each side in a process of its own -------------------------------

AGAINST_SIZES = [SIZE, 4 * SIZE]
AGAINST_RUNS = 7
_WORKER = "--worker"
_ONE = "--one-call"


def load_build(folder):
    """Makes `orvanta.common.utils.tracewriter` the module built in `folder` (a CMake build's `modules` folder, or a
    package's root), before anything imports it."""
    import glob
    import importlib.util
    import os
    import sys

    [path] = glob.glob(os.path.join(folder, "orvanta", "common", "utils", "tracewriter.*.so"))
    found = importlib.util.spec_from_file_location("orvanta.common.utils.tracewriter", path)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)


def worker(folder):
    """Answers each request line {"family", "size"} with the CPU time of this thread for one call, on the text built
    once for it; the first request for a text is answered with a digest of the call's output instead."""
    import hashlib
    import sys
    import time

    if folder:
        load_build(folder)
    built = None
    for line in sys.stdin:
        request = json.loads(line)
        key = (request["family"], request["size"])
        if built is None or built[0] != key:
            built = None
            forget_all()
            built = (key, case("family", request["family"], size=request["size"]))
            text = built[1]()
            answer = {"digest": hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()}
        else:
            start = time.thread_time()
            built[1]()
            answer = {"cpu": time.thread_time() - start}
        print(json.dumps(answer), flush=True)


def one_call(folder, family, size):
    """One call on the family's text, with the module built in `folder` (the installed one when empty)."""
    if folder:
        load_build(folder)
    case("family", family, size=size)()


def instructions(folder, family):
    """The instructions that one call of redact_credentials runs on the family's megabyte, counted by callgrind."""
    import os
    import subprocess
    import sys
    import tempfile

    with tempfile.TemporaryDirectory(prefix="redaction-") as where:
        out = os.path.join(where, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
                        "--toggle-collect=orvanta_native::redact_credentials(pybind11::handle)", sys.executable,
                        __file__, _ONE, folder, family, str(SIZE)], capture_output=True, check=True)
        with open(out) as counts:
            for line in counts:
                if line.startswith(("summary:", "totals:")) and int(line.split()[1]) > 0:
                    return int(line.split()[1])
    # A module without symbols runs the call all the same, unseen: a count of 0 would print as a ratio.
    raise SystemExit(f"callgrind found no call of redact_credentials for {family!r} in the module of "
                     f"{folder or 'the installed package'}: a stripped module has no symbol to find it by; give a "
                     "CMake build's modules folder")


def build_tree_modules():
    """The modules folder of this tree's own build for the running interpreter (unstripped), or None."""
    import glob
    import os
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    for folder in sorted(glob.glob(os.path.join(root, "build", f"{tag}-*", "modules"))):
        if glob.glob(os.path.join(folder, "orvanta", "common", "utils", "tracewriter.*.so")):
            return folder
    return None


def against_instructions(other, ours=None, families=None):
    """Prints, for each family at 1 MB, the instructions of one call on each side and their ratio. Ours is the
    build tree's module unless `ours` names a folder: the installed one is stripped."""
    ours = ours or build_tree_modules()
    if ours is None:
        raise SystemExit("--instructions needs our module with its symbols, which the installed one lacks (the "
                         "install strips it) and no build/cp*/modules folder of this tree holds: run `make install` "
                         "first, or give --ours a CMake build's modules folder")
    print(f"\n== ours: {ours}")
    print(f"== redact_credentials against {other}: instructions of one call on 1 MB (callgrind)")
    print(f"{'family':<34}{'ours':>14}{'other':>14}{'ours/other':>12}")
    for family in families or FAMILIES:
        counts = {side: instructions(folder, family) for side, folder in [("ours", ours), ("other", other)]}
        print(f"{family:<34}{counts['ours']:>14,}{counts['other']:>14,}{counts['ours'] / counts['other']:>12.2f}",
              flush=True)


def against(other, ours=None, families=None):
    """Prints, for each family at 1 and 4 MB, the median CPU time of the thread over AGAINST_RUNS calls a side, the
    sides taking turns (in alternating order) in processes of their own: this build (the installed one, or the one in
    `ours`) against the one in `other`, and whether their outputs are the same."""
    import statistics
    import subprocess
    import sys

    sides = {"ours": ours or "", "other": other}
    workers = {side: subprocess.Popen([sys.executable, __file__, _WORKER, folder], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True) for side, folder in sides.items()}

    def ask(side, family, size):
        workers[side].stdin.write(json.dumps({"family": family, "size": size}) + "\n")
        workers[side].stdin.flush()
        return json.loads(workers[side].stdout.readline())

    print(f"\n== redact_credentials against {other}: median CPU time of the thread over {AGAINST_RUNS} calls a side, "
          "taking turns")
    print(f"{'family':<34}{'MB':>4}{'ours':>11}{'other':>11}{'ours/other':>12}  output")
    for family in families or FAMILIES:
        for size in AGAINST_SIZES:
            digests = {side: ask(side, family, size)["digest"] for side in sides}
            cpu = {side: [] for side in sides}
            for run in range(AGAINST_RUNS):
                for side in (list(sides) if run % 2 == 0 else list(sides)[::-1]):
                    cpu[side].append(ask(side, family, size)["cpu"])
            median = {side: statistics.median(cpu[side]) for side in sides}
            same = "same" if digests["ours"] == digests["other"] else "differs"
            print(f"{family:<34}{size // SIZE:>4}{benchlib.seconds_text(median['ours']):>11}"
                  f"{benchlib.seconds_text(median['other']):>11}{median['ours'] / median['other']:>12.2f}  {same}",
                  flush=True)
    for process in workers.values():
        process.stdin.close()
        process.wait()


def main():
    import argparse

    parser = argparse.ArgumentParser(description="Redaction's time and memory on hostile texts.")
    parser.add_argument("--against", metavar="FOLDER",
                        help="only compare with the tracewriter module built in FOLDER (a CMake build's modules folder)")
    parser.add_argument("--ours", metavar="FOLDER", help="with --against: ours built in FOLDER, not the installed one")
    parser.add_argument("--family", action="append", choices=list(FAMILIES), help="with --against: only these")
    parser.add_argument("--instructions", action="store_true",
                        help="with --against: count the instructions of one call under valgrind instead of timing")
    arguments = parser.parse_args()
    if arguments.against:
        compare = against_instructions if arguments.instructions else against
        return compare(arguments.against, arguments.ours, arguments.family)
    benchlib.header(f"redact_credentials on {SIZE // 1_000_000} MB: hostile family against plain key=value& text",
                    case_width=24, memory=True, ratio="family/plain")
    for family in FAMILIES:
        benchlib.measure(family, case, ["family", "plain"], {"family": family}, check=None)
        forget_all()
    benchlib.header("each family on 4 MB against 1 MB: near 4 where the time grows as the length does",
                    case_width=24, ratio="4x/1x")
    for family in FAMILIES:
        benchlib.measure(family, case, ["4x", "1x"], {"family": family}, check=None)
        forget_all()
    benchlib.header("values inside values on 16 MB against 1 MB: near 16 where the time grows as the length does",
                    case_width=24, ratio="16x/1x")
    for family in OVERLAPPING:
        benchlib.measure(family, case, ["16x", "1x"], {"family": family}, check=None)
    for factor in ["4x", "16x"]:
        benchlib.header(f"remembering nested secret keys: {factor} the units against 1x, near {factor[:-1]} where the "
                        "time grows as the length does", case_width=24, ratio=f"{factor}/1x")
        for name, unit in NESTED.items():
            benchlib.measure(name, remembering_case, [factor, "1x"], {"unit": unit}, check=None)
    benchlib.header("redact_credentials while secrets are remembered, against none", case_width=24,
                    ratio="remembered/none")
    for text, where in [("line", "on the log line"), ("plain", "on the megabyte"), ("json", "quoted, JSON line")]:
        for count in [1, 100, 1000]:
            # Each side runs in a process of its own: the secrets are remembered for the whole process.
            benchlib.measure(f"{count} {where}", remembered_case,
                             ["remembered", "none"], {"count": count, "text": text}, separate=True,
                             check=lambda ours, peer: ours == peer)
    nested_memory()


if __name__ == "__main__":
    import sys

    if len(sys.argv) == 3 and sys.argv[1] == _WORKER:
        worker(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == _ONE:
        one_call(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        benchlib.run(main)
