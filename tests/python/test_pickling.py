"""pickle, copy.deepcopy and cloudpickle of layers, models, optimisers and loaders,
and Module.state_dict / load_state_dict.

A copy is checked by what it does: it predicts what the original predicts and,
trained on the same batches after the same seed, ends bit for bit where the
original ends, which needs every hyper-parameter, tensor, flag and generator
state to have come through.
"""

import copy
import pickle
import textwrap

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

RNG = np.random.default_rng(0)
X = RNG.standard_normal((24, 8)).astype(np.float32)
Y = RNG.standard_normal((24, 2)).astype(np.float32)

# (layer between Dense(8, 8) and Dense(width, 2), width of its output)
MIDDLE_LAYERS = {
    "dense": (lambda: oc.DenseLayer(8, 5, seed=3), 5),
    "conv": (lambda: oc.Conv2dLayer(2, 3, 2, 2, 2, pad=1, seed=4), 27),
    "maxpool": (lambda: oc.MaxPool2dLayer(2, 2, 2, 2, stride=1, pad=1), 18),
    "avgpool": (lambda: oc.AvgPool2dLayer(2, 2, 2, 2), 2),
    "batchnorm": (lambda: oc.BatchNorm1dLayer(8, eps=1e-3, momentum=0.3), 8),
    "batchnorm2d": (lambda: oc.BatchNorm2dLayer(2, eps=1e-3, momentum=0.3), 8),
    "globalavgpool": (lambda: oc.GlobalAvgPool2dLayer(4), 4),
    "layernorm": (lambda: oc.LayerNormLayer(4, eps=1e-3), 8),
    "attention": (lambda: oc.MultiHeadAttentionLayer(4, 2, seed=6), 8),
    "attention_causal": (lambda: oc.MultiHeadAttentionLayer(2, 2, causal=True, seed=7), 8),
    "dropout_shared": (lambda: oc.DropoutLayer(0.4), 8),
    "dropout_own": (lambda: oc.DropoutLayer(0.3, seed=11), 8),
    "leaky": (lambda: oc.LeakyReLULayer(0.2), 8),
    "relu": (lambda: oc.ReLULayer(), 8),
    "sigmoid": (lambda: oc.SigmoidLayer(), 8),
    "tanh": (lambda: oc.TanhLayer(), 8),
    "gelu": (lambda: oc.GELULayer(approximate="tanh"), 8),
}
IDS = RNG.integers(0, 6, X.shape).astype(np.float32)

# name: (layers of the model, its inputs)
MODELS = {
    name: (lambda make=make, width=width: [oc.DenseLayer(8, 8, seed=1), make(), oc.DenseLayer(width, 2, seed=2)], X)
    for name, (make, width) in MIDDLE_LAYERS.items()
}
MODELS["embedding"] = (
    lambda: [oc.EmbeddingLayer(6, 3, max_positions=8, seed=8), oc.DenseLayer(24, 2, seed=2)],
    IDS,
)

COPIES = {
    "pickle": lambda obj: pickle.loads(pickle.dumps(obj)),
    "deepcopy": copy.deepcopy,
}


def model_with(name):
    return Seq(*MODELS[name][0]())


def train(model, inputs=X, epochs=2, seed=5):
    """Trains with plain SGD on unshuffled batches after set_seed(seed)."""
    oc.set_seed(seed)
    graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
    loader = oc.DataLoader(inputs, Y, batch_size=8, shuffle=False)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=epochs, verbose=False)


def assert_same_tensors(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    assert sorted(sa) == sorted(sb)
    for name in sa:
        np.testing.assert_array_equal(sa[name], sb[name], err_msg=name)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", MODELS)
def test_a_copy_predicts_and_trains_as_the_original(name, how):
    inputs = MODELS[name][1]
    model = model_with(name)
    train(model, inputs)
    clone = COPIES[how](model)

    assert type(clone) is Seq and clone is not model
    assert [type(layer) for layer in clone.layers] == [type(layer) for layer in model.layers]
    assert_same_tensors(clone, model)
    np.testing.assert_array_equal(clone.predict(inputs), model.predict(inputs))

    train(model, inputs)
    train(clone, inputs)
    assert_same_tensors(clone, model)
    assert any(
        not np.array_equal(v, w) for v, w in zip(model.state_dict().values(), model_with(name).state_dict().values())
    )


@pytest.mark.parametrize("how", COPIES)
def test_a_copied_attention_layer_keeps_its_row_length(how):
    layer = oc.MultiHeadAttentionLayer(4, 2, seed=1)
    assert COPIES[how](layer).length == 0
    Seq(layer).predict(X)
    clone = COPIES[how](layer)
    assert (clone.embed_dim, clone.num_heads, clone.causal, clone.length) == (4, 2, False, 2)
    with pytest.raises(ValueError, match=r"expected 8 \(2 tokens, fixed by the first forward\)"):
        Seq(clone).predict(np.zeros((1, 12), np.float32))


@pytest.mark.parametrize("how", COPIES)
def test_a_copy_is_independent_and_keeps_frozen_tensors_and_shared_layers(how):
    shared = oc.DenseLayer(8, 8, seed=1)
    model = Seq(shared, oc.ReLULayer(), shared)
    shared.parameters()[1].requires_grad = False
    clone = COPIES[how](model)

    assert clone.layers[0] is clone.layers[2] and clone.layers[0] is not shared
    assert [p.requires_grad for p in clone.layers[0].parameters()] == [True, False]

    before = model.state_dict()
    clone.layers[0].parameters()[0].data[:] = 7.0
    np.testing.assert_array_equal(model.state_dict()["l0.weight"], before["l0.weight"])


def test_a_model_of_models_copies_whole():
    inner = Seq(oc.DenseLayer(8, 4, seed=1), oc.TanhLayer())
    outer = Seq(inner, oc.DenseLayer(4, 2, seed=2))
    clone = pickle.loads(pickle.dumps(outer))
    assert type(clone.layers[0]) is Seq
    np.testing.assert_array_equal(clone.predict(X), outer.predict(X))


OPTIMIZERS = {
    "sgd": lambda: oc.SGD(0.05, momentum=0.9, nesterov=True, weight_decay=0.01),
    "adam": lambda: oc.Adam(0.01, beta1=0.8, beta2=0.99, eps=1e-6, weight_decay=0.1, decoupled_weight_decay=True),
    "adamw": lambda: oc.AdamW(0.01, beta1=0.85, weight_decay=0.05),
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", OPTIMIZERS)
def test_an_optimizer_copies_with_its_state(name, how):
    make = OPTIMIZERS[name]
    optimizer = make()
    graph = oc.JITGraph(Seq(oc.DenseLayer(8, 2, seed=1)), optimizer, oc.MSELoss())
    loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=2, verbose=False)
    optimizer.learning_rate = 0.003

    clone = COPIES[how](optimizer)
    assert type(clone) is type(optimizer)
    assert clone.learning_rate == np.float32(0.003)
    # The state holds the hyper-parameters and the moments (or momentum buffers):
    # equal to the original's and unlike a fresh optimizer's.
    assert clone.__getstate__() == optimizer.__getstate__()
    assert clone.__getstate__()[1] != make().__getstate__()[1]


def epochs(graph, loader, count):
    for _ in range(count):
        loader.reset()
        graph.fast_loop(loader)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", OPTIMIZERS)
def test_a_copied_optimizer_continues_the_run_through_its_first_trace(name, how):
    model, optimizer = Seq(oc.DenseLayer(8, 4, seed=1), oc.TanhLayer(), oc.DenseLayer(4, 2, seed=2)), OPTIMIZERS[name]()
    loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
    graph = oc.JITGraph(model, optimizer, oc.MSELoss())
    graph.trace_batch(loader)
    epochs(graph, loader, 2)
    # The pair copied together, as a checkpoint or a move to another process takes it.
    model_copy, optimizer_copy = COPIES[how]((model, optimizer))
    epochs(graph, loader, 2)

    resumed = oc.JITGraph(model_copy, optimizer_copy, oc.MSELoss())
    copy_loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
    resumed.trace_batch(copy_loader, step=False)
    epochs(resumed, copy_loader, 2)
    assert_same_tensors(model_copy, model)
    assert optimizer_copy.__getstate__() == optimizer.__getstate__()


def test_a_loader_copy_yields_the_batches_the_original_would():
    loader = oc.DataLoader(X, Y, batch_size=5, shuffle=True, seed=3)
    next(iter(loader))  # reshuffles once
    loader.reset()
    for how in COPIES.values():
        clone = how(loader)
        assert len(clone) == len(loader) == 5
        # Two epochs: the copy carries the order and its own generator.
        for _ in range(2):
            for (xa, ya), (xb, yb) in zip(loader, clone, strict=True):
                np.testing.assert_array_equal(xa, xb)
                np.testing.assert_array_equal(ya, yb)


def test_a_loader_iterates_over_one_epoch_of_numpy_batches():
    loader = oc.DataLoader(X, Y, batch_size=10, shuffle=True, seed=1)
    assert len(loader) == 3
    assert len(oc.DataLoader(X, Y, batch_size=10, shuffle=False, drop_last=True)) == 2
    batches = list(loader)
    assert [b[0].shape for b in batches] == [(10, 8), (10, 8), (4, 8)]
    assert all(b[0].dtype == np.float32 and b[1].shape[1] == 2 for b in batches)
    # One epoch holds every row once, features and targets together.
    rows = np.concatenate([np.hstack(b) for b in batches])
    assert sorted(map(tuple, rows)) == sorted(map(tuple, np.hstack([X, Y])))
    # The next iteration is the next epoch, reshuffled.
    assert not np.array_equal(np.concatenate([b[0] for b in list(loader)]), np.concatenate([b[0] for b in batches]))


def test_state_dict_is_a_copy_of_every_named_tensor():
    model = Seq(oc.DenseLayer(8, 4, seed=1), oc.BatchNorm1dLayer(4))
    state = model.state_dict()
    assert sorted(state) == sorted(model.named_parameters())
    assert all(v.dtype == np.float32 for v in state.values())
    state["l0.weight"][:] = 0.0
    assert np.any(model.state_dict()["l0.weight"] != 0.0)


def test_load_state_dict_round_trip_and_strict_rules():
    source = Seq(oc.DenseLayer(8, 4, seed=1), oc.BatchNorm1dLayer(4))
    target = Seq(oc.DenseLayer(8, 4, seed=9), oc.BatchNorm1dLayer(4))
    target.load_state_dict(source.state_dict())
    assert_same_tensors(target, source)

    fresh = Seq(oc.DenseLayer(8, 4, seed=9), oc.BatchNorm1dLayer(4))
    before = fresh.state_dict()
    bad = source.state_dict()
    del bad["l0.bias"]
    bad["extra"] = np.zeros((1, 1), np.float32)
    bad["l0.weight"] = np.zeros((4, 8), np.float32)
    message = (
        "State dict does not match the model (missing from the dict: l0.bias; unexpected in the dict: extra; "
        "shape mismatches: l0.weight (dict 4 x 8, model 8 x 4))"
    )
    with pytest.raises(ValueError) as error:
        fresh.load_state_dict(bad)
    assert str(error.value) == message
    assert_same_tensors(fresh, fresh)
    for name, value in fresh.state_dict().items():
        np.testing.assert_array_equal(value, before[name])

    # Tolerant: unknown names skipped, unnamed tensors kept, a wrong shape refused.
    del bad["l0.weight"]
    fresh.load_state_dict(bad, strict=False)
    np.testing.assert_array_equal(fresh.state_dict()["l0.bias"], before["l0.bias"])
    np.testing.assert_array_equal(fresh.state_dict()["l1.weight"], source.state_dict()["l1.weight"])
    with pytest.raises(RuntimeError, match="^Tensor shape mismatch in saved weights for layer: l0.weight$"):
        fresh.load_state_dict({"l0.weight": np.zeros((2, 2))}, strict=False)
    with pytest.raises(TypeError, match="keys must be str"):
        fresh.load_state_dict({1: np.zeros((2, 2))})


def test_a_corrupt_pickled_state_is_refused_cleanly():
    layer = oc.DenseLayer(3, 2, seed=1)
    broken = pickle.dumps(layer).replace(b"weight", b"wEight")
    with pytest.raises(ValueError, match="no tensor named"):
        pickle.loads(broken)
    loader = oc.DataLoader(X, Y, batch_size=5, seed=2)
    state = list(loader.__getstate__())
    state[5] = np.zeros(len(X), np.int32)
    clone = oc.DataLoader.__new__(oc.DataLoader)
    with pytest.raises(ValueError, match="not one of this loader's 24 rows"):
        clone.__setstate__(tuple(state))


SCRIPT_CLASS = """
    import sys
    import numpy as np
    import ostrel_core as oc
    from ray import cloudpickle

    class Net(oc.Module):
        def __init__(self, width):
            super().__init__()
            self.width = width
            self.fc = self.register_module("fc", oc.DenseLayer(4, width, seed=1))
            self.act = self.register_module("act", oc.TanhLayer())

        def forward(self, x):
            return self.act(self.fc(x))

    net = Net(3)
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    with open(sys.argv[1], "wb") as f:
        cloudpickle.dump((net, x, net.predict(x)), f)
"""

LOAD_ELSEWHERE = """
    import pickle, sys
    import numpy as np
    with open(sys.argv[1], "rb") as f:
        net, x, expected = pickle.load(f)
    assert type(net).__name__ == "Net" and net.width == 3
    np.testing.assert_array_equal(net.predict(x), expected)
    print("ok")
"""


def test_a_model_class_defined_in_a_script_moves_by_cloudpickle(tmp_path):
    pytest.importorskip("ray")
    import subprocess
    import sys

    for name, code in [("make.py", SCRIPT_CLASS), ("load.py", LOAD_ELSEWHERE)]:
        (tmp_path / name).write_text(textwrap.dedent(code))
    target = tmp_path / "net.pkl"
    # Two fresh interpreters: the class exists only in the first one's __main__,
    # and the second imports nothing of ours before unpickling.
    made = subprocess.run([sys.executable, tmp_path / "make.py", target], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    loaded = subprocess.run([sys.executable, tmp_path / "load.py", target], capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout == "ok\n"
