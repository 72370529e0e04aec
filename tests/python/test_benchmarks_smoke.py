"""The training benchmark: its hand-written NumPy baseline and one smoke run end to end.

A baseline with a wrong gradient or a system trained on a different loss would still
produce timings; these tests make sure the figures compare like with like.
"""

import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from ostrel_bench.numpy_net import NumpyNet, NumpyOptimizer
from ostrel_bench.workloads import BatchNorm, Dense, Dropout, ReLU
from peers import require

BENCH = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "bench.py"


class RepeatingRandom:
    """Dropout's random source, returning the same draws every call so that finite
    differences see one fixed function."""

    def __init__(self, values):
        self.values = values

    def random(self, shape, dtype):
        return self.values[: shape[0], : shape[1]].astype(dtype)


LAYERS = (Dense(5, 6), BatchNorm(6), ReLU(), Dropout(0.3), Dense(6, 3))


def small_net(rng):
    init = [
        [rng.standard_normal((5, 6)), rng.standard_normal((1, 6))],
        [1.0 + 0.3 * rng.standard_normal((1, 6)), 0.3 * rng.standard_normal((1, 6))],
        [],
        [],
        [rng.standard_normal((6, 3)), rng.standard_normal((1, 3))],
    ]
    return NumpyNet(LAYERS, init, RepeatingRandom(rng.random((8, 6))))


@pytest.mark.parametrize("loss", ["ce", "mse"])
def test_numpy_baseline_gradients_match_central_differences(loss):
    rng = np.random.default_rng(7)
    net = small_net(rng)
    x = rng.standard_normal((7, 5))
    target = rng.integers(0, 3, 7) if loss == "ce" else rng.standard_normal((7, 3))
    loss_fn = NumpyNet.softmax_cross_entropy if loss == "ce" else NumpyNet.mse

    def value():
        return loss_fn(net.forward(x), target)[0]

    _, grad = loss_fn(net.forward(x), target)
    net.backward(grad)
    analytic = [g.copy() for g in net.grads]
    h = 1e-6
    for param, expected in zip(net.params, analytic):
        numeric = np.zeros_like(param)
        for index in np.ndindex(param.shape):
            saved = param[index]
            param[index] = saved + h
            up = value()
            param[index] = saved - h
            down = value()
            param[index] = saved
            numeric[index] = (up - down) / (2 * h)
        np.testing.assert_allclose(expected, numeric, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize(
    "loss, predictions, target, value, grad",
    [
        # Squared errors summed over columns, averaged over rows: 30 / 2.
        ("mse", [[1.0, 2.0], [3.0, 4.0]], np.zeros((2, 2)), 15.0, [[1.0, 2.0], [3.0, 4.0]]),
        ("ce", [[0.0, 0.0]], np.array([0]), math.log(2.0), [[-0.5, 0.5]]),
        ("ce", [[1000.0, 0.0]], np.array([1]), 1000.0, [[1.0, -1.0]]),
    ],
)
def test_numpy_baseline_losses_use_the_engine_definitions(loss, predictions, target, value, grad):
    loss_fn = NumpyNet.softmax_cross_entropy if loss == "ce" else NumpyNet.mse
    got, got_grad = loss_fn(np.array(predictions), target)
    assert got == pytest.approx(value)
    np.testing.assert_allclose(got_grad, grad)


@pytest.mark.parametrize("kind, lr, expected", [("sgd", 0.1, 1.0 - 0.1 * 2.0), ("adam", 0.01, 1.0 - 0.01)])
def test_numpy_baseline_optimizer_first_step(kind, lr, expected):
    param = np.full((2, 3), 1.0, np.float32)
    grad = np.full((2, 3), 2.0, np.float32)
    grad[1] = -2.0
    optimizer = NumpyOptimizer(kind, lr, [param], [grad])
    optimizer.step()
    # The first Adam step moves every element by almost exactly lr against its gradient.
    np.testing.assert_allclose(param[0], expected, rtol=1e-6)
    np.testing.assert_allclose(param[1], 2.0 - expected, rtol=1e-6)


@pytest.mark.parametrize(
    "kind, lr, momentum, weight_decay",
    [("sgd", 0.1, 0.0, 0.0), ("sgd", 0.1, 0.9, 0.0), ("adam", 0.01, 0.0, 0.0), ("adam", 0.01, 0.0, 0.1)],
    ids=["sgd", "sgd-momentum", "adam", "adamw"],
)
def test_numpy_baseline_optimizer_follows_torch_optim(kind, lr, momentum, weight_decay):
    torch = require("torch", "the baseline's optimizers are checked against torch.optim")
    rng = np.random.default_rng(3)
    start = rng.standard_normal((4, 3)).astype(np.float32)
    grads = rng.standard_normal((5, 4, 3)).astype(np.float32)
    param, grad = start.copy(), np.zeros_like(start)
    ours = NumpyOptimizer(kind, lr, [param], [grad], momentum, weight_decay)
    reference = torch.nn.Parameter(torch.from_numpy(start.copy()))
    if kind == "sgd":
        theirs = torch.optim.SGD([reference], lr=lr, momentum=momentum)
    else:
        theirs = torch.optim.AdamW([reference], lr=lr, weight_decay=weight_decay)
    for g in grads:  # several steps, so that momentum and moments carry over
        grad[...] = g
        ours.step()
        reference.grad = torch.from_numpy(g.copy())
        theirs.step()
    np.testing.assert_allclose(param, reference.detach().numpy(), rtol=1e-5, atol=1e-6)
    assert not np.allclose(param, start)


def quick_run(tmp_path, workloads, systems, *options):
    """A --quick run of the benchmark in a child process: its printed table and its
    results per workload."""
    out = tmp_path / "results.json"
    process = subprocess.run(
        [sys.executable, str(BENCH), "--quick", "--workloads", workloads, "--systems", systems, "--json", str(out),
         *options],
        capture_output=True, text=True, timeout=600,
    )
    assert process.returncode == 0, process.stderr
    return process.stdout, json.loads(out.read_text())["workloads"]


def test_quick_run_prints_one_table_and_systems_agree_on_the_loss(tmp_path):
    require("torch", "PyTorch eager is one of the systems compared")
    require("sklearn", "scikit-learn's MLP is one of the systems compared")
    stdout, results = quick_run(tmp_path, "A,C", "ostrel,torch,sklearn,numpy,gemm")
    assert "threads: 1 for every system" in stdout
    assert stdout.count("time / ostrel_core") == 2  # explanation and the table header
    assert sorted(results) == ["A", "C"]
    for key, workload in results.items():
        systems = workload["systems"]
        failed = {name: r for name, r in systems.items() if isinstance(r, str) and r.startswith("failed")}
        assert not failed, failed
        reference = systems["numpy loop"]["loss"]
        assert math.isfinite(reference)
        assert systems["gemm floor"]["per_epoch"] > 0
        # Same data, architecture, loss and learning rate: after the same epochs every
        # system's training loss lands close to the others (scikit-learn draws its own
        # initial weights, hence the margin).
        assert {"ostrel_core", "pytorch eager", "scikit-learn"} <= set(systems), sorted(systems)
        for name, result in systems.items():
            if isinstance(result, dict) and result["loss"] is not None:
                assert result["loss"] == pytest.approx(reference, rel=0.25), (key, name)


def test_quick_run_of_the_convolution_and_inference_workloads(tmp_path):
    require("torch", "the CNN and inference workloads are compared with PyTorch eager")
    _, results = quick_run(tmp_path, "F,G", "ostrel,torch,numpy,gemm")
    cnn, inference = results["F"]["systems"], results["G"]["systems"]
    # The CNN trains from the same initial weights in both systems; the numpy loop
    # and the GEMM floor have no convolution.
    assert cnn["ostrel_core"]["loss"] == pytest.approx(cnn["pytorch eager"]["loss"], rel=0.25)
    assert cnn["numpy loop"].startswith("n/a") and cnn["gemm floor"].startswith("n/a")
    # Inference has no loss; every system that can predict is timed.
    for name in ("ostrel_core", "pytorch eager", "numpy loop", "gemm floor"):
        assert inference[name]["per_epoch"] > 0 and inference[name]["loss"] is None, name


def test_quick_run_of_the_mnist_shaped_networks(tmp_path):
    # Pooling, strided convolutions and residual blocks built alike in both systems
    # from the same weights train to the same loss; the MLP's predict is timed.
    require("torch", "the networks are compared with PyTorch eager")
    stdout, results = quick_run(tmp_path, "K,L,M,N,O", "ostrel,torch")
    assert stdout.count("ostrel <= 0.6x") == 3
    for key in ("K", "L", "M", "N"):
        systems = results[key]["systems"]
        reference = systems["pytorch eager"]["loss"]
        assert systems["ostrel_core"]["loss"] == pytest.approx(reference, rel=0.25, abs=1e-3), key
    assert results["O"]["steps"] == 1
    assert all(results["O"]["systems"][name]["per_epoch"] > 0 for name in ("ostrel_core", "pytorch eager"))


def test_quick_predict_run_times_each_model_against_pytorch(tmp_path):
    require("torch", "predict is compared with PyTorch eager")
    stdout, results = quick_run(tmp_path, "C,E", "ostrel,torch", "--predict")
    assert stdout.count("ostrel <= 0.8x") == 2
    for key in ("C", "E"):
        assert results[key]["steps"] == 1, key  # all rows in one pass
        for name in ("ostrel_core", "pytorch eager"):
            result = results[key]["systems"][name]
            assert result["per_epoch"] > 0 and result["loss"] is None, (key, name)


def test_quick_run_of_the_optimizer_variants_of_the_tiny_mlp(tmp_path):
    require("torch", "the variants are compared with torch.optim's SGD with momentum and AdamW")
    require("sklearn", "the tiny MLP trains on scikit-learn's digits")
    stdout, results = quick_run(tmp_path, "H,I", "ostrel,torch,sklearn,numpy")
    assert "SGD (momentum 0.9) lr 0.01" in stdout and "AdamW (decay 0.01) lr 0.001" in stdout
    assert stdout.count("ostrel <= 0.2x") == 2
    losses = {key: workload["systems"] for key, workload in results.items()}
    # scikit-learn has SGD with momentum but no decoupled weight decay.
    assert losses["I"]["scikit-learn"].startswith("n/a")
    # A run without the momentum (ten times shorter steps) would end far above the others.
    for name in ("ostrel_core", "pytorch eager", "scikit-learn"):
        assert losses["H"][name]["loss"] == pytest.approx(losses["H"]["numpy loop"]["loss"], rel=0.25), name
    for name in ("ostrel_core", "pytorch eager"):
        assert losses["I"][name]["loss"] == pytest.approx(losses["I"]["numpy loop"]["loss"], rel=0.25), name


def test_the_transformer_workload_trains_one_model_in_both_systems(tmp_path):
    """PyTorch's twin of the char transformer, loaded with the same starting weights,
    computes the engine model's scores; then a quick run trains both to close losses."""
    torch = require("torch", "the sequence workload is compared with PyTorch eager")
    from ostrel_bench.data import initial_weights, make_data
    from ostrel_bench.systems.ostrel import OstrelSystem
    from ostrel_bench.systems.torch_eager import TorchSystem
    from ostrel_bench.workloads import WORKLOADS

    wl = WORKLOADS["P"]
    data, init = make_data(wl, quick=True), initial_weights(wl)
    ours = OstrelSystem()
    ours.load()
    theirs = TorchSystem()
    theirs.load()
    kind = wl.layers[0]
    scores = ours.build(wl, init).predict(data.x[:3]).reshape(3, kind.length, kind.vocab)
    with torch.no_grad():
        expected = theirs.build(wl, init).eval()(torch.from_numpy(data.x[:3]).long()).numpy()
    np.testing.assert_allclose(scores, expected, rtol=1e-3, atol=1e-3)

    _, results = quick_run(tmp_path, "P", "ostrel,torch,numpy")
    systems = results["P"]["systems"]
    assert systems["numpy loop"].startswith("n/a")
    assert systems["ostrel_core"]["loss"] == pytest.approx(systems["pytorch eager"]["loss"], rel=0.1)
