"""Writes docs/api.md, the API reference, from the type stubs.

The stub (stubs/ostrel_core-stubs/__init__.pyi) holds every public signature and
its reference docstring; this page lays them out for reading: the module
functions, then one section per class with one entry per method and property,
in the stub's order. It also writes the README class table's row of the
element-wise activations (every stub class whose docstring opens with
"Elementwise"), so that adding one changes no hand-written README line. Edit the
stub, then run

    python3 scripts/api_docs.py          # rewrite docs/api.md and that README row
    python3 scripts/api_docs.py --check  # exit 1 when either is stale

Headings carry the signatures (`### \\`Class.method(args) -> result\\``), which
tests/python/test_api_docs.py compares with the built module.
"""

import argparse
import ast
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STUB = REPO / "stubs" / "ostrel_core-stubs" / "__init__.pyi"
PAGE = REPO / "docs" / "api.md"
README = REPO / "README.md"
ACTIVATIONS_ROW = "| elementwise activations (the `approximate` of `GELULayer` may also be `'tanh'`). |"

HEADER = """\
# ostrel_core API reference

Generated from the type stubs (`stubs/ostrel_core-stubs/__init__.pyi`) by
`python3 scripts/api_docs.py`; edit the stubs, not this page. Editors show the
same text. Shapes are (rows, columns), one sample per row; array arguments
accept any NumPy array-like and are converted to float32; array results are
`numpy.ndarray` of float32.
"""


def parameters(function):
    """The parameter list of a stub function without `self`, spelled as in the stub."""
    args = function.args

    def spell(arg, default=None):
        text = arg.arg + (f": {ast.unparse(arg.annotation)}" if arg.annotation else "")
        return text + (f" = {ast.unparse(default)}" if default is not None else "")

    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = [spell(arg, default) for arg, default in zip(positional, defaults)]
    if args.posonlyargs:
        parts.insert(len(args.posonlyargs), "/")
    if args.vararg is not None:
        parts.append("*" + spell(args.vararg))
    if args.kwonlyargs:
        if args.vararg is None:
            parts.append("*")
        parts += [spell(arg, default) for arg, default in zip(args.kwonlyargs, args.kw_defaults)]
    if parts and parts[0] == "self":
        parts = parts[1:]
        if parts and parts[0] == "/":
            parts = parts[1:]  # only self was positional-only
    return ", ".join(parts)


def signature(name, function):
    return f"{name}({parameters(function)}) -> {ast.unparse(function.returns)}"


def docstring(node):
    doc = ast.get_docstring(node)
    return f"```text\n{doc}\n```\n" if doc else ""


def property_kind(names, node):
    return "read-write property" if (node.name, "setter") in names else "read-only property"


def class_title(node):
    bases = ", ".join(ast.unparse(b) for b in node.bases)
    return f"class {node.name}{f'({bases})' if bases else ''}"


def anchor(title):
    """The link target a Markdown renderer gives a heading: lower case, punctuation dropped."""
    kept = "".join(ch for ch in title.lower() if ch.isalnum() or ch in " -_")
    return kept.replace(" ", "-")


def class_section(node):
    lines = [f"## `{class_title(node)}`\n", docstring(node)]
    setters = {
        (ast.unparse(d.value), d.attr)
        for member in node.body
        if isinstance(member, ast.FunctionDef)
        for d in member.decorator_list
        if isinstance(d, ast.Attribute)
    }
    for member in node.body:
        if not isinstance(member, ast.FunctionDef):
            continue
        decorators = [ast.unparse(d) for d in member.decorator_list]
        if f"{member.name}.setter" in decorators:
            continue
        if "property" in decorators:
            kind = property_kind(setters, member)
            heading = f"### `{node.name}.{member.name}: {ast.unparse(member.returns)}` ({kind})"
        else:
            heading = f"### `{signature(f'{node.name}.{member.name}', member)}`"
            if "overload" in decorators:
                heading += " (overload)"
        lines += [heading + "\n", docstring(member)]
    return lines


def render(stub_source):
    tree = ast.parse(stub_source)
    lines = [HEADER, docstring(tree)]
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    classes = [n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")]
    contents = ["- [Module functions](#module-functions)"]
    contents += [f"- [`{c.name}`](#{anchor(class_title(c))})" for c in classes]
    lines += ["## Contents", "\n".join(contents), "## Module functions"]
    for function in functions:
        lines += [f"### `{signature(function.name, function)}`\n", docstring(function)]
    for node in classes:
        lines += class_section(node)
    return "\n\n".join(block.strip("\n") for block in lines if block) + "\n"


def activations_row(stub_source):
    """The README class table's row naming every element-wise activation with its defaults."""
    cells = []
    for node in ast.parse(stub_source).body:
        if isinstance(node, ast.ClassDef) and (ast.get_docstring(node) or "").startswith("Elementwise"):
            init = next(m for m in node.body if isinstance(m, ast.FunctionDef) and m.name == "__init__")
            args = init.args.args[len(init.args.args) - len(init.args.defaults) :]
            shown = ", ".join(f"{a.arg}={ast.unparse(d)}" for a, d in zip(args, init.args.defaults))
            cells.append(f"`{node.name}({shown})`")
    return f"| {', '.join(cells)} {ACTIVATIONS_ROW}"


def render_readme(readme, stub_source):
    """The README with its activations row rewritten from the stub."""
    lines = readme.split("\n")
    rows = [i for i, line in enumerate(lines) if line.endswith(ACTIVATIONS_ROW)]
    if len(rows) != 1:
        raise SystemExit(f"README.md needs exactly one row ending with {ACTIVATIONS_ROW!r}")
    lines[rows[0]] = activations_row(stub_source)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description="Write docs/api.md from the type stubs.")
    parser.add_argument("--check", action="store_true", help="exit 1 when docs/api.md differs from the stubs")
    options = parser.parse_args()
    stub = STUB.read_text()
    outputs = {PAGE: render(stub), README: render_readme(README.read_text(), stub)}
    if options.check:
        stale = [path for path, text in outputs.items() if not path.is_file() or path.read_text() != text]
        for path in stale:
            print(f"{path} is stale: run python3 scripts/api_docs.py", file=sys.stderr)
        return 1 if stale else 0
    for path, text in outputs.items():
        path.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
