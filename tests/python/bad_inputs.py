"""The runner of the bad-input tests (test_bad_inputs_*.py): every public member of
ostrel_core called the way a careless or hostile caller would.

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

def no_input_columns(layer):
    """The layer reshaped from Python to take rows of no columns (sizes below 1 cannot be built)."""
    tensors = Seq(layer).named_parameters()
    if isinstance(layer, oc.DenseLayer):
        tensors["l0.weight"].data = np.zeros((0, tensors["l0.weight"].data.shape[1]), np.float32)
    else:  # batch normalisation: every per-feature row
        for t in tensors.values():
            t.data = np.zeros((1, 0), np.float32)
    return layer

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


def said(message):
    """A regex for exactly this message."""
    return "^" + re.escape(message) + "$"


# What a matrix argument that holds more than two dimensions is told.
RESHAPE = r"^expected a 2-D array with one sample per row, got shape \(\d+, 2, 2\): reshape it to \(\d+, 4\)$"


def refused_matrix(name, otherwise=NOT_CONVERTIBLE):
    """The message for REFUSED_MATRICES[name]: the reshape hint for the 3-D ones."""
    return RESHAPE if "three_d" in name else otherwise
NO_TAPE = r"^No active tape context\.$"
PURE_MODULE = re.escape('Tried to call pure virtual function "Module::forward"')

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
    "float16": "values(4, 3).astype(np.float16)",
    "uint64": "(values(4, 3) > 0).astype(np.uint64) * 2**40",
    "object_floats": "values(4, 3).astype(object)",
    "object_mixed_numbers": (
        "np.array([[1, 2.5, True], [np.int8(3), np.float16(0.5), np.bool_(False)], "
        "[__import__('fractions').Fraction(1, 2), __import__('decimal').Decimal('2.5'), 2**40], [0, -1, 1e30]], "
        "dtype=object)"
    ),
}
# Objects a matrix argument refuses.
REFUSED_MATRICES = {
    "none": "None",
    "str": "'abc'",
    "dict": "{}",
    "object": "object()",
    "ragged": "[[1.0, 2.0], [3.0]]",
    "scalar": "np.float32(3)",
    "three_d": "np.zeros((2, 2, 2), np.float32)",
    "empty_three_d": "np.zeros((0, 2, 2), np.float32)",
}

# Arrays of two rows and one column that hold no numbers, though NumPy would cast
# most of them to float32 (dates to day counts, None to NaN, digit strings to
# their values), with the dtype a refusal names.
NON_NUMERIC_ARRAYS = {
    "datetime64": ("np.array([['2020-01-01'], ['2020-01-02']], 'datetime64[D]')", "datetime64[D]"),
    "timedelta64": ("np.array([[1], [2]], 'timedelta64[s]')", "timedelta64[s]"),
    "str_digits": ("np.array([['1.0'], ['2']])", "<U3"),
    "bytes_digits": ("np.array([[b'1.0'], [b'2']])", "|S3"),
    "list_of_digit_strings": ("[['1.0'], ['2']]", "<U3"),
    "str_array": ("np.array([['a'], ['b']])", "<U1"),
    "object_none": ("np.array([[1.0], [None]], dtype=object)", "object holding None"),
    "list_with_none": ("[[1.0], [None]]", "object holding None"),
    "object_digit_string": ("np.array([[1.0], ['2']], dtype=object)", "object holding a value of type str"),
    "object_timedelta": (
        "np.array([[1.0], [np.timedelta64(2, 's')]], dtype=object)",
        "object holding a value of type timedelta64",
    ),
    "object_complex": ("np.array([[1.0], [2j]], dtype=object)", "object holding a value of type complex"),
    "object_array": ("np.array([[1.0], [object()]])", "object holding a value of type object"),
    "complex": ("np.array([[1 + 2j], [3]])", "complex128"),
    "complex_zero_imaginary": ("np.array([[1], [2]], np.complex64)", "complex64"),
}


def non_numeric(dtype):
    """The refusal of an array of the given dtype (and content, for object arrays)."""
    return "^" + re.escape(f"expected numeric input (bool, integer or float values), got an array of dtype {dtype}") + "$"


def by_batch(cases):
    batches = {}
    for c in cases:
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


def sweep(cases):
    """Outcomes of all cases, one child per batch, two children at a time."""
    ids = [c.id for c in cases]
    assert len(ids) == len(set(ids)), "case ids must be unique"
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = pool.map(run_cases, by_batch(cases).values())
        return {case_id: outcome for batch in results for case_id, outcome in batch.items()}


def bad_input_test(cases):
    """The test of a file's case table: one parametrized case each, all of them
    run by one sweep on first use."""
    outcomes = {}

    @pytest.mark.parametrize("c", cases, ids=[c.id for c in cases])
    def test_bad_input(c):
        if not outcomes:
            outcomes.update(sweep(cases))
        check(outcomes[c.id], c)

    return test_bad_input


def check(outcome, c):
    """Fails unless the case ended as it expects."""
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
