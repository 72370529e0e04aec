"""Saves that fail keep the previous files; loads that fail change nothing."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

# The child saves a first model, then tries to save a second one while the fault is
# in place. The save must raise, and the folder must hold exactly the first model's
# bytes afterwards: no remnant, no half-replaced pair, no temporary file.
FAILED_SAVE = r"""
import os, resource, sys
import numpy as np
import ostrel_core as oc
from sequential import Seq

operation, fault, folder = sys.argv[1:]

def graph(seed):
    oc.set_seed(seed)
    model = Seq(oc.DenseLayer(32, 64))
    g = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    g.trace_batch(oc.DataLoader(np.ones((4, 32), np.float32), np.ones((4, 64), np.float32), 4))
    return model, g

def save(model, g):
    if operation == "save_weights":
        model.save_weights(os.path.join(folder, "m.weights.osw"))
    else:
        g.save_checkpoint(os.path.join(folder, "m"))

def snapshot():
    paths = {name: os.path.join(folder, name) for name in sorted(os.listdir(folder))}
    return {name: open(p, "rb").read() if os.path.isfile(p) else "folder" for name, p in paths.items()}

first = graph(1)
save(*first)
before = snapshot()
second = graph(2)

if fault == "file_size_limit":
    # Between the weights file's size and the optimizer state's: a checkpoint's
    # weights file fits, its state file does not.
    sizes = sorted(len(before[name]) for name in ("m.weights.osw", "m.opt.osw") if name in before)
    limit = sizes[0] // 2 if len(sizes) == 1 else (sizes[0] + sizes[1]) // 2
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
elif fault == "state_path_is_a_directory":
    os.remove(os.path.join(folder, "m.opt.osw"))
    os.mkdir(os.path.join(folder, "m.opt.osw"))
    before = snapshot()
elif fault == "read_only_folder":
    if os.geteuid() == 0:  # permissions do not bind root: act as an ordinary user
        for path in [folder] + [os.path.join(folder, name) for name in before]:
            os.chown(path, 65534, 65534)
        os.setgid(65534)
        os.setuid(65534)
    # The weights file itself stays writable in place; the state file does not.
    os.chmod(folder, 0o555)
    if operation == "save_checkpoint":
        os.chmod(os.path.join(folder, "m.opt.osw"), 0o444)

try:
    save(*second)
except RuntimeError as e:
    print("raised:", e)
else:
    sys.exit("the save succeeded")
after = snapshot()
if after != before:
    sys.exit(f"files changed: {sorted(before)} -> {sorted(after)}, "
             f"sizes {[len(b) for b in before.values()]} -> {[len(b) for b in after.values()]}")
print("ok")
"""


@pytest.mark.parametrize(
    "operation, fault, message",
    [
        ("save_weights", "file_size_limit", "^raised: Failed to write weights file: .*m.weights.osw$"),
        ("save_weights", "read_only_folder", "^raised: Cannot open file for writing: .*m.weights.osw$"),
        ("save_checkpoint", "file_size_limit", "^raised: Failed to write optimizer state file: .*m.opt.osw$"),
        ("save_checkpoint", "state_path_is_a_directory", "^raised: Cannot open file for writing: .*m.opt.osw$"),
        ("save_checkpoint", "read_only_folder", "^raised: Cannot open file for writing: .*m.weights.osw$"),
    ],
)
def test_failed_save_keeps_the_previous_files(run_isolated, operation, fault, message):
    # Under the system's temporary folder, which any user can reach.
    folder = tempfile.mkdtemp(prefix="ostrel_saves_")
    here = os.path.dirname(__file__)
    code = f"import sys; sys.argv[1:] = {[operation, fault, folder]!r}; sys.path.insert(0, {here!r})\n"
    result = run_isolated(code + FAILED_SAVE)
    os.chmod(folder, 0o755)
    shutil.rmtree(folder)
    assert result.returncode == 0, result.stdout + result.stderr
    raised, ok = result.stdout.splitlines()
    assert re.match(message, raised), raised
    assert ok == "ok"


def test_save_follows_a_symbolic_link_and_keeps_the_permissions(tmp_path):
    real = tmp_path / "real.osw"
    real.write_bytes(b"old")
    os.chmod(real, 0o640)
    link = tmp_path / "link.osw"
    link.symlink_to(real)
    model = oc.Module()
    model.register_module("d", oc.DenseLayer(1, 2))
    model.save_weights(str(link))
    assert link.is_symlink()
    assert len(real.read_bytes()) == 86
    assert os.stat(real).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.osw", "real.osw"]


def trained(seed, model=None):
    """A traced Adam graph over a small Module, after one step."""
    oc.set_seed(seed)
    if model is None:
        model = Seq(oc.DenseLayer(3, 2))
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    graph.trace_batch(oc.DataLoader(np.ones((4, 3), np.float32), np.zeros((4, 2), np.float32), 4))
    return model, graph


def values(model):
    return [p.data.copy() for p in model.parameters()]


def assert_unchanged(model, before):
    for value, old in zip(values(model), before):
        np.testing.assert_array_equal(value, old)


def state_bytes(graph, path):
    graph.save_checkpoint(str(path))
    return (path.parent / (path.name + ".opt.osw")).read_bytes()


def break_state_file(kind, path):
    if kind == "truncated":
        path.write_bytes(path.read_bytes()[:-3])
    elif kind == "directory":
        path.unlink()
        path.mkdir()
    elif kind == "symlink_loop":
        path.unlink()
        path.symlink_to(path)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("truncated", "^Malformed optimizer state file: {} \\(the file ends inside second moment 1\\)$"),
        ("directory", "^Cannot open file for reading: {}$"),
        ("symlink_loop", "^Cannot open file for reading: {}$"),
    ],
)
def test_failed_checkpoint_load_changes_nothing(tmp_path, kind, message):
    _, source = trained(1)
    base = tmp_path / "ckpt"
    source.save_checkpoint(str(base))
    state = tmp_path / "ckpt.opt.osw"
    break_state_file(kind, state)

    model, graph = trained(2)
    weights, moments = values(model), state_bytes(graph, tmp_path / "before")
    with pytest.raises(RuntimeError, match=message.format(re.escape(str(state)))):
        graph.load_checkpoint(str(base))
    assert_unchanged(model, weights)
    assert state_bytes(graph, tmp_path / "after") == moments


def test_nul_byte_in_a_checkpoint_path_is_refused(tmp_path):
    # A single layer: only the optimizer state file is involved.
    _, graph = trained(1, oc.DenseLayer(3, 2))
    base = str(tmp_path / "a\0b")
    # The message ends at the NUL byte on its way to Python.
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: "):
        graph.save_checkpoint(base)
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: "):
        graph.load_checkpoint(base)
    assert os.listdir(tmp_path) == []


# The child lets a file-size limit kill it (SIGXFSZ, which Python ignores by
# default) in the middle of writing its temporary file.
KILLED_SAVE = r"""
import resource, signal, sys
import ostrel_core as oc
from sequential import Seq
model = Seq(oc.DenseLayer(100, 100))
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (10_000, resource.RLIM_INFINITY))
model.save_weights(sys.argv[1])
"""


def test_a_save_killed_mid_write_leaves_a_temporary_that_the_next_save_removes(run_isolated, tmp_path):
    target = tmp_path / "w.osw"
    here = os.path.dirname(__file__)
    code = f"import sys; sys.argv[1:] = [{str(target)!r}]; sys.path.insert(0, {here!r})\n"
    child = run_isolated(code + KILLED_SAVE)
    assert child.returncode == -signal.SIGXFSZ, child.stderr
    leftovers = os.listdir(tmp_path)
    assert len(leftovers) == 1 and re.fullmatch(r"w\.osw\.tmp\d+\.0", leftovers[0]), leftovers
    assert 0 < os.path.getsize(tmp_path / leftovers[0]) <= 10_000

    model = Seq(oc.DenseLayer(2, 2))
    model.save_weights(str(target))
    assert os.listdir(tmp_path) == ["w.osw"]
    Seq(oc.DenseLayer(2, 2)).load_weights(str(target))


def test_the_next_save_removes_only_temporaries_of_processes_gone(tmp_path):
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    live = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        names = {
            f"w.osw.tmp{dead.pid}.0": False,  # removed
            f"w.osw.tmp{dead.pid}.17": False,  # removed
            f"w.osw.tmp{live.pid}.0": True,  # a live process may be writing it
            f"w.osw.tmp{os.getpid()}.9": True,  # this process's own
            f"other.osw.tmp{dead.pid}.0": True,  # another target's
            f"w.osw.tmp{dead.pid}.0.bak": True,  # not a temporary's name
            f"w.osw.tmpx{dead.pid}.0": True,
            "w.osw.tmp.0": True,
        }
        for name in names:
            (tmp_path / name).write_bytes(b"partial")
        Seq(oc.DenseLayer(2, 2)).save_weights(str(tmp_path / "w.osw"))
        expected = sorted(["w.osw"] + [name for name, kept in names.items() if kept])
        assert sorted(os.listdir(tmp_path)) == expected
    finally:
        live.stdin.close()
        live.wait()
