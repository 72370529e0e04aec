"""Exact resume: a run stopped after epoch k and resumed in another process from its
checkpoint ends with the weights of an uninterrupted run, bit for bit, with a
shuffled loader, dropout from the shared generator and from a layer's own, batch
normalisation, Adam and a step schedule."""

import sys
import textwrap

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

SETUP = """
    import sys
    import numpy as np
    import ostrel_core as oc
    sys.path.insert(0, {tests!r})
    from sequential import Seq

    oc.set_seed(123)
    rng = np.random.default_rng(0)
    X = rng.standard_normal((90, 6)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, 90)]
    model = Seq(
        oc.DenseLayer(6, 16), oc.BatchNorm1dLayer(16), oc.ReLULayer(), oc.DropoutLayer(0.3),
        oc.DenseLayer(16, 16, seed=4), oc.DropoutLayer(0.2, seed=9), oc.DenseLayer(16, 3),
    )
    optimizer = oc.Adam(0.01)
    graph = oc.JITGraph(model, optimizer, oc.SoftmaxCrossEntropyLoss())
    graph.set_scheduler(oc.StepLR(optimizer, step_size=1, gamma=0.7))
    train = oc.DataLoader(X[:70], y[:70], batch_size=16, shuffle=True)
    val = oc.DataLoader(X[70:], y[70:], batch_size=8, shuffle=True, seed=5)
    # Every epoch counts as an improvement, so the best epoch is the last one.
    fit = dict(val_dataloader=val, tol=float("-inf"), verbose=False)
"""

STRAIGHT = """
    graph.trace_batch(train)
    graph.fast_fit(train, epochs=5, **fit)
    np.savez(sys.argv[1], **model.state_dict(), lr=optimizer.learning_rate)
"""

FIRST_PART = """
    graph.trace_batch(train)
    graph.fast_fit(train, epochs=2, **fit)
    graph.save_checkpoint(sys.argv[1], dataloaders=[train, val])
    # What this process draws after saving must not matter to the resumed run.
    oc.set_seed(999)
"""

RESUMED = """
    oc.set_seed(7)  # the checkpoint's generator state replaces this
    graph.trace_batch(train, step=False)
    graph.load_checkpoint(sys.argv[2], dataloaders=[train, val])
    graph.fast_fit(train, epochs=5, **fit)
    np.savez(sys.argv[1], **model.state_dict(), lr=optimizer.learning_rate)
    assert len(graph.history["train_loss"]) == 5, graph.history
"""


def run(tmp_path, name, body, *args):
    import subprocess
    from pathlib import Path

    script = tmp_path / f"{name}.py"
    script.write_text(textwrap.dedent(SETUP.format(tests=str(Path(__file__).parent))) + textwrap.dedent(body))
    done = subprocess.run([sys.executable, script, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_a_resumed_run_equals_an_uninterrupted_one_bit_for_bit(tmp_path):
    run(tmp_path, "straight", STRAIGHT, tmp_path / "straight.npz")
    run(tmp_path, "first", FIRST_PART, tmp_path / "ckpt")
    assert sorted(p.name for p in tmp_path.glob("ckpt*")) == ["ckpt.opt.osw", "ckpt.resume.osw", "ckpt.weights.osw"]
    run(tmp_path, "resumed", RESUMED, tmp_path / "resumed.npz", tmp_path / "ckpt")
    straight, resumed = np.load(tmp_path / "straight.npz"), np.load(tmp_path / "resumed.npz")
    assert sorted(straight) == sorted(resumed)
    for name in straight:
        np.testing.assert_array_equal(resumed[name], straight[name], err_msg=name)


def make_graph(seed_layer=None, scheduler=True):
    model = Seq(oc.DenseLayer(4, 4, seed=1), oc.DropoutLayer(0.5, seed=seed_layer), oc.DenseLayer(4, 2, seed=2))
    optimizer = oc.SGD(0.1)
    graph = oc.JITGraph(model, optimizer, oc.MSELoss())
    if scheduler:
        graph.set_scheduler(oc.StepLR(optimizer, step_size=1, gamma=0.5))
    X = np.arange(40, dtype=np.float32).reshape(10, 4) / 40
    loader = oc.DataLoader(X, X[:, :2], batch_size=4, seed=3)
    graph.trace_batch(loader)
    return model, graph, loader


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(seed_layer=None), "holds 1 layer generators, the model has 0"),
        (dict(scheduler=False), "saved with a scheduler, the graph has none"),
    ],
)
def test_a_resume_file_that_does_not_fit_changes_nothing(tmp_path, change, message):
    model, graph, loader = make_graph(seed_layer=8)
    graph.fast_fit(loader, epochs=1, verbose=False)
    graph.save_checkpoint(tmp_path / "ckpt", dataloaders=[loader])

    other, other_graph, other_loader = make_graph(**{**dict(seed_layer=8), **change})
    before = other.state_dict()
    with pytest.raises(ValueError, match=message):
        other_graph.load_checkpoint(tmp_path / "ckpt", dataloaders=[other_loader])
    for name, value in other.state_dict().items():
        np.testing.assert_array_equal(value, before[name])


def test_checkpoint_loaders_must_be_the_saved_ones(tmp_path):
    model, graph, loader = make_graph(seed_layer=8)
    graph.save_checkpoint(tmp_path / "ckpt", dataloaders=[loader])
    unseeded = oc.DataLoader(np.zeros((10, 4), np.float32), np.zeros((10, 2), np.float32), batch_size=4)
    with pytest.raises(ValueError, match="holds a generator state, but the loader was built without a seed"):
        graph.load_checkpoint(tmp_path / "ckpt", dataloaders=[unseeded])
    with pytest.raises(ValueError, match="holds 1 loaders, 2 were given"):
        graph.load_checkpoint(tmp_path / "ckpt", dataloaders=[loader, unseeded])
    with pytest.raises(TypeError, match="dataloaders must hold DataLoaders, got None"):
        graph.save_checkpoint(tmp_path / "ckpt", dataloaders=[None])


def test_a_trace_without_a_step_leaves_the_parameters():
    model = Seq(oc.DenseLayer(4, 2, seed=1))
    graph = oc.JITGraph(model, oc.SGD(0.5), oc.MSELoss())
    loader = oc.DataLoader(np.ones((4, 4), np.float32), np.zeros((4, 2), np.float32), batch_size=2, shuffle=False)
    before = model.state_dict()
    loss = graph.trace_batch(loader, step=False)
    assert loss > 0
    for name, value in model.state_dict().items():
        np.testing.assert_array_equal(value, before[name])
    assert np.any(model.parameters()[0].grad != 0)
    graph.fast_loop(loader)
    assert np.any(model.state_dict()["l0.weight"] != before["l0.weight"])
