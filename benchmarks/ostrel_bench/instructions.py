"""Instruction counts of a short fixed run of each workload, under callgrind.

Timings on a shared machine move by tens of percent; the number of instructions
ostrel_core executes for the same work does not, so a change in it from one
commit to the next is a change in the engine. One child process runs every chosen
workload under `valgrind --tool=callgrind`, each inside its own `operator.call`,
and callgrind counts only inside those calls (one profile part per call): data,
model and trace are built outside, the counted part is `fast_loop` over a fixed
number of batches (or one `predict`). The child runs with one thread and on
synthetic data of the workload's shape (no data set to import).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from .workloads import SEED, Classes, Digits, Regression, Conv, Dense, Text

STEPS = 8  # training batches counted per workload
PREDICT_ROWS = 512  # rows of the counted predict
# A C function of the interpreter that nothing else in the child calls.
TOGGLE = "_operator_call"


def input_columns(wl):
    first = wl.layers[0]
    if isinstance(first, Conv):
        return first.c_in * first.height * first.width
    assert isinstance(first, Dense)
    return first.n_in


def synthetic_data(wl, rows):
    import numpy as np

    rng = np.random.default_rng(SEED)
    if isinstance(wl.data, Text):  # random ids and next-token targets
        kind = wl.layers[0]
        ids = rng.integers(0, kind.vocab, (rows, kind.length + 1)).astype(np.float32)
        return ids[:, :-1].copy(), ids[:, 1:].copy()
    cols = input_columns(wl)
    if isinstance(wl.data, Digits):
        x = rng.random((rows, cols), dtype=np.float32)
    else:
        x = rng.standard_normal((rows, cols), dtype=np.float32)
    if isinstance(wl.data, Regression):
        return x, rng.standard_normal((rows, 1), dtype=np.float32)
    classes = wl.data.classes if isinstance(wl.data, Classes) else 10
    return x, np.eye(classes, dtype=np.float32)[rng.integers(0, classes, rows)]


def prepare(wl):
    """Everything but the counted work; returns the counted work as a function."""
    from .data import initial_weights
    from .systems.ostrel import OstrelSystem

    system = OstrelSystem()
    system.load()
    oc = system.oc
    oc.set_seed(SEED)
    model = system.build(wl, initial_weights(wl))
    if wl.inference:
        x, _ = synthetic_data(wl, PREDICT_ROWS)
        model.predict(x)  # first-call costs (imports, lazy set-up) stay uncounted
        return lambda: model.predict(x)
    x, y = synthetic_data(wl, (STEPS + 1) * wl.batch)
    loader = oc.DataLoader(x, y, wl.batch, True, False)
    optimizer = system.optimizer(wl)
    graph = oc.JITGraph(model, optimizer, system.loss(wl))
    graph.trace_batch(loader)
    return lambda: graph.fast_loop(loader)


def child(keys, predict):
    """Runs inside callgrind: one operator.call per workload."""
    import operator

    from .workloads import WORKLOADS, predict_twin

    for key in keys:
        operator.call(prepare(predict_twin(WORKLOADS[key]) if predict else WORKLOADS[key]))


def counted_work(wl):
    return f"predict of {PREDICT_ROWS} rows" if wl.inference else f"{STEPS} training steps"


def measure(workloads, predict):
    """Instructions per workload (key -> count), or a note when valgrind is missing.
    `predict`: the workloads are predict twins (the child builds them again)."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return "valgrind not installed"
    keys = [wl.key for wl in workloads]
    package_parent = str(pathlib.Path(__file__).resolve().parent.parent)
    env = dict(os.environ)
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[variable] = "1"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, env.get("PYTHONPATH")]))
    code = f"from ostrel_bench.instructions import child; child({keys!r}, {predict!r})"
    with tempfile.TemporaryDirectory() as folder:
        out = pathlib.Path(folder) / "callgrind.out"
        process = subprocess.run(
            [valgrind, "--tool=callgrind", f"--toggle-collect={TOGGLE}", f"--dump-after={TOGGLE}",
             f"--callgrind-out-file={out}", sys.executable, "-c", code],
            env=env, capture_output=True, text=True,
        )
        if process.returncode != 0:
            last = process.stderr.strip().splitlines()[-1:] or ["no output"]
            return f"callgrind run failed: {last[0]}"
        counts = []
        for part in range(1, len(keys) + 1):
            text = pathlib.Path(f"{out}.{part}").read_text()
            counts.append(int(re.search(r"^summary:\s*(\d+)", text, re.MULTILINE).group(1)))
    return dict(zip(keys, counts))
