#!/usr/bin/env python3
"""Writes the type stubs of the built corelatch extension from the signatures
its functions carry, so that they always match the module. Usage:
make_stubs.py OUTPUT.pyi (with the built package on PYTHONPATH)."""

import inspect
import os
import re
import sys

# The built package, not the source folder beside this script.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
import corelatch._corelatch as ext  # noqa: E402

PREFIX = "corelatch._corelatch."
# C++ argument types pybind11 cannot name, by argument name.
ARG_TYPES = {"data": "bytes", "target": "int | LinkSpec", "callback": "Callable[[Sample], object]",
             "option": "int | str", "module": "Module", "value": "int", "subindex": "int",
             "values": "Iterable[int]", "match": "bytes"}


def signature(doc, name):
    """The first line of a pybind11 docstring, as a stub's def line."""
    first = (doc or "").strip().splitlines()[0] if doc else ""
    match = re.match(r"^\w*\((.*)\)\s*->\s*(.+)$", first)
    if not match:
        return None
    args, result = match.group(1), match.group(2)
    args = args.replace(PREFIX, "")
    result = result.replace(PREFIX, "")
    parts = []
    for arg in split_args(args):
        m = re.match(r"^(\*{0,2}\w+)(?::\s*([^=]+?))?(\s*=\s*.+)?$", arg.strip())
        if not m:
            parts.append(arg.strip())
            continue
        arg_name, arg_type, default = m.group(1), m.group(2), m.group(3) or ""
        if arg_name in ARG_TYPES and arg_type in ("object", "handle", None):
            arg_type = ARG_TYPES[arg_name]
        if arg_name == "*args" or arg_name == "self":
            parts.append(arg_name)
        elif default:
            parts.append(f"{arg_name}: {arg_type} = ...")
        else:
            parts.append(f"{arg_name}: {arg_type}" if arg_type else arg_name)
    return f"def {name}({', '.join(parts)}) -> {fix_type(result)}: ..."


def split_args(args):
    depth, current, out = 0, "", []
    for ch in args:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        out.append(current)
    return out


def fix_type(text):
    return text.replace("iterable", "Iterable[int]").replace("Iterable[int][int]", "Iterable[int]")


def doc_line(doc):
    lines = (doc or "").strip().splitlines()
    body = [line for line in lines[1:] if line.strip()]
    return body[0].strip().replace('"""', "'''") if body else ""


ENTITY_ATTRIBUTES = dict(ext.ENTITY_CLASSES)


def member_lines(cls):
    out = []
    for name, value in sorted(vars(cls).items()):
        if name.startswith("_") and name not in ("__init__", "__enter__", "__exit__", "__getitem__"):
            continue
        if isinstance(value, property):
            sig = signature(value.fget.__doc__, name) if value.fget else None
            result = sig.rsplit("-> ", 1)[1][:-5] if sig else "object"
            if cls is ext.Module and name in ENTITY_ATTRIBUTES:
                result = f"_Entities[{ENTITY_ATTRIBUTES[name]}]"
            out.append("    @property")
            out.append(f"    def {name}(self) -> {result}: ...")
            continue
        is_static = isinstance(value, staticmethod)
        func = value.__func__ if is_static else value
        if not callable(func):
            out.append(f"    {name}: {type(value).__name__}")
            continue
        sig = signature(getattr(func, "__doc__", ""), name)
        if not sig:
            continue
        if name == "__init__":
            sig = sig.replace("-> None", "-> None")
        if is_static:
            out.append("    @staticmethod")
        doc = doc_line(func.__doc__)
        out.append(f"    {sig}" if not doc else f"    {sig[:-4]}\n        \"\"\"{doc}\"\"\"")
    return out


def main(path):
    lines = ['"""Type stubs of the corelatch extension, written from the built module."""',
             "from typing import Callable, Dict, Generic, Iterable, List, Tuple, TypeVar", "",
             "_E = TypeVar('_E', bound='Entity')", ""]
    lines.append("library_version: str")
    lines.append("ENTITY_CLASSES: List[Tuple[str, str]]")
    lines.append("")
    lines.append("class Error(Exception):")
    lines.append("    code: int | None")
    lines.append("    name: str | None")
    for name, value in sorted(vars(ext).items()):
        if isinstance(value, type) and issubclass(value, ext.Error) and value is not ext.Error:
            lines.append(f"class {name}(Error): ...")
    lines.append("class BirdFileError(ValueError): ...")
    lines.append("")
    for name, value in sorted(vars(ext).items()):
        if callable(value) and not isinstance(value, type):
            sig = signature(value.__doc__, name)
            if sig:
                lines.append(sig)
    lines.append("")
    # Base classes before the classes that derive from them.
    classes = [v for v in vars(ext).values() if isinstance(v, type) and not issubclass(v, BaseException)]
    classes.sort(key=lambda c: (len(c.__mro__), c.__name__))
    for cls in classes:
        bases = [b.__name__ for b in cls.__bases__ if b.__module__ == ext.__name__]
        if cls.__name__ == "_Entities":
            bases = ["Generic[_E]"]
        lines.append(f"class {cls.__name__}({', '.join(bases)}):" if bases else f"class {cls.__name__}:")
        body = member_lines(cls)
        if cls.__name__ == "_Entities":
            body = [line.replace("-> object", "-> _E") for line in body]
        lines.extend(body or ["    ..."])
        lines.append("")
    text = "\n".join(lines) + "\n"
    # Written whole or not at all.
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_stubs.py OUTPUT.pyi")
    main(sys.argv[1])
