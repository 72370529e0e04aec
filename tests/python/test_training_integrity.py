"""What a training run steps, snapshots and restores: every tensor once, the whole best epoch."""

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

RNG = np.random.default_rng(3)
X = RNG.normal(size=(24, 3)).astype(np.float32)
W = np.array([[1.0], [-2.0], [0.5]], np.float32)


def values(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def test_best_epoch_is_restored_with_its_batch_norm_statistics():
    # Validation targets run against the training ones, so the validation loss is
    # best early and worsens while the running statistics keep moving.
    oc.set_seed(0)
    model = Seq(oc.DenseLayer(3, 4), oc.BatchNorm1dLayer(4), oc.DenseLayer(4, 1))
    train = oc.DataLoader(X, X @ W, batch_size=6, shuffle=False)
    val = oc.DataLoader(X[:12] * 3 + 1, -(X[:12] @ W), batch_size=6, shuffle=False)
    graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
    graph.trace_batch(train)
    graph.fast_fit(train, val, epochs=8, n_iter_no_change=100, verbose=False)
    history = graph.history
    assert history["best_epoch"] < 7  # epochs ran after the best one
    val.reset()
    assert graph.evaluate(val) == min(history["monitored_loss"])


class Twice(oc.Module):
    """Applies one square layer twice; `tied` registers it under two child modules."""

    def __init__(self, layer, tied):
        super().__init__()
        if tied:
            self.first = self.register_module("a", Seq(layer))
            self.second = self.register_module("b", Seq(layer))
        else:
            self.first = self.second = self.register_module("a", Seq(layer))

    def forward(self, x):
        return self.second(self.first(x))


@pytest.mark.parametrize("make_optimizer", [lambda: oc.SGD(0.05), lambda: oc.Adam(0.05)], ids=["sgd", "adam"])
def test_a_tied_layer_is_stepped_and_penalised_once(make_optimizer):
    def train(tied):
        oc.set_seed(1)
        layer = oc.DenseLayer(3, 3)
        model = Twice(layer, tied)
        loader = oc.DataLoader(X, np.tanh(X), batch_size=8, shuffle=False)
        graph = oc.JITGraph(model, make_optimizer(), oc.MSELoss(), oc.L2Regularizer(0.01))
        graph.trace_batch(loader)
        graph.fast_loop(loader)
        return [p.data.copy() for p in layer.parameters()]

    for tied, single in zip(train(tied=True), train(tied=False)):
        np.testing.assert_array_equal(tied, single)


class Lazy(oc.Module):
    """Builds its output layer on the first forward, as lazily sized models do."""

    def __init__(self):
        super().__init__()
        self.body = self.register_module("body", oc.DenseLayer(3, 4))
        self.head = None

    def forward(self, x):
        h = self.body(x)
        if self.head is None:
            self.head = self.register_module("head", oc.DenseLayer(4, 1))
        return self.head(h)


def test_layers_registered_during_forward_are_trained():
    oc.set_seed(2)
    model = Lazy()
    loader = oc.DataLoader(X, X @ W, batch_size=8, shuffle=False)
    graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
    graph.trace_batch(loader)
    after_trace = values(model)
    graph.fast_loop(loader)
    after_loop = values(model)
    for name in ("head.weight", "head.bias"):
        assert not np.array_equal(after_trace[name], after_loop[name]), name


@pytest.mark.parametrize("role", ["training", "validation"])
@pytest.mark.parametrize(
    "rows, batch_size, drop_last",
    [(0, 4, False), (3, 4, True)],
    ids=["no-rows", "no-full-batch"],
)
def test_a_loader_without_batches_is_refused(role, rows, batch_size, drop_last):
    # Its mean loss would read 0: a training loader would train nothing, and a
    # validation loader would report a perfect score that stops the run early.
    model = Seq(oc.DenseLayer(3, 1))
    train = oc.DataLoader(X, X @ W, batch_size=8)
    graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
    graph.trace_batch(train)
    before = values(model)
    empty = oc.DataLoader(X[:rows], (X @ W)[:rows], batch_size=batch_size, drop_last=drop_last)
    loaders = (empty, None) if role == "training" else (train, empty)
    with pytest.raises(ValueError, match=f"^JITGraph.fast_fit: the {role} loader yields no batch \\({rows} rows\\)$"):
        graph.fast_fit(*loaders, epochs=3, verbose=False)
    assert graph.history["train_loss"] == []
    for name, value in values(model).items():
        np.testing.assert_array_equal(value, before[name])
