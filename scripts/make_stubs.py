"""Writes a .pyi stub for every extension module of the package into stubs/, from which the build installs them.

Usage: python scripts/make_stubs.py [TREE [OUT]]   (`make stubs` installs the package, then runs it)
TREE holds the installed modules (by default the folder the installed package is in); the stubs land in OUT (by
default stubs/ beside this folder, rewritten whole) at the modules' relative paths. The stubs come from the modules
as they import (names, signatures and docstrings that the C++ gives them), so the package's run-time dependencies
must be importable; that is why they are written here and shipped rather than written by the build, which in an
isolated environment has only the build requirements.
"""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

TREES = ("orvanta", "fairloom", "quorseti")

# scikit-learn's generated set_*_request methods (estimators with a ClassifierMixin) name NoneType in their
# signatures, which the generator cannot import.
# Run-time internals of the modules that type checkers must not see: the helper objects that the C++ keeps as
# module attributes, and ABCMeta's bookkeeping.
INTERNAL = re.compile(r"orvanta_native|__orvanta_\w+__|__client_error_debug__|_abc_impl\b")
UNRESOLVED = r"_abc\._abc_data|.*\.__client_error_debug__|NoneType"
# A module's private functions (one leading underscore), which other deliverables of the system call, are no part
# of what a user sees: each drops out with its indented body.
PRIVATE_FUNCTION = re.compile(r"^def _(?!_)\w*\(.*?(?=^\S|\Z)", re.M | re.S)


def extension_modules(tree_root: Path) -> list[str]:
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    names = []
    for tree in TREES:
        for path in sorted((tree_root / tree).rglob("*" + suffix)):
            names.append(".".join(path.relative_to(tree_root).with_name(path.name[: -len(suffix)]).parts))
    return names


def installed_tree() -> Path:
    """The folder that the installed package is in (this script's folder, not the source tree, leads sys.path)."""
    spec = importlib.util.find_spec("orvanta")
    if spec is None or spec.origin is None:
        sys.exit("make_stubs: the package is not installed (make install)")
    return Path(spec.origin).parents[1]


def environment(tree_root: Path) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tree_root)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def main(tree_root: Path, out: Path) -> int:
    modules = extension_modules(tree_root)
    if not modules:
        print(f"make_stubs: no extension modules under {tree_root}", file=sys.stderr)
        return 1
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    # From the output folder, so that no source tree shadows the installed modules.
    command = [sys.executable, "-m", "pybind11_stubgen", "--exit-code", "--ignore-unresolved-names", UNRESOLVED,
               "-o", str(out.resolve()), *modules]
    subprocess.run(command, env=environment(tree_root), cwd=out, check=True, stdout=subprocess.DEVNULL)
    for module in modules:
        stub = out.joinpath(*module.split(".")).with_suffix(".pyi")
        if not stub.is_file():
            print(f"make_stubs: no stub was written for {module}", file=sys.stderr)
            return 1
        lines = stub.read_text().splitlines(keepends=True)
        text = PRIVATE_FUNCTION.sub("", "".join(line for line in lines if not INTERNAL.search(line)))
        # A value that holds where the package is installed (a data folder, a package's __path__) keeps its type
        # alone: the stubs are the same wherever they are written.
        text = re.sub(rf"^(\w+: [^=\n]+?) = .*{re.escape(str(tree_root))}.*$", r"\1", text, flags=re.M)
        stub.write_text(text)
    # pybind11-stubgen drops the "/" of positional-only parameters and cannot see the types of module functions:
    # put both in, from the modules themselves.
    command = [sys.executable, __file__, "--from-modules", str(out.resolve()), *modules]
    subprocess.run(command, env=environment(tree_root), cwd=out, check=True)
    print(f"make_stubs: {len(modules)} stubs in {out}")
    return 0


def mark_positional_only(out: Path, modules: list[str]) -> int:
    """Adds "/" after the last positional-only parameter of every module-level function in the stubs."""
    import importlib
    import inspect
    import types

    for name in modules:
        module = importlib.import_module(name)
        stub = out.joinpath(*name.split(".")).with_suffix(".pyi")
        text = stub.read_text()
        for function_name, function in vars(module).items():
            if not isinstance(function, types.BuiltinFunctionType) or function.__module__ != name:
                continue  # imported names appear in the stub as imports
            try:
                parameters = list(inspect.signature(function).parameters.values())
            except (TypeError, ValueError):
                continue
            positional = [p.name for p in parameters if p.kind is p.POSITIONAL_ONLY]
            if not positional:
                continue
            pattern = re.compile(rf"^(def {re.escape(function_name)}\((?:[^()]*?,\s*)?{re.escape(positional[-1])}"
                                 rf"(?:\s*=\s*[^,()]*)?)(?=\s*[,)])", re.M)
            text, found = pattern.subn(r"\1, /", text, count=1)
            if not found:
                print(f"make_stubs: no stub line for {name}.{function_name}", file=sys.stderr)
                return 1
        stub.write_text(text)
    return 0


class _Text(str):
    """An annotation or default that a signature shows as written, without quotes."""

    def __repr__(self) -> str:
        return str(self)


DOTTED = re.compile(r"\b([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+)")


def type_module_functions(out: Path, modules: list[str]) -> int:
    """Writes the types that a module keeps for its functions (`__orvanta_annotations__`, {name: {parameter or
    "return": text}}) and for its attributes (`__annotations__`, {name: text}) into their stub lines, and imports the
    modules that the types name."""
    import importlib
    import inspect

    for name in modules:
        module = importlib.import_module(name)
        table = getattr(module, "__orvanta_annotations__", {})
        attributes = vars(module).get("__annotations__", {})
        if not table and not attributes:
            continue
        stub = out.joinpath(*name.split(".")).with_suffix(".pyi")
        text = stub.read_text()
        # (the name, its stub line, that line typed, the type texts)
        rewrites = [(attribute, rf"^{re.escape(attribute)}: [^=\n]+(?= = |$)", f"{attribute}: {written}", [written])
                    for attribute, written in attributes.items()]
        for function_name, types in table.items():
            signature = inspect.signature(getattr(module, function_name))
            parameters = [
                p.replace(annotation=_Text(types[p.name]) if p.name in types else p.empty,
                          default=_Text("...") if p.default is Ellipsis else p.default)
                for p in signature.parameters.values()
            ]
            returns = _Text(types["return"]) if "return" in types else signature.empty
            typed = signature.replace(parameters=parameters, return_annotation=returns)
            rewrites.append((function_name, rf"^def {re.escape(function_name)}\(.*\)(?: -> .*)?:$",
                             f"def {function_name}{typed}:", list(types.values())))
        imports = set()
        for typed_name, line, typed_line, written in rewrites:
            imports.update(dotted.rpartition(".")[0] for text_type in written for dotted in DOTTED.findall(text_type))
            text, found = re.subn(line, lambda _: typed_line, text, count=1, flags=re.M)
            if not found:
                print(f"make_stubs: no stub line for {name}.{typed_name}", file=sys.stderr)
                return 1
        missing = sorted(m for m in imports if not re.search(rf"^import {re.escape(m)}$", text, re.M))
        if missing:
            head, _, rest = text.partition("\n")
            text = head + "\n" + "".join(f"import {m}\n" for m in missing) + rest
        stub.write_text(text)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--from-modules"]:
        out, modules = Path(sys.argv[2]), sys.argv[3:]
        sys.exit(mark_positional_only(out, modules) or type_module_functions(out, modules))
    arguments = sys.argv[1:]
    tree = Path(arguments[0]) if arguments else installed_tree()
    out = Path(arguments[1]) if len(arguments) > 1 else Path(__file__).resolve().parents[1] / "stubs"
    sys.exit(main(tree.resolve(), out))
