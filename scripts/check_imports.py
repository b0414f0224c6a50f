"""Checks how the C++ sources reach Python names (part of `make check`).

A module body opens with its import table and functions read the names through the module; an import at call time
stays only where it must, marked by a comment whose line starts with "// Late import: " and gives the reason. Two
findings:

- a line that calls `py::module_::import(` or `optional_attr(` without that comment in the comment block directly
  above its statement (and outside the allow-list below);
- a module file (one holding `ORVANTA_MODULE(`) that reads names through its module (`m.attr("name")`,
  `module.attr("name")`, `nat::bound(module, "name")`) that it does not define itself, but calls no import table
  (`nat::imports(`, `nat::guarded_imports(`, or a family's shared table such as `fp::contract_imports(`).

Usage: python scripts/check_imports.py [ROOT]   (ROOT: the repository, by default the folder above this script)
Exits with 1 and lists the findings when there are any.
"""

import re
import sys
from pathlib import Path

# Folders whose C++ is checked, relative to the root.
TREES = ("orvanta", "fairloom", "quorseti", "standins", "native/interop")
# The import tables themselves: the one place that imports by design.
SKIPPED = {"native/interop/imports.cpp"}
# Files whose late imports are justified as a whole instead of line by line: path -> reason. Keep it short.
ALLOWED = {}

MARK = "// Late import: "
LATE_CALL = re.compile(r"py::module_::import\(|\boptional_attr\(")
# The helper's own declaration and definition (`py::object optional_attr(const char *module_name, ...)`).
DECLARATION = re.compile(r"\boptional_attr\(\s*const\b")
IMPORT_TABLE = re.compile(r"\b\w+::\w*imports\(")
LOOKUP = re.compile(r"\b(?:m|module)\.attr\(\"(\w+)\"\)(?!\s*=[^=])|\bbound\(\s*(?:m|module)\s*,\s*\"(\w+)\"")
SETTING = re.compile(r"\bm\.attr\(\"(\w+)\"\)\s*=(?!=)")
READ_FROM = re.compile(r"\b(\w+)\.attr\(")
LITERAL = re.compile(r"(\.attr\(\s*)?\"(\w+)\"")


def strip_comments(text, keep_strings):
    """`text` without comments (and raw strings, which hold documentation), with every newline in place so that line
    numbers still match. String and character literals keep their insides when `keep_strings` (they name things),
    else become empty."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            opening = text.find("(", i + 2)
            closing = -1 if opening < 0 else text.find(")" + text[i + 2:opening] + '"', opening)
            end = n if closing < 0 else closing + (opening - i - 2) + 2
            out.append('""' + re.sub(r"[^\n]", "", text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1] if keep_strings else c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statement_start(code_lines, index):
    """The first line of the statement that line `index` belongs to: earlier lines are part of it while they hold
    code that does not end a statement or open or close a block."""
    while index > 0:
        above = code_lines[index - 1].strip()
        if not above or above.startswith("#") or above.endswith((";", "{", "}", ":")):
            break
        index -= 1
    return index


def has_mark(raw_lines, index):
    """Whether the block of `//` lines directly above line `index` holds a line that starts with the mark and
    gives a reason."""
    index -= 1
    while index >= 0 and raw_lines[index].lstrip().startswith("//"):
        line = raw_lines[index].strip()
        if line.startswith(MARK) and line[len(MARK):].strip():
            return True
        index -= 1
    return False


def late_imports(relative, raw_lines, code_lines):
    """Findings for the unmarked late imports of one file."""
    if relative in ALLOWED:
        return []
    found = []
    for index, code in enumerate(code_lines):
        if not LATE_CALL.search(code) or DECLARATION.search(code):
            continue
        if not has_mark(raw_lines, statement_start(code_lines, index)):
            found.append(f"{relative}:{index + 1}: late import without a '{MARK.strip()}' comment: "
                         f"{raw_lines[index].strip()}")
    return found


def own_names(code):
    """Names the module defines itself: any literal outside `.attr("...")` (`m.def("name", ...)`,
    `ClassBuilder("name", m)`, ...), and attributes it sets from a value built in C++ rather than taken from another
    module (`m.attr("name") = builder.build()`, not `= py::module_::import(...)` or `= constants.attr(...)`)."""
    names = {match.group(2) for match in LITERAL.finditer(code) if not match.group(1)}
    for match in SETTING.finditer(code):
        value = code[match.end():code.find(";", match.end())]
        taken = LATE_CALL.search(value) or any(owner not in ("m", "module") for owner in READ_FROM.findall(value))
        if not taken:
            names.add(match.group(1))
    return names


def missing_table(relative, code):
    """A finding when a module file reads names through its module that it does not define, without an import
    table; else None."""
    if "ORVANTA_MODULE(" not in code or IMPORT_TABLE.search(code):
        return None
    looked_up = {match.group(1) or match.group(2) for match in LOOKUP.finditer(code)}
    names = sorted(name for name in looked_up - own_names(code) if not (name.startswith("__") and name.endswith("__")))
    if not names:
        return None
    return f"{relative}: reads {', '.join(names)} through the module but has no import table (nat::imports)"


def check(root):
    """Every finding under `root`, in path order."""
    root = Path(root)
    findings = []
    for tree in TREES:
        for path in sorted((root / tree).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            if relative in SKIPPED:
                continue
            text = path.read_text(encoding="utf-8")
            findings += late_imports(relative, text.split("\n"), strip_comments(text, False).split("\n"))
            table = missing_table(relative, strip_comments(text, True))
            if table:
                findings.append(table)
    return findings


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    findings = check(root)
    if findings:
        print("\n".join(findings))
        print(f"{len(findings)} import finding(s): read names through the module's import table, or mark a late "
              f"import that must stay with a comment line starting '{MARK}<reason>' directly above it.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
