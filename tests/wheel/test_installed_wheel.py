"""The repaired wheel, installed in a fresh virtual environment (scripts/wheel.sh --check).

Run only there: these tests check the installed module, its libraries and what
it loads, against the environment it was installed into.
"""

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import ostrel_core as oc

VENV = Path(sys.prefix).resolve()
MODULE = Path(oc.__file__).resolve()
# What the module may take from the machine: the C and C++ run-time libraries, all
# of them in every manylinux policy's list. Everything else comes with the wheel or
# with the packages it depends on.
RUNTIMES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
    "libstdc++.so.6", "libgcc_s.so.1",
}


def is_runtime(name: str) -> bool:
    return name in RUNTIMES or re.fullmatch(r"ld-linux[-\w.]*\.so\.\d", name) is not None


def dynamic_section(path: Path) -> tuple[list[str], list[str]]:
    """(NEEDED entries, RUNPATH or RPATH folders) of an ELF file, from readelf."""
    text = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", text)
    folders = [f for paths in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*?)\]", text)
               for f in paths.split(":") if f]
    return needed, folders


def test_the_module_is_the_installed_one():
    assert MODULE.is_relative_to(VENV), MODULE
    assert Path(sysconfig.get_paths()["platlib"]).resolve() == MODULE.parent


def test_every_library_needed_is_a_runtime_or_lies_in_the_environment():
    """Follows NEEDED from the module through every library it reaches, as the
    loader would: by the RUNPATH of the file that names it."""
    seen, problems, found = set(), [], {}
    todo = [MODULE]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        needed, folders = dynamic_section(path)
        for folder in folders:
            if not folder.startswith("$ORIGIN"):
                problems.append(f"{path.name} searches {folder}, outside the environment")
        for name in needed:
            if is_runtime(name):
                continue
            places = [Path(f.replace("$ORIGIN", str(path.parent))) / name for f in folders]
            where = next((p.resolve() for p in places if p.exists()), None)
            if where is None or not where.is_relative_to(VENV):
                problems.append(f"{path.name} needs {name}, found at {where}")
            else:
                found[name] = where
                todo.append(where)
    assert problems == []
    # The OpenMP runtime is the wheel's own copy; the BLAS is the dependency's.
    gomp = [where for name, where in found.items() if name.startswith("libgomp")]
    assert [p.parent.name for p in gomp] == ["ostrel_core.libs"], found
    assert found["libscipy_openblas.so"].parent.parent.name == "scipy_openblas32", found


def test_what_importing_loads_comes_from_the_environment_or_is_a_runtime():
    """The libraries the loader maps for the module: after NumPy, which brings its own."""
    code = (
        "import numpy\n"
        "def libraries():\n"
        "    return {line.split()[-1] for line in open('/proc/self/maps') if '.so' in line}\n"
        "before = libraries()\n"
        "import ostrel_core\n"
        "print('\\n'.join(sorted(libraries() - before)))\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    loaded = [Path(line) for line in out.splitlines()]
    assert MODULE in loaded
    foreign = [p for p in loaded if not p.resolve().is_relative_to(VENV) and not is_runtime(p.name)]
    assert foreign == []
    assert any(p.name.startswith("libgomp") and p.parent.name == "ostrel_core.libs" for p in loaded), loaded
    assert any(p.name == "libscipy_openblas.so" for p in loaded), loaded


def test_trains_a_small_convolutional_network_on_two_threads():
    """A bright bar on the left or right of a 6x6 image: the convolution runs its
    OpenMP loop, the dense layer its BLAS product."""
    oc.set_seed(0)
    oc.set_num_threads(2)
    rng = np.random.default_rng(0)
    n = 256
    side = rng.integers(0, 2, size=n)
    images = rng.normal(0, 0.3, size=(n, 1, 6, 6)).astype(np.float32)
    for image, s, row, col in zip(images, side, rng.integers(0, 5, n), rng.integers(0, 2, n)):
        image[0, row : row + 2, col + 3 * s] += 2.0
    x, y = images.reshape(n, 36), np.eye(2, dtype=np.float32)[side]
    train, held_out = slice(0, 192), slice(192, n)
    model = oc.Sequential(oc.Conv2dLayer(1, 4, kernel_size=3, pad=1), oc.ReLULayer(), oc.DenseLayer(None, 2))
    loader = oc.DataLoader(x[train], y[train], batch_size=32)
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.SoftmaxCrossEntropyLoss())

    def accuracy() -> float:
        return float(np.mean(model.predict(x[held_out]).argmax(axis=1) == side[held_out]))

    untrained = accuracy()
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=10, verbose=False)
    assert untrained < 0.8
    assert accuracy() >= 0.95
