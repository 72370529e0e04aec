"""Every public member of ostrel_core called the way a careless or hostile caller would.

Each case is a snippet run in a child interpreter and must end in a clean Python
exception of the expected type (and message, where it matters) or run through its
own assertions. Cases run in batches, one child per area; when a child dies, the
case it was running fails with the child's exit status and error output, and the
rest of the batch goes on in a new child, so a crash fails exactly one case.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Helpers every case can use. Each case runs in a fresh namespace built from them.
PRELUDE = r'''
import gc, os, pathlib, struct, tempfile
import numpy as np
import ostrel_core as oc

TMP = tempfile.mkdtemp(prefix="ostrel_bad_inputs_")  # a fresh folder inside it per case
KEEP = []  # Python models handed to the engine only: their overrides live as long as they do
HUGE = 2**31 - 1

def values(rows, cols, dtype=np.float32):
    return np.linspace(-1, 1, rows * cols).reshape(rows, cols).astype(dtype)

def tensor(rows=2, cols=3, requires_grad=True):
    """A tensor of a tape of its own (the Python tensor keeps the tape alive)."""
    return oc.Tape().push_tensor(values(rows, cols), requires_grad)

from sequential import Seq  # the children find it on PYTHONPATH (run_cases)

class Calls(oc.Module):
    """A model whose forward is fn(self, x); layers become attributes."""
    def __init__(self, fn, **layers):
        super().__init__()
        self.fn = fn
        for name, layer in layers.items():
            setattr(self, name, self.register_module(name, layer))
    def forward(self, x):
        return self.fn(self, x)

def mlp(n_in=3, n_out=2):
    return Seq(oc.DenseLayer(n_in, 4), oc.ReLULayer(), oc.DenseLayer(4, n_out))

def loader(rows=8, features=3, targets=2, batch=4, **kwargs):
    return oc.DataLoader(values(rows, features), values(rows, targets), batch, **kwargs)

def graph(model=None, optimizer=None, loss=None, regularizer=None):
    KEEP.append(model := model or mlp())
    return oc.JITGraph(model, optimizer or oc.SGD(0.1), loss or oc.MSELoss(), regularizer)

def traced(model=None, optimizer=None, loss=None, regularizer=None, data=None):
    g = graph(model, optimizer, loss, regularizer)
    g.trace_batch(data or loader())
    return g

def write(name, data):
    path = os.path.join(TMP, name)
    with open(path, "wb") as f:
        f.write(data)
    return path

def entry(name, rows, cols, floats=None):
    count = rows * cols if floats is None else floats
    return (struct.pack("<Q", len(name)) + name + struct.pack("<qq", rows, cols)
            + struct.pack(f"<{count}f", *([0.5] * count)))

def weights_file(*entries, count=None):
    return struct.pack("<Q", len(entries) if count is None else count) + b"".join(entries)

def same(a, b):
    return np.array_equal(np.asarray(a, np.float32), np.asarray(b, np.float32), equal_nan=True)
'''

# Runs the cases it reads from standard input, announcing each before it starts.
RUNNER = r'''
import json, sys
PRELUDE = sys.stdin.readline()
exec(json.loads(PRELUDE), base := {"__name__": "case"})
import tempfile
ROOT = base["TMP"]
for line in sys.stdin:
    case_id, code = json.loads(line)
    base["TMP"] = tempfile.mkdtemp(dir=ROOT)
    print("@@start " + json.dumps(case_id), flush=True)
    namespace = dict(base)
    try:
        exec(compile(code, case_id, "exec"), namespace)
        outcome = {"raised": None}
    except BaseException as e:
        outcome = {"raised": [c.__name__ for c in type(e).__mro__], "message": str(e)}
    print("@@done " + json.dumps([case_id, outcome]), flush=True)
'''

OK = None
BATCH_TIMEOUT = 300


@dataclass(frozen=True)
class Case:
    id: str
    code: str
    raises: type | None = None
    match: str | None = None

    @property
    def batch(self):
        return self.id.split(".")[0]


def case(case_id, code, raises=OK, match=None):
    return Case(case_id, textwrap.dedent(code).strip(), raises, match)


NOT_CONVERTIBLE = "incompatible (function|constructor) arguments"
NO_TAPE = r"^No active tape context\.$"
PURE_MODULE = re.escape('Tried to call pure virtual function "Module::forward"')
PURE_OP = 'Tried to call pure virtual function "varnik::autograd::Op::{}"'

# Arrays a matrix argument accepts, with the float32 C-ordered values they stand for.
ACCEPTED_ARRAYS = {
    "float64": "values(4, 3, np.float64)",
    "int": "(values(4, 3) * 10).astype(np.int64)",
    "bool": "values(4, 3) > 0",
    "fortran": "np.asfortranarray(values(4, 3))",
    "strided": "np.hstack([values(4, 3), values(4, 3)])[:, ::2]",
    "reversed": "values(4, 3)[::-1]",
    "read_only": "np.frombuffer(values(4, 3).tobytes(), np.float32).reshape(4, 3)",
    "big_endian": "values(4, 3).astype('>f4')",
    "nested_list": "values(4, 3).tolist()",
    "nan_inf": "np.array([[np.nan, np.inf, -np.inf]] * 4, np.float32)",
}
# Objects a matrix argument refuses.
REFUSED_MATRICES = {
    "none": "None",
    "str": "'abc'",
    "dict": "{}",
    "object": "object()",
    "ragged": "[[1.0, 2.0], [3.0]]",
    "str_array": "np.array([['a', 'b']])",
    "object_array": "np.array([[object()]])",
    "scalar": "np.float32(3)",
    "three_d": "np.zeros((2, 2, 2), np.float32)",
    "empty_three_d": "np.zeros((0, 2, 2), np.float32)",
}

CASES = []

# set_seed ------------------------------------------------------------------------
CASES += [
    case(f"set_seed.{name}", f"oc.set_seed({arg})", TypeError, NOT_CONVERTIBLE)
    for name, arg in {
        "none": "None",
        "str": "'1'",
        "float": "1.5",
        "nan": "float('nan')",
        "negative": "-1",
        "too_large": "2**32",
        "huge": "10**100",
    }.items()
]
CASES += [case("set_seed.limits", "oc.set_seed(0); oc.set_seed(2**32 - 1); oc.set_seed(True)")]

# Tensor --------------------------------------------------------------------------
for prop in ("data", "grad"):
    CASES += [
        case(f"Tensor.{prop}_refuses_{name}", f"t = tensor(); t.{prop} = {arg}", TypeError, NOT_CONVERTIBLE)
        for name, arg in REFUSED_MATRICES.items()
    ]
    CASES += [
        case(
            f"Tensor.{prop}_accepts_{name}",
            f"""
            t = tensor(1, 1)
            array = {arg}
            t.{prop} = array
            assert same(t.{prop}, np.asarray(array, np.float32).reshape(4, 3)), t.{prop}
            assert t.{prop}.flags.c_contiguous and t.{prop}.dtype == np.float32
            """,
        )
        for name, arg in ACCEPTED_ARRAYS.items()
    ]
    CASES += [
        case(
            f"Tensor.{prop}_takes_{name}",
            f"""
            t = tensor()
            t.{prop} = {arg}
            assert t.{prop}.shape == {shape}, t.{prop}.shape
            repr(t)
            """,
        )
        for name, arg, shape in (
            ("zero_rows", "np.zeros((0, 3))", (0, 3)),
            ("zero_cols", "np.zeros((3, 0))", (3, 0)),
            ("one_d", "np.arange(5)", (5, 1)),
            ("empty_one_d", "np.zeros(0)", (0, 1)),
            ("huge_but_empty", "np.zeros((2**40, 0), np.float32)", (2**40, 0)),
        )
    ]
CASES += [
    case("Tensor.no_constructor", "oc.Tensor()", TypeError, "No constructor defined"),
    case("Tensor.no_new_attributes", "tensor().anything = 1", AttributeError),
    case("Tensor.requires_grad_none_is_false", "t = tensor(); t.requires_grad = None; assert not t.requires_grad"),
    case("Tensor.requires_grad_refuses_str", "tensor().requires_grad = 'yes'", TypeError, NOT_CONVERTIBLE),
    case(
        "Tensor.requires_grad_on_without_gradient_storage",
        """
        t = oc.Tape(False).alloc_tensor(2, 2)
        t.requires_grad = True
        assert t.grad.shape == (0, 0)
        """,
    ),
    case(
        "Tensor.views_survive_reallocation_and_owner",
        """
        t = tensor(3, 3)
        data, grad = t.data, t.grad
        t.data = np.ones((50, 50)); t.grad = np.ones((1, 1))
        del t; gc.collect()
        data[:] = 7; grad[:] = 8
        assert data.sum() == 63 and grad.sum() == 72
        """,
    ),
    case(
        "Tensor.repr_of_odd_values",
        """
        t = tensor()
        t.data = np.array([[np.nan, -np.inf], [1e38, -0.0]])
        assert repr(t).splitlines()[1:] == ["  nan  -inf", "1e+38    -0"], repr(t)
        """,
    ),
    case(
        "Tensor.tape_tensor_survives_reset_with_new_shape",
        """
        tape = oc.Tape()
        a = tape.alloc_tensor(2, 2)
        view = a.data
        tape.reset()
        b = tape.alloc_tensor(100, 100)
        assert b is a and a.data.shape == (100, 100)
        view[:] = 1
        """,
    ),
]

# Tape ----------------------------------------------------------------------------
CASES += [
    case("Tape.init_none_is_non_recording", "assert oc.Tape(None).record_ops is False"),
    case("Tape.init_refuses_str", "oc.Tape('no')", TypeError, NOT_CONVERTIBLE),
    case("Tape.record_ops_refuses_list", "oc.Tape().record_ops = []", TypeError),
    case("Tape.alloc_refuses_none", "oc.Tape().alloc_tensor(None, 2)", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_float", "oc.Tape().alloc_tensor(2.0, 2)", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_str", "oc.Tape().alloc_tensor(2, '2')", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_beyond_int", "oc.Tape().alloc_tensor(2**31, 1)", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_negative_rows", "oc.Tape().alloc_tensor(-1, 2)", ValueError, "non-negative"),
    case("Tape.alloc_refuses_negative_cols", "oc.Tape().alloc_tensor(2, -5)", ValueError, "non-negative"),
    case("Tape.alloc_huge_is_memory_error", "oc.Tape().alloc_tensor(HUGE, HUGE)", MemoryError),
    case(
        "Tape.alloc_huge_leaves_the_tape_usable",
        """
        tape = oc.Tape()
        try:
            tape.alloc_tensor(HUGE, HUGE)
        except MemoryError:
            pass
        assert tape.alloc_tensor(2, 2).data.shape == (2, 2)
        """,
    ),
    case(
        "Tape.reused_slot_resized_to_huge_is_memory_error",
        """
        tape = oc.Tape()
        t = tape.alloc_tensor(2, 2)
        tape.reset()
        try:
            tape.alloc_tensor(HUGE, HUGE)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        tape.reset()
        assert tape.alloc_tensor(3, 3) is t
        """,
    ),
    case("Tape.alloc_empty", "assert oc.Tape().alloc_tensor(0, 0).grad.shape == (0, 0)"),
    case("Tape.alloc_requires_grad_none", "assert not oc.Tape().alloc_tensor(1, 1, None).requires_grad"),
    case("Tape.push_refuses_huge_rows", "oc.Tape().push_tensor(np.zeros((2**31, 0), np.float32))", MemoryError),
    case("Tape.missing_arguments", "oc.Tape().alloc_tensor(2)", TypeError, NOT_CONVERTIBLE),
    case("Tape.record_op_refuses_none", "oc.Tape().record_op(None)", (TypeError, ValueError), "None"),
    case("Tape.record_op_refuses_layer", "oc.Tape().record_op(oc.ReLULayer())", TypeError, NOT_CONVERTIBLE),
    case("Tape.record_op_refuses_class", "oc.Tape().record_op(oc.Op)", TypeError, NOT_CONVERTIBLE),
    case("Tape.backward_and_reset_on_empty_tape", "t = oc.Tape(); t.backward(); t.reset(); t.reset(); t.backward()"),
]
CASES += [
    case(f"Tape.push_refuses_{name}", f"oc.Tape().push_tensor({arg})", TypeError, NOT_CONVERTIBLE)
    for name, arg in REFUSED_MATRICES.items()
]
CASES += [
    case(
        f"Tape.push_accepts_{name}",
        f"""
        array = {arg}
        t = oc.Tape().push_tensor(array)
        assert same(t.data, np.asarray(array, np.float32).reshape(4, 3))
        assert t.grad.shape == (4, 3) and not t.grad.any()
        """,
    )
    for name, arg in ACCEPTED_ARRAYS.items()
]

# Op ------------------------------------------------------------------------------
CASES += [
    case("Op.bare_forward", "oc.Op().forward()", RuntimeError, "Op::forward"),
    case("Op.bare_backward", "oc.Op().backward()", RuntimeError, "Op::backward"),
    case("Op.init_takes_no_arguments", "oc.Op(1)", TypeError, NOT_CONVERTIBLE),
    case(
        "Op.subclass_without_base_init",
        """
        class Bad(oc.Op):
            def __init__(self):
                pass
        Bad()
        """,
        TypeError,
        r"__init__\(\) must be called when overriding __init__",
    ),
    case(
        "Op.override_raises",
        """
        class Raises(oc.Op):
            def backward(self):
                raise KeyError("from backward")
        tape = oc.Tape(); op = Raises(); tape.record_op(op)
        tape.backward()
        """,
        KeyError,
        "from backward",
    ),
    case(
        "Op.override_returns_wrong_type",
        """
        calls = []
        class Returns(oc.Op):
            def forward(self):
                calls.append(1)
                return object()
            def backward(self):
                calls.append(2)
                return "not None"
        tape = oc.Tape(); op = Returns(); tape.record_op(op)
        op.forward(); tape.backward()
        assert calls == [1, 2]
        """,
    ),
    case(
        "Op.override_is_not_callable",
        """
        class NotCallable(oc.Op):
            backward = 3
        tape = oc.Tape(); op = NotCallable(); tape.record_op(op)
        tape.backward()
        """,
        TypeError,
        "is not an instance of 'function'",
    ),
    case(
        "Op.override_takes_wrong_arguments",
        """
        class Arity(oc.Op):
            def backward(self, extra):
                pass
        tape = oc.Tape(); op = Arity(); tape.record_op(op)
        tape.backward()
        """,
        TypeError,
        "extra",
    ),
    case(
        "Op.deleted_python_object",
        """
        class Backward(oc.Op):
            def backward(self):
                pass
        tape = oc.Tape(); tape.record_op(Backward()); gc.collect()
        tape.backward()
        """,
        RuntimeError,
        "Op::backward",
    ),
    case(
        "Op.records_while_replaying",
        """
        tape, ops = oc.Tape(), []
        class Grows(oc.Op):
            def backward(self):
                ops.append(Grows()); tape.record_op(ops[-1])
        ops.append(Grows()); tape.record_op(ops[-1])
        tape.backward(); tape.backward()
        assert len(ops) == 4
        """,
    ),
    case(
        "Op.replays_its_own_tape_without_end",
        """
        tape = oc.Tape()
        class Recurses(oc.Op):
            def backward(self):
                tape.backward()
        op = Recurses(); tape.record_op(op)
        tape.backward()
        """,
        RuntimeError,
        re.escape(PURE_OP.format("backward")),
    ),
    case(
        "Op.writes_tensors_of_another_shape",
        """
        tape = oc.Tape()
        t = tape.alloc_tensor(2, 2)
        class Reshapes(oc.Op):
            def backward(self):
                t.grad = np.ones((9, 9))
                t.data = np.zeros((0, 1))
        op = Reshapes(); tape.record_op(op)
        tape.backward(); tape.reset()
        assert tape.alloc_tensor(2, 2) is t and t.grad.shape == (2, 2)
        """,
    ),
]

# Layers: construction ------------------------------------------------------------
CASES += [
    case("Layer.no_constructor", "oc.Layer()", TypeError, "No constructor defined"),
    case("DenseLayer.none", "oc.DenseLayer(None, 2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.float", "oc.DenseLayer(2.0, 2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.str", "oc.DenseLayer('2', 2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.keywords", "oc.DenseLayer(input_dim=2, output_dim=2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.one_argument", "oc.DenseLayer(2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.beyond_int", "oc.DenseLayer(2**31, 1)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.negative_input", "oc.DenseLayer(-1, 2)", ValueError, "input_dim must be non-negative"),
    case("DenseLayer.negative_output", "oc.DenseLayer(2, -3)", ValueError, "output_dim must be non-negative"),
    case("DenseLayer.huge", "oc.DenseLayer(HUGE, HUGE)", MemoryError),
    case(
        "DenseLayer.zero_sizes",
        """
        for shape in ((0, 0), (0, 3), (3, 0)):
            layer = oc.DenseLayer(*shape)
            assert layer.get_weights().shape == shape and layer.get_bias().shape == (1, shape[1])
        """,
    ),
    case("ReLULayer.argument", "oc.ReLULayer(1)", TypeError, NOT_CONVERTIBLE),
    case("LeakyReLULayer.none", "oc.LeakyReLULayer(None)", TypeError, NOT_CONVERTIBLE),
    case("LeakyReLULayer.str", "oc.LeakyReLULayer('0.1')", TypeError, NOT_CONVERTIBLE),
    case("LeakyReLULayer.unknown_keyword", "oc.LeakyReLULayer(slope=0.1)", TypeError, NOT_CONVERTIBLE),
    case("DropoutLayer.none", "oc.DropoutLayer(None)", TypeError, NOT_CONVERTIBLE),
    case("DropoutLayer.list", "oc.DropoutLayer([0.5])", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.none", "oc.BatchNorm1dLayer(None)", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.float", "oc.BatchNorm1dLayer(3.0)", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.negative", "oc.BatchNorm1dLayer(-1)", ValueError, "num_features"),
    case("BatchNorm1dLayer.beyond_int", "oc.BatchNorm1dLayer(2**31)", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.eps_none", "oc.BatchNorm1dLayer(3, eps=None)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.none", "oc.Conv2dLayer(None, 1, 3, 3, 3)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.missing", "oc.Conv2dLayer(1, 1, 3, 3)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.float", "oc.Conv2dLayer(1, 1, 3.0, 3, 3)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.beyond_int", "oc.Conv2dLayer(1, 1, 2**31, 3, 3)", TypeError, NOT_CONVERTIBLE),
]
CASES += [
    case(f"Conv2dLayer.{name}", f"oc.Conv2dLayer({args})", ValueError, match)
    for name, args, match in (
        ("zero_in_channels", "0, 1, 3, 3, 3", "in_channels must be at least 1"),
        ("negative_out_channels", "1, -1, 3, 3, 3", "out_channels must be at least 1"),
        ("zero_height", "1, 1, 0, 3, 1", "in_h must be at least 1"),
        ("negative_width", "1, 1, 3, -3, 1", "in_w must be at least 1"),
        ("zero_kernel", "1, 1, 3, 3, 0", "kernel_size must be at least 1"),
        ("zero_stride", "1, 1, 3, 3, 3, 0", "stride must be at least 1"),
        ("negative_stride", "1, 1, 3, 3, 3, -1", "stride must be at least 1"),
        ("negative_pad", "1, 1, 3, 3, 3, 1, -1", "pad must be at least 0"),
        ("kernel_larger_than_image", "1, 1, 3, 3, 5", "does not fit"),
        ("huge_pad", "1, 1, 3, 3, 3, 1, HUGE", "exceeds"),
        ("huge_image", "HUGE, 1, HUGE, HUGE, 1", "exceeds"),
        ("huge_filter", "HUGE, 1, 3, 3, 3", "exceeds"),
        ("huge_output", "HUGE, HUGE, 3, 3, 3", "exceeds"),
    )
]
CASES += [
    case(
        f"{cls}.unchecked_{name}",
        f"""
        layer = oc.{cls}({args})
        model = Seq(oc.DenseLayer(3, 3), layer)
        out = model.predict(values(4, 3))
        g = traced(Seq(oc.DenseLayer(3, 3), oc.{cls}({args}), oc.DenseLayer(3, 2)))
        g.fast_loop(loader())
        g.evaluate(loader())
        """,
    )
    for cls, name, args in (
        ("LeakyReLULayer", "nan_alpha", "float('nan')"),
        ("LeakyReLULayer", "infinite_alpha", "-float('inf')"),
        ("DropoutLayer", "p_one", "1.0"),
        ("DropoutLayer", "p_negative", "-1.0"),
        ("DropoutLayer", "p_two", "2.0"),
        ("DropoutLayer", "p_nan", "float('nan')"),
        ("BatchNorm1dLayer", "negative_eps_infinite_momentum", "3, eps=-1.0, momentum=float('inf')"),
        ("BatchNorm1dLayer", "nan_eps_negative_momentum", "3, eps=float('nan'), momentum=-2.0"),
    )
]

# Layers: calls ---------------------------------------------------------------------
LAYERS = {
    "DenseLayer": "oc.DenseLayer(3, 2)",
    "ReLULayer": "oc.ReLULayer()",
    "LeakyReLULayer": "oc.LeakyReLULayer()",
    "DropoutLayer": "oc.DropoutLayer()",
    "BatchNorm1dLayer": "oc.BatchNorm1dLayer(3)",
    "Conv2dLayer": "oc.Conv2dLayer(1, 1, 1, 3, 1)",
    "Module": "oc.Module()",
}
for cls, make in LAYERS.items():
    CASES += [
        case(f"{cls}.forward_outside_a_tape", f"{make}.forward(tensor(2, 3))", RuntimeError, NO_TAPE),
        case(f"{cls}.call_outside_a_tape", f"{make}(tensor(2, 3))", RuntimeError, NO_TAPE),
        case(f"{cls}.forward_none_outside_a_tape", f"{make}(None)", RuntimeError, NO_TAPE),
        case(
            f"{cls}.forward_none_inside_a_model",
            f"Calls(lambda self, x: self.layer(None), layer={make}).predict(values(2, 3))",
            TypeError,
            "got None",
        ),
        case(
            f"{cls}.forward_str_inside_a_model",
            f"Calls(lambda self, x: self.layer('x'), layer={make}).predict(values(2, 3))",
            TypeError,
            NOT_CONVERTIBLE,
        ),
        case(
            f"{cls}.forward_foreign_tensor_inside_a_model",
            f"Calls(lambda self, x: self.layer(tensor(2, 3)), layer={make}).predict(values(2, 3))",
            ValueError,
            "does not belong to the active tape",
        ),
        case(
            f"{cls}.forward_parameter_inside_a_model",
            f"""
            other = oc.DenseLayer(2, 3)
            Calls(lambda self, x: self.layer(other.parameters()[0]), layer={make}).predict(values(2, 3))
            """,
            ValueError,
            "does not belong to the active tape",
        ),
        case(f"{cls}.train_refuses_str", f"{make}.train('no')", TypeError, NOT_CONVERTIBLE),
        case(f"{cls}.eval_takes_no_arguments", f"{make}.eval(True)", TypeError, NOT_CONVERTIBLE),
        case(f"{cls}.train_none_and_parameters", f"layer = {make}; layer.train(None); layer.parameters(); layer.eval()"),
        case(f"{cls}.no_new_attributes", f"{make}.anything = 1", AttributeError),
    ]
CASES += [
    case(
        f"{cls}.input_of_wrong_width",
        f"Seq({make}).predict(values(2, 5))",
        ValueError,
        f"{cls}.forward: input has 5 columns, expected 3",
    )
    for cls, make in LAYERS.items()
    if cls in ("DenseLayer", "BatchNorm1dLayer", "Conv2dLayer")
]
CASES += [
    case(
        f"{cls}.input_reshaped_to_huge_rows",
        f"""
        def forward(self, x):
            x.data = np.zeros((2**31, 0), np.float32)
            return self.layer(x)
        Calls(forward, layer={make}).predict(values(2, 3))
        """,
        MemoryError,
    )
    for cls, make in (
        ("DenseLayer", "oc.DenseLayer(0, 2)"),
        ("ReLULayer", "oc.ReLULayer()"),
        ("LeakyReLULayer", "oc.LeakyReLULayer()"),
        ("DropoutLayer", "oc.DropoutLayer()"),
        ("BatchNorm1dLayer", "oc.BatchNorm1dLayer(0)"),
    )
]
CASES += [
    case(
        f"{cls}.input_reshaped_to_empty",
        f"""
        def forward(self, x):
            x.data = np.zeros((0, 3), np.float32)
            return self.layer(x)
        g = traced(Calls(forward, layer={make}, head=oc.DenseLayer({width}, 2)))
        """,
        (ValueError, OK),
    )
    for cls, make, width in (
        ("DenseLayer", "oc.DenseLayer(3, 2)", 2),
        ("BatchNorm1dLayer", "oc.BatchNorm1dLayer(3)", 3),
        ("DropoutLayer", "oc.DropoutLayer()", 3),
    )
]
CASES += [
    case(
        "DenseLayer.bias_reshaped_from_python",
        """
        layer = oc.DenseLayer(3, 2)
        layer.parameters()[1].data = np.zeros((3, 3))
        assert layer.get_bias().shape == (3, 3)
        Seq(layer).predict(values(2, 3))
        """,
        ValueError,
        r"DenseLayer\.forward: bias is 3 x 3, expected 1 x 2",
    ),
    case(
        "DenseLayer.weight_reshaped_from_python",
        """
        layer = oc.DenseLayer(3, 2)
        layer.parameters()[0].data = np.zeros((5, 7))
        Seq(layer).predict(values(2, 3))
        """,
        ValueError,
        "input has 3 columns, expected 5",
    ),
    case(
        "BatchNorm1dLayer.statistics_reshaped_from_python",
        """
        model = Seq(oc.BatchNorm1dLayer(3))
        model.named_parameters()["l0.running_var"].data = np.zeros((2, 2))
        model.predict(values(2, 3))
        """,
        ValueError,
    ),
    case(
        "BatchNorm1dLayer.one_and_zero_row_batches",
        """
        layer = oc.BatchNorm1dLayer(3)
        g = traced(Seq(layer, oc.DenseLayer(3, 2)), data=loader(rows=1, batch=1))
        g.fast_loop(loader(rows=3, batch=1))
        Seq(layer).predict(np.zeros((0, 3)))
        """,
    ),
    case(
        "Conv2dLayer.weight_reshaped_from_python",
        """
        layer = oc.Conv2dLayer(1, 2, 1, 3, 1)
        layer.parameters()[0].data = np.zeros((1, 1))
        Seq(layer).predict(values(2, 3))
        """,
        ValueError,
        "weight is 1 x 1, expected 2 x 1",
    ),
]

# Module ---------------------------------------------------------------------------
CASES += [
    case("Module.init_takes_no_arguments", "oc.Module(1)", TypeError, NOT_CONVERTIBLE),
    case(
        "Module.subclass_without_base_init",
        """
        class Bad(oc.Module):
            def __init__(self):
                pass
        Bad()
        """,
        TypeError,
        r"__init__\(\) must be called when overriding __init__",
    ),
    case("Module.predict_without_forward", "oc.Module().predict(values(2, 2))", RuntimeError, PURE_MODULE),
    case("Module.predict_missing_argument", "mlp().predict()", TypeError, NOT_CONVERTIBLE),
    case("Module.predict_empty_batch", "assert mlp().predict(np.zeros((0, 3))).shape == (0, 2)"),
    case("Module.predict_zero_columns", "mlp().predict(np.zeros((4, 0)))", ValueError, "input has 0 columns, expected 3"),
    case("Module.predict_one_d_is_a_column", "mlp().predict(np.zeros(3))", ValueError, "input has 1 columns"),
    case(
        "Module.predict_huge_empty_batch",
        "Seq(oc.DenseLayer(0, 2)).predict(np.zeros((2**31, 0), np.float32))",
        MemoryError,
    ),
    case(
        "Module.predict_nan_and_inf",
        """
        out = mlp().predict(np.array([[np.nan, np.inf, -np.inf]] * 2, np.float32))
        assert out.shape == (2, 2)
        """,
    ),
    case(
        "Module.forward_raises",
        "Calls(lambda self, x: {}['missing']).predict(values(2, 2))",
        KeyError,
        "missing",
    ),
    case(
        "Module.forward_returns_none",
        "Calls(lambda self, x: None).predict(values(2, 2))",
        TypeError,
        "got None",
    ),
    case(
        "Module.forward_returns_int",
        "Calls(lambda self, x: 5).predict(values(2, 2))",
        TypeError,
        "forward must return a Tensor, got int",
    ),
    case(
        "Module.forward_returns_array",
        "Calls(lambda self, x: x.data).predict(values(2, 2))",
        TypeError,
        "forward must return a Tensor, got ndarray",
    ),
    case(
        "Module.forward_returns_foreign_tensor",
        "Calls(lambda self, x: tensor()).predict(values(2, 2))",
        ValueError,
        "does not belong to the active tape",
    ),
    case(
        "Module.forward_returns_parameter",
        "Calls(lambda self, x: self.fc.parameters()[0], fc=oc.DenseLayer(2, 2)).predict(values(2, 2))",
        ValueError,
        "does not belong to the active tape",
    ),
    case(
        "Module.forward_returns_its_input",
        "assert same(Calls(lambda self, x: x).predict(values(2, 2)), values(2, 2))",
    ),
    case(
        "Module.forward_is_not_callable",
        """
        class NotCallable(oc.Module):
            forward = 5
        NotCallable().predict(values(2, 2))
        """,
        TypeError,
        "is not an instance of 'function'",
    ),
    case(
        "Module.forward_takes_wrong_arguments",
        """
        class Arity(oc.Module):
            def forward(self):
                pass
        Arity().predict(values(2, 2))
        """,
        TypeError,
        "positional argument",
    ),
    case(
        "Module.forward_predicts_itself_without_end",
        """
        class Recurses(oc.Module):
            def forward(self, x):
                return self.predict(values(1, 1))
        Recurses().predict(values(1, 1))
        """,
        RuntimeError,
        PURE_MODULE,
    ),
    case(
        "Module.forward_keeps_its_tensors",
        """
        kept = []
        def forward(self, x):
            kept.append(x); out = self.fc(x); kept.append(out); return out
        Calls(forward, fc=oc.DenseLayer(2, 3)).predict(values(4, 2))
        gc.collect()
        assert kept[1].data.shape == (4, 3)
        kept[0].data = np.zeros((9, 9)); kept[1].grad = np.zeros((1, 1))
        """,
    ),
    case(
        "Module.deleted_python_model_inside_a_graph",
        """
        g = oc.JITGraph(Calls(lambda self, x: x), oc.SGD(), oc.MSELoss()); gc.collect()
        g.trace_batch(loader(targets=3))
        """,
        RuntimeError,
        PURE_MODULE,
    ),
    case("Module.register_name_none", "oc.Module().register_module(None, oc.ReLULayer())", TypeError, NOT_CONVERTIBLE),
    case("Module.register_layer_none", "oc.Module().register_module('a', None)", TypeError, "got NoneType"),
    case("Module.register_layer_str", "oc.Module().register_module('a', 'relu')", TypeError, "got str"),
    case("Module.register_op", "oc.Module().register_module('a', oc.Op())", TypeError, "got Op"),
    case("Module.register_layer_class", "oc.Module().register_module('a', oc.ReLULayer)", TypeError),
    case(
        "Module.register_itself",
        "m = oc.Module(); m.register_module('self', m)",
        ValueError,
        "cannot be registered inside itself",
    ),
    case(
        "Module.register_a_cycle",
        "a, b = oc.Module(), oc.Module(); a.register_module('b', b); b.register_module('a', a)",
        ValueError,
        "cannot be registered inside itself",
    ),
    case(
        "Module.register_bytes_and_odd_names",
        """
        m = oc.Module()
        for name in (b"raw", "", ".", "a.b", "\\x00"):
            m.register_module(name, oc.DenseLayer(1, 1))
        assert len(m.parameters()) == 10 and len(m.named_parameters()) == 10
        """,
    ),
    case(
        "Module.non_utf8_name",
        "m = oc.Module(); m.register_module(b'\\xff', oc.DenseLayer(1, 1)); m.named_parameters()",
        UnicodeDecodeError,
    ),
]
for method in ("save_weights", "load_weights"):
    CASES += [
        case(f"Module.{method}_none", f"mlp().{method}(None)", TypeError, NOT_CONVERTIBLE),
        case(f"Module.{method}_int", f"mlp().{method}(3)", TypeError, NOT_CONVERTIBLE),
        case(f"Module.{method}_missing_argument", f"mlp().{method}()", TypeError, NOT_CONVERTIBLE),
        case(f"Module.{method}_path_object", f"mlp().{method}(pathlib.Path(TMP) / 'w')", TypeError, NOT_CONVERTIBLE),
    ]
CASES += [
    case(f"Module.save_weights_{name}", f"mlp().save_weights({path})", RuntimeError, match)
    for name, path, match in (
        ("empty_path", "''", "^Cannot open file for writing: $"),
        ("directory", "TMP", "Cannot open file for writing"),
        ("missing_directory", "os.path.join(TMP, 'missing', 'w')", "Cannot open file for writing"),
        ("nul_in_path", "os.path.join(TMP, 'a\\x00b')", "Cannot open file for writing"),
        ("full_device", "'/dev/full'", "^Failed to write weights file: /dev/full$"),
    )
]
CASES += [
    case(f"Module.load_weights_{name}", f"mlp().load_weights({path})", RuntimeError, match)
    for name, path, match in (
        ("empty_path", "''", "^Cannot open file for reading: $"),
        ("missing_file", "os.path.join(TMP, 'missing')", "Cannot open file for reading"),
        ("directory", "TMP", "Cannot open file for reading"),
        ("nul_in_path", "os.path.join(TMP, 'a\\x00b')", "Cannot open file for reading"),
        ("null_device", "'/dev/null'", "Malformed weights file"),
        ("zero_device", "'/dev/zero'", "weights file"),
        ("empty_file", "write('empty', b'')", "Malformed weights file"),
        ("short_count", "write('short', b'\\x01\\x00')", "Malformed weights file"),
        ("count_beyond_file", "write('count', weights_file(count=2**64 - 1))", "Malformed weights file"),
        ("name_length_beyond_file", "write('name', struct.pack('<QQ', 1, 2**63) + bytes(40))",
         "name length 9223372036854775808 exceeds the 40 bytes"),
        ("values_truncated", "write('trunc', weights_file(entry(b'l0.bias', 1, 4, floats=2)))", "Malformed"),
        ("value_bytes_wrap", "write('wrap', weights_file(entry(b'l0.bias', 2**62, 4, floats=4)))", "Malformed"),
        ("negative_shape", "write('neg', weights_file(entry(b'l0.bias', -1, -4, floats=4)))", "Malformed"),
        ("shape_mismatch", "write('shape', weights_file(entry(b'l0.weight', 4, 3)))",
         "^Tensor shape mismatch in saved weights for layer: l0.weight$"),
    )
]
CASES += [
    case(
        "Module.refused_weights_file_changes_nothing",
        """
        model = mlp()
        before = {k: v.data.copy() for k, v in model.named_parameters().items()}
        path = write('bad', weights_file(entry(b'l0.bias', 1, 4, floats=4), entry(b'l2.bias', 1, 2, floats=1)))
        try:
            model.load_weights(path)
        except RuntimeError as e:
            assert "Malformed" in str(e)
        else:
            raise AssertionError("accepted")
        assert all(same(before[k], v.data) for k, v in model.named_parameters().items())
        """,
    ),
    case(
        "Module.weights_written_read_and_written_again_are_identical",
        """
        a, b = mlp(), mlp()
        a.save_weights(os.path.join(TMP, 'a')); b.load_weights(os.path.join(TMP, 'a'))
        b.save_weights(os.path.join(TMP, 'b'))
        assert open(os.path.join(TMP, 'a'), 'rb').read() == open(os.path.join(TMP, 'b'), 'rb').read()
        """,
    ),
    case(
        "Module.files_cut_short_as_a_failed_save_leaves_them",
        """
        path = os.path.join(TMP, 'w')
        model = mlp(); model.save_weights(path)
        whole = open(path, 'rb').read()
        before = {k: v.data.copy() for k, v in model.named_parameters().items()}
        for cut in range(len(whole)):
            try:
                model.load_weights(write('cut', whole[:cut]))
            except RuntimeError as e:
                assert 'Malformed weights file' in str(e), e
            else:
                raise AssertionError(f'{cut} bytes accepted')
        assert all(same(before[k], v.data) for k, v in model.named_parameters().items())
        """,
    ),
]

# DataLoader ------------------------------------------------------------------------
CASES += [
    case("DataLoader.x_none", "oc.DataLoader(None, values(4, 1), 2)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.y_none", "oc.DataLoader(values(4, 1), None, 2)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.batch_none", "oc.DataLoader(values(4, 1), values(4, 1), None)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.batch_zero", "loader(batch=0)", ValueError, "batch_size must be at least 1"),
    case("DataLoader.batch_negative", "loader(batch=-1)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.batch_float", "loader(batch=2.0)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.batch_beyond_64_bits", "loader(batch=2**64)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.shuffle_str", "loader(shuffle='yes')", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.unknown_keyword", "loader(batchsize=2)", TypeError),
    case("DataLoader.missing_arguments", "oc.DataLoader(values(4, 1), values(4, 1))", TypeError, NOT_CONVERTIBLE),
    case(
        "DataLoader.row_mismatch",
        "oc.DataLoader(values(4, 1), values(5, 1), 2)",
        RuntimeError,
        r"^Features and Targets must have same row count\.$",
    ),
    case(
        "DataLoader.more_rows_than_indices",
        "oc.DataLoader(np.zeros((2**31, 0), np.float32), np.zeros((2**31, 0), np.float32), 1)",
        ValueError,
        "rows",
    ),
    case(
        "DataLoader.edge_shapes",
        """
        for X, y in ((np.zeros((0, 3)), np.zeros((0, 2))), (np.zeros((4, 0)), np.zeros((4, 0))),
                     (np.arange(4), np.arange(4)), (values(1, 3), values(1, 2))):
            for shuffle in (True, False, None):
                for drop_last in (True, False):
                    d = oc.DataLoader(X, y, 2**64 - 1, shuffle, drop_last); d.reset(); d.reset()
        """,
    ),
    case("DataLoader.reset_takes_no_arguments", "loader().reset(True)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.no_new_attributes", "loader().anything = 1", AttributeError),
]
CASES += [
    case(f"DataLoader.x_{name}", f"oc.DataLoader({arg}, values(2, 1), 1)", TypeError, NOT_CONVERTIBLE)
    for name, arg in REFUSED_MATRICES.items()
    if name != "none"
]
CASES += [
    case(
        f"DataLoader.accepts_{name}",
        f"""
        d = oc.DataLoader({arg}, {arg}, 3)
        g = traced(Seq(oc.DenseLayer(3, 3)), data=d)
        g.fast_loop(d); d.reset(); g.evaluate(d)
        """,
    )
    for name, arg in ACCEPTED_ARRAYS.items()
]

# Losses and regularizer ----------------------------------------------------------
LOSSES = ("MSELoss", "SoftmaxCrossEntropyLoss")
CASES += [
    case("Loss.no_constructor", "oc.Loss()", TypeError, "No constructor defined"),
    case("Regularizer.no_constructor", "oc.Regularizer()", TypeError, "No constructor defined"),
    case("L2Regularizer.none", "oc.L2Regularizer(None)", TypeError, NOT_CONVERTIBLE),
    case("L2Regularizer.str", "oc.L2Regularizer('0.1')", TypeError, NOT_CONVERTIBLE),
    case("L2Regularizer.unchecked_values", "[oc.L2Regularizer(v) for v in (float('nan'), -1.0, 1e300, 0)]"),
]
for loss in LOSSES:
    CASES += [
        case(f"{loss}.takes_no_arguments", f"oc.{loss}(1)", TypeError, NOT_CONVERTIBLE),
        case(f"{loss}.predictions_none", f"oc.{loss}().forward(None, tensor())", ValueError, "predictions is None"),
        case(f"{loss}.targets_none", f"oc.{loss}().forward(tensor(), None)", ValueError, "targets is None"),
        case(f"{loss}.array_instead_of_tensor", f"oc.{loss}().forward(values(2, 3), tensor())", TypeError),
        case(f"{loss}.missing_argument", f"oc.{loss}().forward(tensor())", TypeError, NOT_CONVERTIBLE),
        case(
            f"{loss}.shape_mismatch",
            f"oc.{loss}().forward(tensor(2, 3), tensor(3, 2))",
            ValueError,
            r"Loss\.forward: targets is 3 x 2, expected 2 x 3",
        ),
        case(
            f"{loss}.empty_and_non_finite",
            f"""
            loss = oc.{loss}()
            assert loss.forward(tensor(0, 3), tensor(0, 3)) == 0.0
            assert isinstance(loss.forward(tensor(3, 0), tensor(3, 0)), float)
            p, t = tensor(), tensor()
            p.data = np.array([[np.nan, np.inf, -np.inf]] * 2)
            assert np.isnan(loss.forward(p, t))
            """,
        ),
        case(
            f"{loss}.tensor_reshaped_after_binding",
            f"""
            loss = oc.{loss}()
            p, t = tensor(), tensor()
            loss.forward(p, t)
            t.data = np.zeros((7, 7))
            g = traced(loss=loss)
            """,
        ),
    ]

# Optimizers and scheduler --------------------------------------------------------
CASES += [
    case("Optimizer.no_constructor", "oc.Optimizer()", TypeError, "No constructor defined"),
    case("Scheduler.no_constructor", "oc.Scheduler()", TypeError, "No constructor defined"),
    case("SGD.none", "oc.SGD(None)", TypeError, NOT_CONVERTIBLE),
    case("SGD.str", "oc.SGD('0.1')", TypeError, NOT_CONVERTIBLE),
    case("Adam.none", "oc.Adam(None)", TypeError, NOT_CONVERTIBLE),
    case("Adam.complex", "oc.Adam(1j)", TypeError, NOT_CONVERTIBLE),
    case(
        "SGD.unchecked_rates_train_without_crashing",
        """
        for rate in (float('nan'), float('inf'), -1.0, 1e300, 0.0):
            for opt in (oc.SGD(rate), oc.Adam(rate)):
                traced(optimizer=opt).fast_loop(loader())
        """,
    ),
    case("StepLR.optimizer_none", "oc.StepLR(None, 1)", ValueError, "optimizer is None"),
    case("StepLR.optimizer_str", "oc.StepLR('sgd', 1)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.optimizer_loss", "oc.StepLR(oc.MSELoss(), 1)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.step_size_none", "oc.StepLR(oc.SGD(), None)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.step_size_beyond_int", "oc.StepLR(oc.SGD(), 2**31)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.gamma_str", "oc.StepLR(oc.SGD(), 1, '0.5')", TypeError, NOT_CONVERTIBLE),
    case("StepLR.missing_step_size", "oc.StepLR(oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case("StepLR.step_takes_no_arguments", "oc.StepLR(oc.SGD(), 1).step(1)", TypeError, NOT_CONVERTIBLE),
    case(
        "StepLR.unchecked_values_step",
        """
        for size in (0, -1, -2**31, 2**31 - 1):
            for gamma in (float('nan'), float('inf'), -1.0, 0.0):
                s = oc.StepLR(oc.Adam(), size, gamma)
                for _ in range(3):
                    s.step()
        """,
    ),
]

# JITGraph ------------------------------------------------------------------------
CASES += [
    case("JITGraph.model_none", "oc.JITGraph(None, oc.SGD(), oc.MSELoss())", ValueError, "model must not be None"),
    case("JITGraph.optimizer_none", "oc.JITGraph(mlp(), None, oc.MSELoss())", ValueError, "optimizer must not be None"),
    case("JITGraph.loss_none", "oc.JITGraph(mlp(), oc.SGD(), None)", ValueError, "loss_fn must not be None"),
    case("JITGraph.model_str", "oc.JITGraph('mlp', oc.SGD(), oc.MSELoss())", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.optimizer_swapped", "oc.JITGraph(mlp(), oc.MSELoss(), oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.regularizer_str", "oc.JITGraph(mlp(), oc.SGD(), oc.MSELoss(), 'l2')", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.missing_arguments", "oc.JITGraph(mlp(), oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case(
        "JITGraph.any_layer_as_model",
        """
        traced(oc.DenseLayer(3, 2)).fast_loop(loader())
        traced(oc.ReLULayer(), data=loader(features=2)).fast_loop(loader(features=2))
        g = traced(oc.DenseLayer(3, 2)); g.save_checkpoint(os.path.join(TMP, 'c')); g.load_checkpoint(os.path.join(TMP, 'c'))
        """,
    ),
    case("JITGraph.bare_module_as_model", "traced(oc.Module())", RuntimeError, PURE_MODULE),
    case("JITGraph.trace_none", "graph().trace_batch(None)", TypeError, "got None"),
    case("JITGraph.trace_str", "graph().trace_batch('data')", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.trace_empty_loader", "assert graph().trace_batch(loader(rows=0)) == 0.0"),
    case(
        "JITGraph.trace_exhausted_then_replay",
        "g = graph(); g.trace_batch(loader(rows=0)); g.fast_loop(loader())",
        RuntimeError,
        "has not been traced",
    ),
]
for method, args in (("fast_loop", "loader()"), ("evaluate", "loader()"), ("fast_fit", "loader(), epochs=1")):
    CASES += [
        case(f"JITGraph.{method}_before_trace", f"graph().{method}({args})", RuntimeError, "call trace_batch first"),
        case(f"JITGraph.{method}_none", f"traced().{method}(None)", TypeError),
        case(f"JITGraph.{method}_str", f"traced().{method}('data')", TypeError, NOT_CONVERTIBLE),
        case(
            f"JITGraph.{method}_loader_of_other_width",
            f"traced().{method}(loader(features=4){', epochs=1' if method == 'fast_fit' else ''})",
            ValueError,
            "loader has 4 feature and 2 target columns, the graph was traced with 3 and 2",
        ),
        case(
            f"JITGraph.{method}_after_failed_trace",
            f"""
            g = graph()
            try:
                g.trace_batch(loader(targets=3))
            except ValueError:
                pass
            g.{method}({args})
            """,
            RuntimeError,
            "call trace_batch first",
        ),
        case(
            f"JITGraph.{method}_after_parameter_reshape",
            f"""
            model = mlp(); g = traced(model)
            model.parameters()[2].data = np.zeros((1, 1))
            g.{method}({args})
            """,
            ValueError,
        ),
    ]
CASES += [
    case(
        "JITGraph.trace_model_of_other_width",
        "traced(data=loader(features=5))",
        ValueError,
        "DenseLayer.forward: input has 5 columns, expected 3",
    ),
    case(
        "JITGraph.trace_targets_of_other_width",
        "traced(data=loader(targets=3))",
        ValueError,
        r"Loss\.forward: targets is 4 x 3, expected 4 x 2",
    ),
    case(
        "JITGraph.fast_fit_bad_arguments",
        """
        g = traced()
        for kwargs in ({}, {'epochs': None}, {'epochs': 1.5}, {'epochs': 1, 'tol': 'x'},
                       {'epochs': 1, 'val_dataloader': 'x'}, {'epochs': 1, 'n_iter_no_change': None}):
            try:
                g.fast_fit(loader(), **kwargs)
            except TypeError:
                pass
            else:
                raise AssertionError(kwargs)
        """,
    ),
    case(
        "JITGraph.fast_fit_val_loader_of_other_width",
        "traced().fast_fit(loader(), loader(targets=1), epochs=1)",
        ValueError,
        "1 target columns",
    ),
    case(
        "JITGraph.fast_fit_unchecked_values",
        """
        g = traced()
        for epochs in (0, -1, -2**31):
            g.fast_fit(loader(), epochs=epochs)
        for tol in (float('nan'), float('inf')):
            for patience in (0, -1, -2**31, 2**31 - 1):
                g.fast_fit(loader(), loader(), epochs=3, tol=tol, n_iter_no_change=patience, verbose=None)
        """,
    ),
    case(
        "JITGraph.non_finite_data",
        """
        data = oc.DataLoader(np.full((8, 3), np.nan, np.float32), np.full((8, 2), np.inf, np.float32), 3)
        for loss in (oc.MSELoss(), oc.SoftmaxCrossEntropyLoss()):
            data.reset()
            g = traced(loss=loss, optimizer=oc.Adam(), regularizer=oc.L2Regularizer(), data=data)
            g.fast_fit(data, data, epochs=3, verbose=False)
        """,
    ),
    case(
        "JITGraph.forward_reenters_the_graph",
        """
        holder = {}
        def forward(self, x):
            holder['g'].fast_loop(holder['d'])
            return self.fc(x)
        holder['d'] = loader()
        holder['g'] = graph(Calls(forward, fc=oc.DenseLayer(3, 2)))
        holder['g'].trace_batch(loader())
        """,
        RuntimeError,
        "already running",
    ),
    case(
        "JITGraph.forward_switches_on_input_gradient",
        """
        def forward(self, x):
            x.requires_grad = True
            return self.fc(x)
        g = traced(Calls(forward, fc=oc.DenseLayer(3, 2)))
        g.fast_loop(loader())
        """,
        (ValueError, OK),
    ),
    case(
        "JITGraph.tensors_kept_from_the_trace_reshaped",
        """
        kept = []
        def forward(self, x):
            out = self.fc(x); kept.extend([x, out]); return out
        g = traced(Calls(forward, fc=oc.DenseLayer(3, 2)))
        kept[0].data = np.zeros((1, 7)); kept[1].data = np.zeros((5, 5)); kept[1].grad = np.zeros((0, 0))
        g.fast_loop(loader()); g.evaluate(loader())
        assert kept[0].data.shape == (4, 3) and kept[1].data.shape == (4, 2)
        del g; gc.collect()
        kept[1].data[:] = 1
        """,
    ),
    case(
        "JITGraph.parameter_gradient_reshaped",
        """
        model = mlp(); g = traced(model)
        model.parameters()[0].grad = np.zeros((0, 0))
        g.fast_loop(loader())
        """,
        ValueError,
        "gradient",
    ),
    case(
        "JITGraph.parameter_gradient_switched_off",
        """
        model = mlp(); g = traced(model)
        for p in model.parameters():
            p.requires_grad = False
        g.fast_loop(loader()); g.evaluate(loader())
        """,
    ),
    case(
        "JITGraph.python_op_in_a_traced_model",
        """
        class Scale(oc.Op):
            def __init__(self, t):
                super().__init__(); self.t = t
            def forward(self):
                self.t.data[:] *= 1.0
            def backward(self):
                raise ValueError("from a Python op")
        class WithOp(oc.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module('fc', oc.DenseLayer(3, 2))
            def forward(self, x):
                out = self.fc(x)
                Scale(out).forward()
                return out
        traced(WithOp()).fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.optimizer_taken_over_by_a_freed_graph",
        """
        for opt in (oc.SGD(0.1), oc.Adam(0.1)):
            model = mlp()
            g = traced(model, optimizer=opt)
            other = traced(optimizer=opt)
            del other; KEEP.clear(); gc.collect()
            for step in (lambda: g.fast_loop(loader()), lambda: g.fast_fit(loader(), epochs=1)):
                try:
                    step()
                except RuntimeError as e:
                    assert "call trace_batch again" in str(e), e
                else:
                    raise AssertionError("stepped another graph's parameters")
            g.evaluate(loader())
            g.trace_batch(loader())
            g.fast_loop(loader())
        """,
    ),
    case("JITGraph.save_checkpoint_none", "traced().save_checkpoint(None)", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.load_checkpoint_none", "traced().load_checkpoint(None)", TypeError, NOT_CONVERTIBLE),
    case(
        "JITGraph.save_checkpoint_unwritable",
        "traced().save_checkpoint(os.path.join(TMP, 'missing', 'c'))",
        RuntimeError,
        "Cannot open file for writing",
    ),
    case(
        "JITGraph.load_checkpoint_missing",
        "traced().load_checkpoint(os.path.join(TMP, 'missing'))",
        RuntimeError,
        "Cannot open file for reading",
    ),
    case(
        "JITGraph.load_checkpoint_truncated_optimizer_state",
        """
        base = os.path.join(TMP, 'c')
        g = traced(optimizer=oc.Adam()); g.save_checkpoint(base)
        state = open(base + '.opt.osw', 'rb').read()
        write('c.opt.osw', state[:-3])
        try:
            g.load_checkpoint(base)
        except RuntimeError as e:
            assert 'truncated' in str(e), e
        else:
            raise AssertionError('accepted')
        g.fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.load_checkpoint_of_another_model_refuses_the_step",
        """
        base = os.path.join(TMP, 'c')
        traced(mlp(3, 2), optimizer=oc.Adam()).save_checkpoint(base)
        write('c.weights.osw', weights_file())
        g = traced(Seq(oc.DenseLayer(3, 2)), optimizer=oc.Adam())
        g.load_checkpoint(base)
        g.fast_loop(loader())
        """,
        RuntimeError,
        "loaded optimizer state holds 4 moment pairs but 2 parameters are registered",
    ),
    case(
        "JITGraph.load_checkpoint_optimizer_state_is_a_directory",
        """
        base = os.path.join(TMP, 'c')
        g = traced(optimizer=oc.Adam()); g.save_checkpoint(base)
        os.remove(base + '.opt.osw'); os.mkdir(base + '.opt.osw')
        g.load_checkpoint(base)
        g.fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.save_checkpoint_to_a_full_device",
        """
        base = os.path.join(TMP, 'c')
        os.symlink('/dev/full', base + '.opt.osw')
        traced(optimizer=oc.Adam()).save_checkpoint(base)
        """,
        RuntimeError,
        "^Failed to write optimizer state file: .*c.opt.osw$",
    ),
    case(
        "JITGraph.save_checkpoint_weights_to_a_full_device",
        """
        base = os.path.join(TMP, 'c')
        os.symlink('/dev/full', base + '.weights.osw')
        traced().save_checkpoint(base)
        """,
        RuntimeError,
        "^Failed to write weights file: .*c.weights.osw$",
    ),
    case("JITGraph.set_scheduler_none", "traced().set_scheduler(None)"),
    case("JITGraph.set_scheduler_str", "traced().set_scheduler('steplr')", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.set_scheduler_optimizer", "traced().set_scheduler(oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case(
        "JITGraph.scheduler_of_another_optimizer",
        "g = traced(); g.set_scheduler(oc.StepLR(oc.Adam(), 1)); g.fast_fit(loader(), epochs=2, verbose=False)",
    ),
]


# Members that take no arguments, called with one ---------------------------------
CASES += [
    case(f"{member.split('.')[0]}.{member.split('.')[1]}_takes_no_arguments", f"{make}.{member.split('.')[1]}(1)",
         TypeError, NOT_CONVERTIBLE)
    for member, make in (
        ("Tape.backward", "oc.Tape()"),
        ("Tape.reset", "oc.Tape()"),
        ("Op.forward", "oc.Op()"),
        ("Layer.parameters", "oc.ReLULayer()"),
        ("Module.parameters", "mlp()"),
        ("Module.named_parameters", "mlp()"),
        ("DenseLayer.get_weights", "oc.DenseLayer(2, 2)"),
        ("DenseLayer.get_bias", "oc.DenseLayer(2, 2)"),
        ("Tensor.__repr__", "tensor()"),
    )
]
CASES += [
    case(
        "JITGraph.checkpoint_before_trace",
        """
        base = os.path.join(TMP, 'c')
        g = graph(optimizer=oc.Adam())
        g.save_checkpoint(base); g.load_checkpoint(base)
        g.trace_batch(loader()); g.fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.forward_returns_its_input",
        """
        g = traced(Calls(lambda self, x: x), data=loader(targets=3))
        g.fast_loop(loader(targets=3)); g.evaluate(loader(targets=3))
        g.fast_fit(loader(targets=3), epochs=2, verbose=False)
        """,
    ),
    case(
        "Conv2dLayer.empty_batches",
        """
        model = Seq(oc.Conv2dLayer(1, 2, 3, 3, 3, pad=1), oc.DenseLayer(18, 2))
        assert model.predict(np.zeros((0, 9))).shape == (0, 2)
        g = traced(model, data=loader(features=9))
        g.evaluate(loader(rows=0, features=9))
        """,
    ),
]


# Instances made by __new__ without __init__ ----------------------------------------
UNINITIALISED = "created without calling __init__"
CASES += [
    case(f"{cls}.used_without_init", f"o = oc.{cls}.__new__(oc.{cls})\n{use}", raises, match)
    for cls, use, raises, match in (
        ("Tensor", "o.data", TypeError, UNINITIALISED),
        ("Op", "o.forward()", TypeError, UNINITIALISED),
        ("SoftmaxCrossEntropyLoss", "repr(o); o.forward(tensor(), tensor())", TypeError, UNINITIALISED),
        ("Tape", "o.alloc_tensor(1, 1)", TypeError, UNINITIALISED),
        ("Layer", "o.parameters()", TypeError, UNINITIALISED),
        ("Module", "o.predict(values(1, 1))", TypeError, UNINITIALISED),
        ("DataLoader", "o.reset()", TypeError, UNINITIALISED),
        ("MSELoss", "o.forward(tensor(), tensor())", TypeError, UNINITIALISED),
        ("StepLR", "o.step()", TypeError, UNINITIALISED),
        ("DenseLayer", "o.get_weights()", TypeError, UNINITIALISED),
        ("Conv2dLayer", "Seq(oc.ReLULayer()).register_module('c', o)", RuntimeError, "non-held to held"),
        ("Adam", "graph(optimizer=o)", RuntimeError, "non-held to held"),
        ("L2Regularizer", "graph(regularizer=o)", RuntimeError, "non-held to held"),
        ("JITGraph", "o.fast_loop(loader())", TypeError, UNINITIALISED),
    )
]


def by_batch():
    batches = {}
    for c in CASES:
        batches.setdefault(c.batch, []).append(c)
    return batches


def shorten(text, keep=3000):
    """A sanitizer report starts with its cause, a traceback ends with it: keep both ends."""
    return text if len(text) <= 2 * keep else text[:keep] + "\n[...]\n" + text[-keep:]


def run_cases(cases):
    """Outcome per case id: a dict from the child, or a description of its death."""
    outcomes = {}
    pending = list(cases)
    while pending:
        lines = [json.dumps(PRELUDE)] + [json.dumps([c.id, c.code]) for c in pending]
        child = subprocess.Popen(
            [sys.executable, "-c", RUNNER],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))),
        )
        try:
            out, err = child.communicate("\n".join(lines) + "\n", timeout=BATCH_TIMEOUT)
            death = f"exit status {child.returncode}"
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            death = f"no result after {BATCH_TIMEOUT} s"
        started = None
        for line in out.splitlines():
            if line.startswith("@@start "):
                started = json.loads(line[len("@@start ") :])
            elif line.startswith("@@done "):
                case_id, outcome = json.loads(line[len("@@done ") :])
                outcomes[case_id] = outcome
                started = None
        if started is not None:
            outcomes[started] = {"died": f"{death} while running this case; stderr:\n{shorten(err)}"}
        elif any(c.id not in outcomes for c in pending):
            first = next(c for c in pending if c.id not in outcomes)
            outcomes[first.id] = {"died": f"{death} before this case started; stderr:\n{shorten(err)}"}
        pending = [c for c in pending if c.id not in outcomes]
    return outcomes


@pytest.fixture(scope="module")
def sweep():
    """Outcomes of all cases, one child per batch, two children at a time."""
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = pool.map(run_cases, by_batch().values())
        return {case_id: outcome for batch in results for case_id, outcome in batch.items()}


def test_case_ids_are_unique():
    ids = [c.id for c in CASES]
    assert len(ids) == len(set(ids))


@pytest.mark.parametrize("c", CASES, ids=[c.id for c in CASES])
def test_bad_input(sweep, c):
    outcome = sweep[c.id]
    assert "died" not in outcome, outcome["died"]
    expected = c.raises if isinstance(c.raises, tuple) else (c.raises,)
    names = [e.__name__ for e in expected if e is not OK]
    raised = outcome["raised"]
    if raised is None:
        assert OK in expected, f"no exception, expected {names}"
        return
    assert any(name in raised for name in names), f"{raised[0]}: {outcome['message']}"
    if c.match:
        assert re.search(c.match, outcome["message"]), outcome["message"]
