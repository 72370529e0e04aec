"""add, concat, alloc_tensor and record: functions on the active tape that a
model's forward uses to join branches and to run its own ops, recorded for the
training loop's replays."""

import re

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from probe import probe, torch_mse


class SquareOp(oc.Op):
    """out = x * x. Like an engine op, it reshapes its output when the batch's row count changes."""

    def __init__(self, x, out):
        super().__init__()
        self.x, self.out = x, out
        self.calls = {"forward": 0, "backward": 0}

    def forward(self):
        self.calls["forward"] += 1
        if self.out.data.shape != self.x.data.shape:
            self.out.data = np.empty_like(self.x.data)
            self.out.grad = np.zeros_like(self.x.data)
        np.multiply(self.x.data, self.x.data, out=self.out.data)

    def backward(self):
        self.calls["backward"] += 1
        if self.x.requires_grad:
            self.x.grad[...] += 2 * self.x.data * self.out.grad


def square(x, ops=None):
    out = oc.alloc_tensor(*x.data.shape)
    op = SquareOp(x, out)
    if ops is not None:
        ops.append(op)
    oc.record(op)  # the caller keeps no reference: the tape does
    return out


class Joined(oc.Module):
    """A residual block, a Python op and a three-way join: dense, add, square, concat, dense."""

    def __init__(self, seed):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(4, 4, seed=seed))
        self.inner = self.register_module("inner", oc.DenseLayer(4, 4, seed=seed + 1))
        self.act = self.register_module("act", oc.TanhLayer())
        self.head = self.register_module("head", oc.DenseLayer(12, 1, seed=seed + 2))
        self.ops = []

    def forward(self, x):
        h = self.fc(x)
        r = oc.add(h, self.act(self.inner(h)))
        return self.head(oc.concat([r, square(r, self.ops), h]))


def data(rows=10):
    rng = np.random.default_rng(5)
    return rng.normal(size=(rows, 4)).astype(np.float32), rng.normal(size=(rows, 1)).astype(np.float32)


def weights(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def test_replay_equals_a_fresh_trace_of_every_batch():
    X, y = data(10)  # batches of 4, 4 and 2 rows: the last one changes every shape
    replayed = Joined(seed=7)
    graph = oc.JITGraph(replayed, oc.SGD(0.05), oc.MSELoss())
    loader = oc.DataLoader(X, y, 4, shuffle=False)
    graph.trace_batch(loader)
    total, count = graph.fast_loop(loader)
    assert count == 2

    fresh = Joined(seed=7)
    fresh_losses = []
    for start in range(0, 10, 4):
        batch = oc.DataLoader(X[start : start + 4], y[start : start + 4], 4, shuffle=False)
        fresh_losses.append(oc.JITGraph(fresh, oc.SGD(0.05), oc.MSELoss()).trace_batch(batch))

    for name, values in weights(replayed).items():
        np.testing.assert_array_equal(values, weights(fresh)[name], err_msg=name)
    assert total == np.float32(fresh_losses[2]) + np.float32(fresh_losses[1])
    # One trace, two replays; the op made and dropped inside forward was kept by the tape.
    assert replayed.ops[0].calls == {"forward": 3, "backward": 3}


def test_residual_join_trains_with_fast_fit_and_predicts():
    X, y = data(32)
    model = Joined(seed=3)
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    loader = oc.DataLoader(X, y, 8, shuffle=True)
    graph.trace_batch(loader)
    first = graph.evaluate(oc.DataLoader(X, y, 32, shuffle=False))
    loader.reset()
    graph.fast_fit(loader, epochs=30, verbose=False)
    assert graph.evaluate(oc.DataLoader(X, y, 32, shuffle=False)) < first
    predicted = model.predict(X)
    assert predicted.shape == (32, 1) and np.all(np.isfinite(predicted))


@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize(
    "splits, body, reference",
    [
        ([3], lambda a, b: oc.add(a, b), lambda a, b: a + b),
        ([3], lambda a, b: oc.add(a, a), lambda a, b: a + a),
        ([2], lambda a, b: oc.concat([a, b, a]), lambda a, b: torch_cat([a, b, a])),
        ([6], lambda a, b: oc.concat([a]), lambda a, b: a),
    ],
    ids=["add", "add-same-tensor", "concat-repeated", "concat-one"],
)
def test_joins_match_torch(rows, splits, body, reference):
    torch = require("torch", "the joins are checked against torch's autograd")
    rng = np.random.default_rng(rows)
    X = rng.normal(size=(rows, 6)).astype(np.float32)
    parts = [torch.from_numpy(p.copy()).requires_grad_() for p in np.split(X, splits, axis=1)]
    expected = reference(*parts)
    T = rng.normal(size=tuple(expected.shape)).astype(np.float32)
    torch_mse(torch, expected, T).backward()
    values, grads = probe(body, X, T, splits)
    np.testing.assert_allclose(values, expected.detach().numpy(), rtol=1e-6)
    for grad, part in zip(grads, parts):
        expected_grad = np.zeros(tuple(part.shape), np.float32) if part.grad is None else part.grad.numpy()
        np.testing.assert_allclose(grad, expected_grad, rtol=1e-6, atol=1e-7)


def torch_cat(parts):
    import torch

    return torch.cat(parts, dim=1)


class Calls(oc.Module):
    """A model whose forward is the given function of the input tensor."""

    def __init__(self, body, *layers):
        super().__init__()
        for i, layer in enumerate(layers):
            self.register_module(f"l{i}", layer)
        self.body = body

    def forward(self, x):
        return self.body(x)


def test_joins_of_empty_batches():
    model = Calls(lambda x: oc.concat([oc.add(x, x), x]))
    assert model.predict(np.zeros((0, 3), np.float32)).shape == (0, 6)


@pytest.mark.parametrize(
    "body, error, message",
    [
        (
            lambda x: oc.add(x, oc.alloc_tensor(2, 4)),
            ValueError,
            "add: a is 2 x 3 but b is 2 x 4; the shapes must be equal",
        ),
        (
            lambda x: oc.concat([x, oc.alloc_tensor(3, 3)]),
            ValueError,
            "concat: tensor 1 is 3 x 3 but tensor 0 is 2 x 3; all need the same number of rows",
        ),
        (lambda x: oc.concat([]), ValueError, "concat: needs at least one tensor, got an empty list"),
        (lambda x: oc.add(x, None), TypeError, "add: expected a Tensor, got None"),
        (lambda x: oc.concat([x, None]), TypeError, "concat: expected a Tensor, got None"),
        (lambda x: oc.record(None), ValueError, "record: op must be an Op, got None"),
        (lambda x: oc.alloc_tensor(-1, 2), ValueError, "Tape.alloc_tensor: sizes must be non-negative, got -1 x 2"),
    ],
)
def test_bad_arguments_inside_forward_are_refused(body, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        Calls(body).predict(np.zeros((2, 3), np.float32))


def test_tensors_of_other_owners_are_refused():
    # A layer's weight or another tape's tensor may die before the tape that would
    # replay the join: only the active tape's own tensors are accepted.
    layer = oc.DenseLayer(3, 3)
    other = oc.Tape().alloc_tensor(2, 3)
    bodies = (
        lambda x: oc.add(x, layer.parameters()[0]),
        lambda x: oc.concat([x, other]),
        lambda x: oc.mul(layer.parameters()[0], x),
        lambda x: oc.reshape(other, 3, 2),
    )
    for body in bodies:
        with pytest.raises(ValueError, match="does not belong to the active tape"):
            Calls(body, layer).predict(np.zeros((3, 3), np.float32))


@pytest.mark.parametrize(
    "call",
    [
        lambda: oc.add(oc.Tape().alloc_tensor(1, 1), oc.Tape().alloc_tensor(1, 1)),
        lambda: oc.concat([]),
        lambda: oc.alloc_tensor(1, 1),
        lambda: oc.record(SquareOp(None, None)),
        lambda: oc.mul(oc.Tape().alloc_tensor(1, 1), oc.Tape().alloc_tensor(1, 1)),
        lambda: oc.reshape(oc.Tape().alloc_tensor(1, 1), 1, 1),
    ],
    ids=["add", "concat", "alloc_tensor", "record", "mul", "reshape"],
)
def test_outside_a_forward_there_is_no_active_tape(call):
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        call()


def test_record_in_predict_runs_the_op_without_keeping_it():
    ops = []
    model = Calls(lambda x: square(x, ops))
    np.testing.assert_array_equal(model.predict(np.array([[2.0, -3.0]], np.float32)), [[4.0, 9.0]])
    assert ops[0].calls == {"forward": 1, "backward": 0}
    assert not ops[0].out.requires_grad  # predict's tape records nothing and tracks no gradient


def test_an_op_whose_forward_raises_fails_the_trace_and_is_not_replayed():
    class Broken(oc.Op):
        def forward(self):
            raise KeyError("broken forward")

        def backward(self):
            pass

    X, y = data(8)
    model = Calls(lambda x: (oc.record(Broken()), x)[1])
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    loader = oc.DataLoader(X, y, 4, shuffle=False)
    with pytest.raises(KeyError, match="broken forward"):
        graph.trace_batch(loader)
    with pytest.raises(RuntimeError):
        graph.fast_loop(loader)


def test_a_dropped_graph_frees_its_python_ops_and_held_tensors_stay_valid(run_isolated):
    result = run_isolated(
        """
        import gc, weakref
        import numpy as np
        import ostrel_core as oc

        class Square(oc.Op):
            def __init__(self, x, out):
                super().__init__()
                self.x, self.out = x, out
            def forward(self):
                np.multiply(self.x.data, self.x.data, out=self.out.data)
            def backward(self):
                self.x.grad[...] += 2 * self.x.data * self.out.grad

        refs, kept = [], []
        class Model(oc.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", oc.DenseLayer(3, 3))
            def forward(self, x):
                h = self.fc(x)
                out = oc.alloc_tensor(*h.data.shape)
                op = Square(h, out)
                refs.append(weakref.ref(op))
                oc.record(op)
                kept.append(out)
                return out

        X = np.ones((8, 3), np.float32)
        model = Model()
        graph = oc.JITGraph(model, oc.SGD(0.01), oc.MSELoss())
        loader = oc.DataLoader(X, X, 4, shuffle=False)
        graph.trace_batch(loader)
        graph.fast_loop(loader)
        graph.trace_batch(oc.DataLoader(X, X, 4, shuffle=False))  # a new tape; the old one's op goes
        gc.collect()
        print(refs[0]() is None, refs[1]() is not None)
        del graph
        gc.collect()
        print(refs[1]() is None)
        # The tensors Python still holds keep their tapes alive.
        print(kept[0].data.shape, float(kept[1].data.sum()) >= 0)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["True True", "True", "(4, 3) True"]
