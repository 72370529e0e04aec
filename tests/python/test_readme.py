"""What the README promises a new user holds for the module under test."""

import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ostrel_core as oc
from peers import require

README = Path(__file__).resolve().parents[2] / "README.md"
GLIBC = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}


@pytest.fixture(scope="module")
def readme():
    return README.read_text()


def class_table(readme):
    """The first column of each row of "Classes at a glance"."""
    section = readme.split("## Classes at a glance", 1)[1].split("\n## ", 1)[0]
    return [line.split(" | ")[0] for line in section.splitlines() if line.startswith("| `")]


def stub_defaults():
    """{name: {parameter: default}} of every class constructor and module function in the stub."""
    tree = ast.parse((README.parent / "stubs" / "ostrel_core-stubs" / "__init__.pyi").read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            functions.update({node.name: m for m in node.body if isinstance(m, ast.FunctionDef) and m.name == "__init__"})
    defaults = {}
    for name, function in functions.items():
        args = function.args
        positional = args.posonlyargs + args.args
        pairs = list(zip(positional[len(positional) - len(args.defaults) :], args.defaults))
        pairs += [(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None]
        defaults[name] = {a.arg: ast.literal_eval(d) for a, d in pairs}
    return defaults


def class_table_problems(readme):
    section = readme.split("## Classes at a glance", 1)[1].split("\n## ", 1)[0]
    shown = {}
    for cell in class_table(readme):
        for name, args in re.findall(r"`(\w+)(?:\(([^`]*)\))?`", cell):
            shown[name] = args
    public = {name for name in vars(oc) if not name.startswith("_")} | {"__version__"}
    bases = set(re.findall(r"base `(\w+)`", section))
    problems = [f"{name} is not in the table" for name in sorted(public - set(shown) - bases)]
    problems += [f"the table names {name}, which the module lacks" for name in sorted(set(shown) - public)]
    defaults = stub_defaults()
    for name, args in shown.items():
        for key, value in re.findall(r"(\w+)=([^,]+)", args or ""):
            if value.strip() == "...":
                continue
            shown_value, stub_value = ast.literal_eval(value.strip()), defaults[name][key]
            if isinstance(stub_value, float):
                shown_value, stub_value = np.float32(shown_value), np.float32(stub_value)
            if shown_value != stub_value:
                problems.append(f"{name}({key}={value}) but the stub says {stub_value!r}")
    return problems


def test_class_table_names_every_public_name_with_the_stubs_defaults(readme):
    assert class_table_problems(readme) == []


@pytest.mark.parametrize(
    "old, new",
    [
        ("`LeakyReLULayer(alpha=0.01)`", "`LeakyReLULayer(alpha=0.02)`"),
        ("`GELULayer(approximate='none')`", "`GELULayer(approximate='tanh')`"),
        (", `TanhLayer()`", ""),
        ("`set_seed(seed)`", "`set_seed(seed)`, `seed_all()`"),
    ],
)
def test_drifting_class_table_is_caught(readme, old, new):
    assert old in readme
    assert class_table_problems(readme.replace(old, new, 1)) != []


def test_quickstart_trains_and_saves_a_model(readme, tmp_path):
    code = re.search(r"^## Quickstart\n.*?^```python\n(.*?)^```", readme, re.M | re.S).group(1)
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert len(re.findall(r"^Epoch \d+ \| Train Loss: \S+$", result.stdout, re.M)) == 11
    accuracy = float(re.search(r"^accuracy: ([\d.]+)$", result.stdout, re.M).group(1))
    assert accuracy > 0.95
    promised = int(re.search(r"writes a (\d+)-byte weights\s+file", readme).group(1))
    assert (tmp_path / "quickstart.weights.osw").stat().st_size == promised


def test_many_models_on_threads_equal_the_same_trainings_one_by_one(readme, tmp_path):
    require("sklearn", "the example trains on scikit-learn's digits")
    code = re.search(r"^## Many models at once\n.*?^```python\n(.*?)^```", readme, re.M | re.S).group(1)
    code += "assert losses == [train(job) for job in jobs], losses\nprint('same')\n"
    # The module under test, wherever the working directory is.
    env = dict(os.environ, PYTHONPATH=str(Path(oc.__file__).parent))
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"best \(width, lr\): \(\d+, [\d.]+\)\nsame\n", result.stdout), result.stdout


def test_training_options_example_prints_what_the_text_says(readme, tmp_path):
    section = re.search(r"^## Training options\n(.*?)^## ", readme, re.M | re.S).group(1)
    code = re.search(r"^```python\n(.*?)^```", section, re.M | re.S).group(1)
    # Run under redirect_stdout, as a notebook captures output: progress="python"
    # must put the progress lines there, beside the example's own prints.
    runner = (
        "import contextlib, io, sys\n"
        "captured = io.StringIO()\n"
        "with contextlib.redirect_stdout(captured):\n"
        f"    exec(compile({code!r}, 'readme', 'exec'))\n"
        "sys.stdout.write(captured.getvalue())\n"
        # The checkpoint layout's worked sizes are for this model.
        "graph.save_checkpoint('adamw')\n"
        "sgd = oc.JITGraph(model, oc.SGD(0.1, momentum=0.9), loss)\n"
        "train.reset()\n"
        "sgd.trace_batch(train)\n"
        "sgd.save_checkpoint('sgd')\n"
    )
    env = dict(os.environ, PYTHONPATH=str(Path(oc.__file__).parent))
    result = subprocess.run(
        [sys.executable, "-c", runner], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert re.search(r"^hidden +DenseLayer +32 +96$", out, re.M), out
    assert "Total parameters: 162" in out
    epochs = [int(e) for e in re.findall(r"^Epoch (\d+) \| Train Loss: \S+ \| Val Loss: \S+$", out, re.M)]
    lines = re.findall(r"(\w+) progress lines \(epochs ([\d, and]+)\)", section)[0]
    assert epochs == [int(e) for e in re.findall(r"\d+", lines[1])], out
    assert len(epochs) == ["zero", "one", "two", "three", "four", "five", "six"].index(lines[0])
    for promised in re.findall(r"^`((?:epochs run|learning rate now): [^`]+)`", section, re.M):
        assert promised in out, (promised, out)
    accuracy = float(re.search(r"^accuracy: ([\d.]+)$", out, re.M).group(1))
    assert accuracy == pytest.approx(float(re.search(r"an accuracy of ([\d.]+)", section).group(1)), abs=0.005)
    multi = re.search(r"^multi-label accuracy: ([\d.]+) of (\d+) parameters$", out, re.M)
    assert float(multi.group(1)) > 0.98 and multi.group(2) == "162"
    sizes = re.search(r"momentum state takes [^=]+= (\d+) bytes and its Adam state\s+[^=]+= (\d+) bytes", readme)
    assert (tmp_path / "sgd.opt.osw").stat().st_size == int(sizes.group(1))
    assert (tmp_path / "adamw.opt.osw").stat().st_size == int(sizes.group(2))


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
def test_readme_lists_every_runtime_library_the_module_needs(readme):
    dynamic = subprocess.run(["readelf", "-d", oc.__file__], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    assert {"libscipy_openblas.so", "libgomp.so.1"} <= needed
    runtime_section = readme.split("At run time the module needs", 1)[1].split("##", 1)[0]
    assert [lib for lib in sorted(needed - GLIBC) if f"`{lib}`" not in runtime_section] == []


def test_the_blas_loaded_is_the_one_of_the_scipy_openblas32_package():
    # The wheel depends on that package and finds the library in it, not on the system.
    code = (
        "import ostrel_core, scipy_openblas32\n"
        "print(scipy_openblas32.get_lib_dir())\n"
        "print(open('/proc/self/maps').read())\n"
    )
    lines = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    lib_dir, maps = lines.split("\n", 1)
    loaded = {line.split()[-1] for line in maps.splitlines() if "openblas" in line and ".so" in line}
    assert os.path.join(os.path.realpath(lib_dir), "libscipy_openblas.so") in loaded
    assert not any("libopenblas.so" in path for path in loaded), loaded


def test_char_transformer_first_epoch_is_the_one_quoted(readme, tmp_path):
    """The quoted run's first epoch, run again: the same text, model, seed and thread
    count give the same figures to the last printed digit (one epoch of the quoted
    six keeps the test short)."""
    section = re.search(r"^## Sequence models\n(.*?)^## ", readme, re.M | re.S).group(1)
    quoted = re.search(r"^```text\n(.*?)^```", section, re.M | re.S).group(1)
    wanted = [
        line
        for line in quoted.splitlines()
        if re.match(r"(\d+ characters of standard-library source|After one step|Epoch 1:)", line)
    ]
    assert len(wanted) == 3, quoted
    example = README.parent / "examples" / "char_transformer.py"
    env = dict(os.environ, PYTHONPATH=str(Path(oc.__file__).parent))
    result = subprocess.run(
        [sys.executable, str(example), "--epochs", "1", "--sample", "5", "--max-val-loss", "100"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    for line in wanted:
        assert line in result.stdout.splitlines(), (line, result.stdout)


def test_building_a_model_prints_what_the_text_says(readme, tmp_path):
    section = re.search(r"^## Building a model\n(.*?)^## ", readme, re.M | re.S).group(1)
    code = re.search(r"^```python\n(.*?)^```", section, re.M | re.S).group(1)
    # Then the first forward builds it: every size set, the weights drawn.
    code += (
        "import numpy as np\n"
        "model.predict(np.zeros((2, 784), np.float32))\n"
        "print(model.summary(784).splitlines()[-2])\n"
    )
    env = dict(os.environ, PYTHONPATH=str(Path(oc.__file__).parent))
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    promised = " ".join(re.search(r"It prints `([^`]+)`", section).group(1).split())
    lines = result.stdout.splitlines()
    assert lines[0] == promised
    assert re.fullmatch(r"Total parameters: \d+", lines[1]), lines
