"""docs/api.md, the API reference, stays in step with the stubs and the module.

The page is generated from the stubs by scripts/api_docs.py, so the committed
page must equal the script's output. Its headings carry the signatures; they are
compared with the built module's own, as the stub test does for the stubs:
every public function, class, method and property appears, with its parameter
names, kinds and defaults, and nothing appears that the module lacks.
"""

import ast
import inspect
import re
import sys

import pytest

import ostrel_core as oc
from test_stubs import REPO, runtime_members, runtime_signature, same_default, stub_params

PAGE = REPO / "docs" / "api.md"
CLASS_HEADING = re.compile(r"^## `class (\w+)(?:\((.*)\))?`$")
PROPERTY_HEADING = re.compile(r"^### `(\w+)\.(\w+): .+` \((read-write|read-only) property\)$")
CALL_HEADING = re.compile(r"^### `([\w.]+)\((.*)\) -> (.+)`( \(overload\))?$")


@pytest.fixture(scope="module")
def generator():
    sys.path.insert(0, str(REPO / "scripts"))
    try:
        import api_docs
    finally:
        sys.path.pop(0)
    return api_docs


def documented(page):
    """The page's headings: classes with their bases, calls with their parsed overloads, properties."""
    classes, calls, properties = {}, {}, {}
    for line in page.splitlines():
        if match := CLASS_HEADING.match(line):
            classes[match[1]] = [b for b in (match[2] or "").split(", ") if b]
        elif match := PROPERTY_HEADING.match(line):
            properties[f"{match[1]}.{match[2]}"] = match[3] == "read-write"
        elif match := CALL_HEADING.match(line):
            name, params, result = match[1], match[2], match[3]
            is_method = "." in name
            source = f"def f({'self, ' if is_method else ''}{params}) -> {result}: ..."
            calls.setdefault(name, []).append(stub_params(ast.parse(source).body[0], is_method))
    return classes, calls, properties


def compare_call(where, runtime_doc, overloads, is_method):
    problems = []
    runtime = runtime_signature(runtime_doc, is_method)[0]
    defaults_given = set()
    for params in overloads:
        if len(params) != len(runtime):
            problems.append(f"{where}: {len(params)} parameters, the module has {len(runtime)}")
            continue
        for (name, kind, _, default), (r_name, r_kind, _, r_default) in zip(params, runtime):
            if r_kind != "positional_only" and name != r_name:
                problems.append(f"{where}: parameter {name!r} is {r_name!r} in the module")
            elif kind != r_kind and not (len(overloads) > 1 and kind == "keyword_only"):
                problems.append(f"{where}: {name} is {kind}, the module has {r_kind}")
            if default is not inspect.Parameter.empty:
                defaults_given.add(r_name)
                if r_default is inspect.Parameter.empty or not same_default(default, r_default):
                    problems.append(f"{where}: {name} defaults to {default!r}, the module to {r_default!r}")
    missing = {n for n, _, _, d in runtime if d is not inspect.Parameter.empty} - defaults_given
    if missing:
        problems.append(f"{where}: the defaults of {sorted(missing)} are not shown")
    return problems


def page_mismatches(page):
    classes, calls, properties = documented(page)
    public = {name: value for name, value in vars(oc).items() if not name.startswith("_")}
    runtime_classes = {name: value for name, value in public.items() if isinstance(value, type)}
    expected_calls, expected_properties = {}, {}
    for name, value in public.items():
        if name not in runtime_classes:
            expected_calls[name] = (value.__doc__, False)
    for class_name, cls in runtime_classes.items():
        methods, props = runtime_members(cls)
        expected_calls.update({f"{class_name}.{m}": (v.__doc__, True) for m, v in methods.items()})
        expected_properties.update({f"{class_name}.{p}": v.fset is not None for p, v in props.items()})

    problems = []
    for kind, shown, expected in [
        ("classes", classes, runtime_classes),
        ("functions and methods", calls, expected_calls),
        ("properties", properties, expected_properties),
    ]:
        if absent := sorted(set(expected) - set(shown)):
            problems.append(f"{kind} missing from the page: {absent}")
        if unknown := sorted(set(shown) - set(expected)):
            problems.append(f"{kind} on the page that the module lacks: {unknown}")
    for name in sorted(set(classes) & set(runtime_classes)):
        bases = [b.__name__ for b in runtime_classes[name].__bases__ if b.__module__ == "ostrel_core" or b is type]
        if classes[name] != bases:
            problems.append(f"{name}: bases {classes[name]} differ from the module's {bases}")
    for name in sorted(set(calls) & set(expected_calls)):
        doc, is_method = expected_calls[name]
        problems += compare_call(name, doc, calls[name], is_method)
    for name in sorted(set(properties) & set(expected_properties)):
        if properties[name] != expected_properties[name]:
            problems.append(f"{name}: shown {'read-write' if properties[name] else 'read-only'}, the module differs")
    return problems


def test_page_and_readme_row_are_generated_from_the_stubs(generator):
    stub = generator.STUB.read_text()
    assert PAGE.read_text() == generator.render(stub), "run python3 scripts/api_docs.py"
    readme = generator.README.read_text()
    assert readme == generator.render_readme(readme, stub), "run python3 scripts/api_docs.py"
    # A new activation in the stub changes the row.
    extra = stub + '\nclass SwishLayer(Layer):\n    """\n    Elementwise x * sigmoid(x).\n    """\n\n    def __init__(self) -> None: ...\n'
    assert "`SwishLayer()`" in generator.render_readme(readme, extra)


def test_page_shows_every_member_of_the_module_with_its_signature():
    page = PAGE.read_text()
    assert page_mismatches(page) == []
    # Each entry carries the reference text, not only the heading.
    assert "(loss_sum, batch_count)" in page and "out_h = (in_h + 2 * pad - kernel_size) // stride + 1" in page


@pytest.mark.parametrize(
    "old, new",
    [
        ("### `Module.summary(input_width: int) -> str`\n", "### `Module.summaries(input_width: int) -> str`\n"),
        ("### `Tape.reset() -> None`\n", ""),  # a method left out
        ("## `class MSELoss(Loss)`", "## `class MSELoss(Regularizer)`"),  # a base
        ("## `class MSELoss(Loss)`", "## `class MeanSquaredLoss(Loss)`"),  # a class
        ("requires_grad: bool = True) -> Tensor`", "requires_grad: bool = False) -> Tensor`"),  # a default
        ("(record_ops: bool = True) -> None`", "(record_ops: bool) -> None`"),  # a default left out
        ("### `set_seed(seed: int) -> None`", "### `set_seed(value: int) -> None`"),  # a parameter name
        ("shuffle: bool = True, drop_last: bool = False, *,", "shuffle: bool = True, *, drop_last: bool = False,"),
        ("`Tape.record_ops: bool` (read-write property)", "`Tape.record_ops: bool` (read-only property)"),
        ("### `Tensor.grad: npt.NDArray[np.float32]` (read-write property)\n", ""),  # a property left out
    ],
)
def test_drifting_page_is_caught(old, new):
    page = PAGE.read_text()
    assert old in page
    assert page_mismatches(page.replace(old, new, 1)) != []


def test_stale_page_is_reported(generator, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(generator, "PAGE", tmp_path / "api.md")
    (tmp_path / "README.md").write_text(generator.README.read_text())
    monkeypatch.setattr(generator, "README", tmp_path / "README.md")
    monkeypatch.setattr("sys.argv", ["api_docs.py", "--check"])
    assert generator.main() == 1  # no page yet
    monkeypatch.setattr("sys.argv", ["api_docs.py"])
    assert generator.main() == 0
    monkeypatch.setattr("sys.argv", ["api_docs.py", "--check"])
    assert generator.main() == 0
    (tmp_path / "api.md").write_text((tmp_path / "api.md").read_text().replace("Tape", "Tap", 1))
    assert generator.main() == 1
    assert "stale" in capsys.readouterr().err
