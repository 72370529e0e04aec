"""The type stubs describe the built module exactly, and type checkers use them.

The stub (ostrel_core-stubs/__init__.pyi) is parsed with `ast` and compared
with the module's own signatures, which the binding layer writes as the first
line of every docstring: class names and bases, members, parameter names,
kinds, types and defaults, return types, properties and docstrings. A stub
that drifts from the module fails here.

The stub is the one written source of every Python-facing text. A stub
docstring opens with the module's docstring, word for word, and may go on with
the reference that editors show (parameters, shapes, return value, errors)
after a blank line. The module's text carries one line feed before and after
it, except where NO_LINE_FEEDS says otherwise; members listed in STUB_ONLY
carry no text in the module (only their signature), and every other member
must carry one.
"""

import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import ostrel_core as oc
from peers import require

REPO = Path(__file__).resolve().parents[2]
STUBS = "ostrel_core-stubs"

# How the binding layer spells a type, and how the stub spells it.
SCALAR_TYPES = {
    "typing.SupportsInt | typing.SupportsIndex": "int",
    "typing.SupportsFloat | typing.SupportsIndex": "float",
    "typing.SupportsInt | typing.SupportsIndex | None": "int | None",
    "typing.SupportsFloat | typing.SupportsIndex | None": "float | None",
}
ARRAY_IN, ARRAY_OUT = "npt.ArrayLike", "npt.NDArray[np.float32]"
# Where the module's signature says only `object`, the stub is more precise.
REFINED = {
    ("forward", "return"): "Tensor",
    ("__call__", "return"): "Tensor",
    ("register_module", "layer"): "_LayerT",
    ("register_module", "return"): "_LayerT",
    ("add", "return"): "Tensor",
    ("concat", "return"): "Tensor",
    ("mul", "return"): "Tensor",
    ("reshape", "return"): "Tensor",
    ("alloc_tensor", "return"): "Tensor",
    ("fast_fit", "callback"): "Callable[[int, float, float], object] | None",
    ("state_dict", "return"): "dict[str, npt.NDArray[np.float32]]",
    ("load_state_dict", "state_dict"): "dict[str, npt.ArrayLike]",
    ("__iter__", "return"): "Iterator[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]]",
}
# Where the module's signature says only `dict`, the stub names the keys.
REFINED_DICTS = {"JITGraph.history": "_FitHistory"}
# Members whose text is in the stub only; __call__, always the same as forward,
# is one everywhere.
STUB_ONLY = {
    "AvgPool2dLayer.forward",
    "BCEWithLogitsLoss.__init__",
    "BatchNorm1dLayer.forward",
    "Conv2dLayer.forward",
    "CosineAnnealingLR.__init__",
    "CosineAnnealingLR.step",
    "DropoutLayer.forward",
    "JITGraph.__init__",
    "MSELoss.__init__",
    "MaxPool2dLayer.forward",
    "Module.__init__",
    "Op.__init__",
    "ReLULayer.__init__",
    "SigmoidLayer.__init__",
    "SoftmaxCrossEntropyLoss.__init__",
    "StepLR.__init__",
    "StepLR.step",
    "TanhLayer.__init__",
    "Tape.record_ops",
    "Tensor.data",
    "Tensor.grad",
    "Tensor.requires_grad",
    "Tensor.__repr__",
}
# Module texts written without the surrounding line feeds.
NO_LINE_FEEDS = {"DenseLayer.get_weights", "DenseLayer.get_bias"}
# The pickle protocol's hooks, which pickle and copy call and nobody else: every
# class that has them pickles, and type checkers know them from `object`.
PICKLE_HOOKS = {"__getstate__", "__setstate__"}
ENGINE_CLASSES = {name for name, value in vars(oc).items() if isinstance(value, type)}


def stub_package():
    """The stub shipped with the module under test: installed beside it, or the source tree's."""
    installed = Path(oc.__file__).parent / STUBS
    return installed if installed.is_dir() else REPO / "stubs" / STUBS


# ---- the module's side: signatures from the docstrings' first lines ----------


def split_top_level(text):
    parts, depth, quoted, start = [], 0, False, 0
    for i, ch in enumerate(text):
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "[(":
            depth += 1
        elif not quoted and ch in "])":
            depth -= 1
        elif not quoted and depth == 0 and ch == ",":
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_signature(doc, is_method=True):
    """[(name, kind, annotation, default)], return annotation, docstring body."""
    first, _, body = doc.partition("\n")
    match = re.fullmatch(r"\w*\((.*)\) -> (.+)", first)
    assert match, f"no signature in {first!r}"
    params, kind = [], "positional_or_keyword"
    for part in split_top_level(match.group(1)):
        if part in ("*", "/"):
            kind = "keyword_only" if part == "*" else kind
            continue
        if part.startswith("*") and not part.startswith("**"):  # *args: the binding names it no further
            params.append(("*", "var_positional", "", inspect.Parameter.empty))
            kind = "keyword_only"
            continue
        name, _, rest = part.partition(": ")
        annotation, has_default, default = rest.partition(" = ")
        this_kind = "positional_only" if re.fullmatch(r"arg\d+", name) else kind
        value = ast.literal_eval(default) if has_default else inspect.Parameter.empty
        params.append((name, this_kind, annotation, value))
    if is_method:
        params = params[1:]  # self
    # The binding library separates the text from the signature and closes it
    # with one line feed each.
    return params, match.group(2), body[1:-1] if body else ""


def expected_type(runtime, method, param):
    if runtime == "object" and (method, param) in REFINED:
        return REFINED[method, param]
    if runtime.startswith(("numpy.", "typing.Annotated[numpy.")):
        return ARRAY_OUT if param == "return" else ARRAY_IN
    return SCALAR_TYPES.get(runtime, runtime).replace("ostrel_core.", "")


def runtime_members(cls):
    methods, properties = {}, {}
    for name, value in vars(cls).items():
        if name.startswith("_") and not (name.startswith("__") and name.endswith("__")):
            continue  # the binding library's private hooks
        if name in PICKLE_HOOKS:
            continue
        if isinstance(value, property):
            properties[name] = value
        elif type(value).__name__ == "instancemethod":  # bound from C++
            methods[name] = value
    return methods, properties


# ---- the stub's side ----------------------------------------------------------


def annotation(node):
    return ast.unparse(node) if node is not None else None


def stub_params(function, is_method=True):
    args = function.args
    positional = [(a, "positional_only") for a in args.posonlyargs] + [(a, "positional_or_keyword") for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [
        (arg.arg, kind, annotation(arg.annotation), default)
        for (arg, kind), default in zip(positional, defaults)
    ]
    if args.vararg is not None:
        params.append(("*", "var_positional", "", inspect.Parameter.empty))
    params += [
        (arg.arg, "keyword_only", annotation(arg.annotation), inspect.Parameter.empty if d is None else d)
        for arg, d in zip(args.kwonlyargs, args.kw_defaults)
    ]
    params = [(n, k, a, d if d is inspect.Parameter.empty else ast.literal_eval(d)) for n, k, a, d in params]
    return params[1:] if is_method else params


def stub_members(class_def):
    methods, properties = {}, {}
    for node in class_def.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = [ast.unparse(d) for d in node.decorator_list]
        if "property" in decorators:
            properties.setdefault(node.name, {})["get"] = node
        elif f"{node.name}.setter" in decorators:
            properties.setdefault(node.name, {})["set"] = node
        else:
            methods.setdefault(node.name, []).append(node)
    return methods, properties


# ---- comparison -------------------------------------------------------------


def text_problem(where, stub_doc, module_text):
    """What is wrong with the module's text of `where` against the stub's docstring, or None."""
    module_text = module_text or ""
    if where in STUB_ONLY or where.endswith(".__call__"):
        return None if not module_text else f"{where}: the module has a text the stub does not expect"
    if not module_text:
        return f"{where}: the module lost its text"
    text = module_text if where in NO_LINE_FEEDS else module_text.removeprefix("\n").removesuffix("\n")
    if module_text != (text if where in NO_LINE_FEEDS else f"\n{text}\n"):
        return f"{where}: the module's text is not framed by one line feed on each side"
    stub_doc = stub_doc or ""
    if stub_doc != text and not stub_doc.startswith(text + "\n\n"):
        return f"{where}: docstring does not open with the module's"
    return None


def same_default(stub, runtime):
    if isinstance(runtime, float):
        # The module's defaults are single-precision values shown as doubles.
        return isinstance(stub, (int, float)) and np.float32(stub) == np.float32(runtime)
    return type(stub) is type(runtime) and stub == runtime


def same_type(stub, expected):
    return stub == expected or (expected in ENGINE_CLASSES and stub == f"{expected} | None")


def compare_function(where, runtime_doc, overloads, is_method=True):
    problems = []
    runtime, runtime_return, runtime_body = runtime_signature(runtime_doc, is_method)
    method = where.rsplit(".", 1)[-1]
    defaults_given = set()
    for stub in overloads:
        params = stub_params(stub, is_method)
        if len(params) != len(runtime):
            problems.append(f"{where}: stub has {len(params)} parameters, module has {len(runtime)}")
            continue
        for (s_name, s_kind, s_type, s_default), (r_name, r_kind, r_type, r_default) in zip(params, runtime):
            if r_kind == "positional_only":
                if s_kind != "positional_only":
                    problems.append(f"{where}: {s_name} must be positional-only")
            elif s_name != r_name:
                problems.append(f"{where}: parameter {s_name!r} is {r_name!r} in the module")
            elif s_kind != r_kind and not (len(overloads) > 1 and s_kind == "keyword_only"):
                problems.append(f"{where}: {s_name} is {s_kind}, module has {r_kind}")
            if not same_type(s_type, expected_type(r_type, method, r_name)):
                problems.append(f"{where}: {s_name}: {s_type} stands for module type {r_type}")
            if s_default is not inspect.Parameter.empty:
                defaults_given.add(r_name)
                if r_default is inspect.Parameter.empty or not same_default(s_default, r_default):
                    problems.append(f"{where}: {s_name} defaults to {s_default!r}, module to {r_default!r}")
            elif len(overloads) == 1 and r_default is not inspect.Parameter.empty:
                problems.append(f"{where}: {s_name} lacks the default {r_default!r}")
        s_return = annotation(stub.returns)
        if s_return != expected_type(runtime_return, method, "return"):
            problems.append(f"{where}: returns {s_return}, module returns {runtime_return}")
        problem = text_problem(where, ast.get_docstring(stub), runtime_body)
        if problem:
            problems.append(problem)
    missing = {n for n, _, _, d in runtime if d is not inspect.Parameter.empty} - defaults_given
    if missing:
        problems.append(f"{where}: no overload gives the defaults of {sorted(missing)}")
    return problems


def compare_property(where, runtime, stub):
    problems = []
    if "get" not in stub:
        return [f"{where}: the stub has no getter"]
    if ("set" in stub) != (runtime.fset is not None):
        problems.append(f"{where}: the stub's setter does not match the module's")
    problem = text_problem(where, ast.get_docstring(stub["get"]), runtime.__doc__)
    if problem:
        problems.append(problem)
    get_type = runtime_signature(runtime.fget.__doc__, is_method=False)[1]
    expected = REFINED_DICTS[where] if get_type == "dict" and where in REFINED_DICTS else get_type
    if annotation(stub["get"].returns) != expected_type(expected, where, "return"):
        problems.append(f"{where}: getter type differs from {get_type}")
    if "set" in stub and runtime.fset is not None:
        set_type = runtime_signature(runtime.fset.__doc__, is_method=False)[0][1][2]
        stub_type = annotation(stub["set"].args.posonlyargs[-1].annotation)
        if stub_type != expected_type(set_type, where, "value"):
            problems.append(f"{where}: setter type {stub_type} differs from {set_type}")
    return problems


def compare_class(name, cls, class_def):
    problems = []
    # The binding library's own base class is left out; `type`, the base of the metaclass, is not.
    runtime_bases = [b.__name__ for b in cls.__bases__ if b.__module__ == "ostrel_core" or b is type]
    if [ast.unparse(b) for b in class_def.bases] != runtime_bases:
        problems.append(f"{name}: bases differ from {runtime_bases}")
    problem = text_problem(name, ast.get_docstring(class_def), cls.__doc__)
    if problem:
        problems.append(problem)
    methods, properties = runtime_members(cls)
    s_methods, s_properties = stub_members(class_def)
    # A class without a bound __init__ cannot be created from Python; its stub has none either.
    if sorted(s_methods) != sorted(methods) or sorted(s_properties) != sorted(properties):
        problems.append(
            f"{name}: members {sorted(s_methods) + sorted(s_properties)} "
            f"differ from the module's {sorted(methods) + sorted(properties)}"
        )
    for member in sorted(set(methods) & set(s_methods)):
        problems += compare_function(f"{name}.{member}", methods[member].__doc__, s_methods[member])
    for member in sorted(set(properties) & set(s_properties)):
        problems += compare_property(f"{name}.{member}", properties[member], s_properties[member])
    return problems


def stub_mismatches(source):
    tree = ast.parse(source)
    # Private classes (typing helpers such as a TypedDict) exist in the stub only.
    classes = {
        node.name: node for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")
    }
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    runtime = {name: value for name, value in vars(oc).items() if not name.startswith("_")}
    runtime_classes = {name: value for name, value in runtime.items() if isinstance(value, type)}
    runtime_functions = {name: value for name, value in runtime.items() if name not in runtime_classes}

    problems = []
    stub_names = sorted(classes) + sorted(functions)
    module_names = sorted(runtime_classes) + sorted(runtime_functions)
    if stub_names != module_names:
        problems.append(f"names {stub_names} differ from {module_names}")
    if ast.get_docstring(tree) != oc.__doc__ and not (ast.get_docstring(tree) or "").startswith(oc.__doc__ + "\n\n"):
        problems.append("module docstring differs")
    for name in sorted(set(functions) & set(runtime_functions)):
        problems += compare_function(name, runtime_functions[name].__doc__, [functions[name]], is_method=False)
    for name in sorted(set(classes) & set(runtime_classes)):
        problems += compare_class(name, runtime_classes[name], classes[name])
    return problems


@pytest.fixture(scope="module")
def stub_source():
    return (stub_package() / "__init__.pyi").read_text()


def test_stub_package_is_complete():
    package = stub_package()
    assert sorted(p.name for p in package.iterdir() if p.name != "__pycache__") == ["__init__.pyi", "py.typed"]


def test_stub_matches_the_module(stub_source):
    assert stub_mismatches(stub_source) == []


@pytest.mark.parametrize(
    "old, new",
    [
        ("learning_rate: float = 0.001", "learning_rate: float = 0.01"),  # a default
        ("momentum: float = 0.1", "momentum: float = 0.2"),
        ("X: npt.ArrayLike,\n        y", "features: npt.ArrayLike,\n        y"),  # a parameter name
        ("batch_size: int,", "batch_size: float,"),  # a parameter type
        ("-> tuple[float, int]:", "-> float:"),  # a return type
        ("input_dim: int | None, output_dim: int, *,", "input_dim: int | None, output_dim: int, /, *,"),  # a kind
        ("filepath: str | os.PathLike[str])", "filepath: str)"),  # a path type
        ("def get_bias(self)", "def get_bias_row(self)"),  # a method
        ("class MSELoss(Loss):", "class MSELoss(Regularizer):"),  # a base
        ("regularizer: Regularizer | None = None,", "regularizer: Regularizer | None,"),
        ("        verbose: bool = True,\n", ""),  # a parameter, in one overload
        ("    @record_ops.setter\n    def record_ops(self, value: bool, /) -> None: ...\n", ""),  # a property setter
        ('"""Access the current weight matrix.\n', '"""Access the weights.\n'),  # a docstring
        # the module's text cut, or run on into the reference without a blank line:
        ('"""Access the current weight matrix.\n', '"""Access the current weight\n'),
        ('"""Access the current weight matrix.\n\n', '"""Access the current weight matrix.\n'),
        # a class's, a property's and the module's own text:
        ("    Mean-squared-error objective for regression.", "    Mean-squared-error objective."),
        ("Step size of the next update;", "Step of the next update;"),
        ("the core engine of the ostrel package", "the engine of the ostrel package"),
        # Loss cannot be created from Python:
        ("    def forward(self, predictions", "    def __init__(self) -> None: ...\n    def forward(self, predictions"),
    ],
)
def test_drifting_stub_is_caught(stub_source, old, new):
    assert old in stub_source
    assert stub_mismatches(stub_source.replace(old, new, 1)) != []


MSE = "Mean-squared-error objective for regression."
WEIGHTS = "Access the current weight matrix."


@pytest.mark.parametrize(
    "where, stub_doc, module_text, caught",
    [
        ("MSELoss", MSE + "\n\nNotes:\n  more.", f"\n{MSE}\n", False),
        ("MSELoss", MSE, "", True),  # the module lost its text
        ("MSELoss", MSE, MSE, True),  # or its line feeds
        ("MSELoss", MSE, f"\n{MSE}\n\n", True),  # or gained one
        ("DenseLayer.get_weights", WEIGHTS, WEIGHTS, False),
        ("DenseLayer.get_weights", WEIGHTS, f"\n{WEIGHTS}\n", True),
        ("StepLR.step", "Decay the rate.", "", False),
        ("StepLR.step", "Decay the rate.", "\nDecay the rate.\n", True),  # a text the stub keeps to itself
        ("MSELoss.__call__", "Same as forward.", "\nSame as forward.\n", True),
    ],
)
def test_drifting_module_text_is_caught(where, stub_doc, module_text, caught):
    assert (text_problem(where, stub_doc, module_text) is not None) == caught


MISUSES = """
    import ostrel_core as oc

    layer = oc.DenseLayer(input_dim=4, output=2)
    graph = oc.JITGraph(oc.Module(), oc.SGD(), oc.MSELoss())
    graph.fast_fit(oc.DataLoader([[1.0]], [[1.0]], 1))
    weights: list[float] = oc.Module().named_parameters()
    oc.Tensor().requires_grad = "yes"
"""
EXPECTED_ERRORS = [
    ("4", 'Unexpected keyword argument "output"'),
    ("6", 'No overload variant of "fast_fit" of "JITGraph" matches argument type "DataLoader"'),  # epochs missing
    ("7", "Incompatible types in assignment"),
    ("8", 'Incompatible types in assignment (expression has type "str", variable has type "bool")'),
]


def test_mypy_strict_accepts_the_examples_and_rejects_misuse(tmp_path, stub_source):
    require("mypy", "the stubs are checked with mypy --strict")
    package = stub_package()
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if package.parent != Path(oc.__file__).parent:
        # Not installed: hand mypy the stub as a module of its own.
        (tmp_path / "stubpath").mkdir()
        (tmp_path / "stubpath" / "ostrel_core.pyi").write_text(stub_source)
        env["MYPYPATH"] = str(tmp_path / "stubpath")
    config = tmp_path / "mypy.ini"
    config.write_text(
        "[mypy]\nstrict = True\n"
        "[mypy-sklearn.*]\nignore_missing_imports = True\n"
        "[mypy-matplotlib.*]\nignore_missing_imports = True\n"
    )
    misuse = tmp_path / "misuse.py"
    misuse.write_text(textwrap.dedent(MISUSES))
    examples = sorted(str(p) for p in (REPO / "examples").glob("*.py"))
    assert len(examples) >= 5
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache"),
         "--no-color-output", "--hide-error-context", *examples, str(misuse)],
        capture_output=True, text=True, timeout=600, cwd=tmp_path, env=env,
    )
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert [line for line in errors if not line.startswith("misuse.py:")] == [], result.stdout
    for line_number, message in EXPECTED_ERRORS:
        assert any(f"misuse.py:{line_number}: error: {message}" in line for line in errors), result.stdout
