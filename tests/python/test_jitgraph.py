"""JITGraph: trace once, replay every later batch, evaluate, fast_fit and checkpoints."""

import ctypes
import os
import re
import struct
import threading

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

_libc = ctypes.CDLL(None)


def engine_stdout(capfd):
    """What reached the process's standard output; the early-stopping line is not flushed."""
    _libc.fflush(None)
    return capfd.readouterr().out


def values(model):
    return [np.array(p.data, copy=True) for p in model.parameters()]


def assert_same_values(actual, expected):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        np.testing.assert_array_equal(a, e)


def differs(actual, expected):
    return any(not np.array_equal(a, e) for a, e in zip(actual, expected))


_data = np.random.default_rng(1234)
X7 = _data.standard_normal((7, 3)).astype(np.float32)
Y7 = _data.standard_normal((7, 2)).astype(np.float32)
# Batches of 3 without shuffling: 3, 3 and a short last one of 1 row.
BATCHES = [(X7[0:3], Y7[0:3]), (X7[3:6], Y7[3:6]), (X7[6:7], Y7[6:7])]


def loader7(batch_size=3, shuffle=False):
    return oc.DataLoader(X7, Y7, batch_size=batch_size, shuffle=shuffle)


def dense(seed=0):
    oc.set_seed(seed)
    return oc.DenseLayer(3, 2)


def mlp(seed=0):
    oc.set_seed(seed)
    return Seq(oc.DenseLayer(3, 4), oc.ReLULayer(), oc.DenseLayer(4, 2))


def numpy_loss_and_grads(W, b, X, Y, l2):
    """MSE of X W + b (sum over elements / rows) plus (l2 / 2) sum w^2, in float64."""
    W, b, X, Y = (np.asarray(a, np.float64) for a in (W, b, X, Y))
    P = X @ W + b
    dP = (P - Y) * 2.0 / len(X)
    loss = ((P - Y) ** 2).sum() / len(X) + l2 / 2 * ((W**2).sum() + (b**2).sum())
    return loss, X.T @ dP + l2 * W, dP.sum(axis=0, keepdims=True) + l2 * b


def numpy_sgd(W, b, batches, lr, l2):
    losses = []
    for X, Y in batches:
        loss, gW, gb = numpy_loss_and_grads(W, b, X, Y, l2)
        W, b = W - lr * gW, b - lr * gb
        losses.append(loss)
    return W, b, losses


def l2_regularizer(l2):
    return None if l2 == 0.0 else oc.L2Regularizer(l2)


# --- tracing and replay ---------------------------------------------------------------


@pytest.mark.parametrize("l2", [0.0, 0.25], ids=["no-regularizer", "l2"])
def test_replay_equals_numpy_sgd_through_short_and_full_batches(l2):
    layer = dense()
    W, b = values(layer)
    graph = oc.JITGraph(layer, oc.SGD(0.1), oc.MSELoss(), l2_regularizer(l2))
    loader = loader7()
    W_ref, b_ref, losses = numpy_sgd(W, b, BATCHES * 2, 0.1, l2)

    traced = graph.trace_batch(loader)
    rest = graph.fast_loop(loader)  # the two batches after the traced one, the short one last
    loader.reset()
    again = graph.fast_loop(loader)  # full batches after the short one: the tensors grow back

    assert isinstance(rest, tuple) and isinstance(rest[1], int)
    assert (rest[1], again[1]) == (2, 3)
    assert traced == pytest.approx(losses[0], rel=1e-5)
    assert rest[0] == pytest.approx(sum(losses[1:3]), rel=1e-5)
    assert again[0] == pytest.approx(sum(losses[3:]), rel=1e-5)
    W_out, b_out = values(layer)
    np.testing.assert_allclose(W_out, W_ref, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(b_out, b_ref, rtol=1e-5, atol=1e-6)


def test_trace_on_an_exhausted_loader_returns_zero_and_keeps_the_previous_trace():
    layer = dense()
    graph = oc.JITGraph(layer, oc.SGD(0.1), oc.MSELoss())
    loader = loader7()
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    before = values(layer)

    with pytest.warns(UserWarning, match="no batch left"):
        assert graph.trace_batch(loader) == 0.0
    assert_same_values(values(layer), before)
    assert graph.fast_loop(loader) == (0.0, 0)
    loader.reset()
    assert graph.fast_loop(loader)[1] == 3  # still replays the earlier trace

    untraced = oc.JITGraph(dense(1), oc.SGD(0.1), oc.MSELoss())
    with pytest.warns(UserWarning, match="no batch left"):
        assert untraced.trace_batch(loader) == 0.0
    with pytest.raises(RuntimeError, match="has not been traced"):
        untraced.fast_loop(loader)


def test_second_trace_starts_from_clean_gradients():
    """Replays and an evaluation leave gradients behind; the next trace must not step with them."""
    l2 = 0.5
    layer = dense()
    graph = oc.JITGraph(layer, oc.SGD(0.1), oc.MSELoss(), oc.L2Regularizer(l2))
    loader = loader7()
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    loader.reset()
    graph.evaluate(loader)  # adds the penalty gradient
    W, b = values(layer)

    loader.reset()
    graph.trace_batch(loader)

    _, gW, gb = numpy_loss_and_grads(W, b, *BATCHES[0], l2)
    weight, bias = layer.parameters()
    np.testing.assert_allclose(weight.grad, gW, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(bias.grad, gb, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(weight.data, W - 0.1 * gW, rtol=1e-5, atol=1e-6)


def adam_state_header(path):
    step_count, pairs = struct.unpack("<iQ", path.read_bytes()[:12])
    return step_count, pairs


def test_second_trace_restarts_adam(tmp_path):
    model = mlp()
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    loader = loader7()
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    loader.reset()
    graph.fast_loop(loader)
    graph.save_checkpoint(str(tmp_path / "before"))
    assert adam_state_header(tmp_path / "before.opt.osw") == (6, 4)
    model.save_weights(str(tmp_path / "w.osw"))

    loader.reset()
    graph.trace_batch(loader)
    graph.save_checkpoint(str(tmp_path / "after"))

    # A fresh Adam traced from the same weights on the same batch writes the same state.
    twin = mlp(seed=9)
    twin.load_weights(str(tmp_path / "w.osw"))
    twin_graph = oc.JITGraph(twin, oc.Adam(0.01), oc.MSELoss())
    twin_graph.trace_batch(loader7())
    twin_graph.save_checkpoint(str(tmp_path / "twin"))
    assert adam_state_header(tmp_path / "after.opt.osw") == (1, 4)
    assert (tmp_path / "after.opt.osw").read_bytes() == (tmp_path / "twin.opt.osw").read_bytes()
    assert_same_values(values(model), values(twin))


# --- evaluate -------------------------------------------------------------------------


@pytest.mark.parametrize("l2", [0.0, 0.25], ids=["no-regularizer", "l2"])
def test_evaluate_returns_the_mean_per_batch_loss_and_changes_no_parameter(l2):
    layer = dense()
    graph = oc.JITGraph(layer, oc.SGD(0.1), oc.MSELoss(), l2_regularizer(l2))
    graph.trace_batch(loader7(batch_size=7))
    W, b = values(layer)
    val = loader7()

    # Batch mean, not sample mean: the 1-row batch weighs as much as the others.
    expected = np.mean([numpy_loss_and_grads(W, b, X, Y, l2)[0] for X, Y in BATCHES])
    assert graph.evaluate(val) == pytest.approx(expected, rel=1e-5)
    assert_same_values(values(layer), [W, b])
    with pytest.warns(UserWarning, match="no batch left"):
        assert graph.evaluate(val) == 0.0  # evaluate does not reset its loader


def batch_norm_model():
    oc.set_seed(4)
    return Seq(oc.DenseLayer(3, 4), oc.BatchNorm1dLayer(4), oc.DenseLayer(4, 2))


def dropout_model():
    oc.set_seed(4)
    return Seq(oc.DenseLayer(3, 8), oc.DropoutLayer(0.5), oc.DenseLayer(8, 2))


def per_batch_mse(model, batches):
    return np.mean([((model.predict(X).astype(np.float64) - Y) ** 2).sum() / len(X) for X, Y in batches])


@pytest.mark.parametrize("make", [batch_norm_model, dropout_model], ids=["batch-norm", "dropout"])
@pytest.mark.parametrize("mode_before", [True, False], ids=["from-training", "from-eval"])
def test_evaluate_runs_in_evaluation_mode_and_leaves_training_mode(make, mode_before):
    model = make()
    graph = oc.JITGraph(model, oc.SGD(0.0), oc.MSELoss())  # lr 0: nothing trains
    val = loader7()
    graph.trace_batch(val)

    model.train(mode_before)
    val.reset()
    first = graph.evaluate(val)
    model.train(mode_before)
    val.reset()
    assert graph.evaluate(val) == first
    assert first == pytest.approx(per_batch_mse(model, BATCHES), rel=1e-5)

    # In training mode a replay uses batch statistics or fresh dropout masks, so its
    # loss differs from the evaluation-mode one; in evaluation mode it would be equal.
    val.reset()
    total, count = graph.fast_loop(val)
    assert total / count != pytest.approx(first, rel=1e-4)


def test_evaluate_on_an_exhausted_loader_returns_zero_and_leaves_training_mode():
    model = batch_norm_model()
    graph = oc.JITGraph(model, oc.SGD(0.0), oc.MSELoss())
    loader = loader7()
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    model.eval()
    with pytest.warns(UserWarning, match="no batch left"):
        assert graph.evaluate(loader) == 0.0

    loader.reset()
    eval_loss = graph.evaluate(loader)
    loader.reset()
    total, count = graph.fast_loop(loader)
    assert total / count != pytest.approx(eval_loss, rel=1e-4)


def test_dropout_replays_draw_new_masks():
    model = dropout_model()
    graph = oc.JITGraph(model, oc.SGD(0.0), oc.MSELoss())
    loader = loader7(batch_size=7)
    graph.trace_batch(loader)
    losses = set()
    for _ in range(3):
        loader.reset()
        losses.add(graph.fast_loop(loader)[0])
    assert len(losses) == 3


# --- refusals -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, oc.SGD(), oc.MSELoss()), "model"),
        ((oc.DenseLayer(1, 1), None, oc.MSELoss()), "optimizer"),
        ((oc.DenseLayer(1, 1), oc.SGD(), None), "loss_fn"),
    ],
)
def test_missing_engine_objects_are_refused_at_construction(args, name):
    with pytest.raises(TypeError, match=f"^JITGraph: {name} must not be None$"):
        oc.JITGraph(*args)


@pytest.mark.parametrize("method", ["trace_batch", "fast_loop", "evaluate", "fast_fit"])
def test_none_loader_is_a_type_error(method):
    graph = oc.JITGraph(dense(), oc.SGD(), oc.MSELoss())
    graph.trace_batch(loader7())
    kwargs = {"epochs": 1} if method == "fast_fit" else {}
    with pytest.raises(TypeError, match=f"^JITGraph.{method}: dataloader must be a DataLoader, got None$"):
        getattr(graph, method)(None, **kwargs)


def test_fast_fit_needs_epochs():
    graph = oc.JITGraph(dense(), oc.SGD(), oc.MSELoss())
    with pytest.raises(TypeError):
        graph.fast_fit(loader7())


REPLAYS = [
    ("fast_loop", lambda g, loader: g.fast_loop(loader)),
    ("evaluate", lambda g, loader: g.evaluate(loader)),
    ("fast_fit", lambda g, loader: g.fast_fit(loader, epochs=2)),
]


class FailsOnce(oc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(3, 2))
        self.fail = True

    def forward(self, x):
        y = self.fc(x)
        if self.fail:
            self.fail = False
            raise KeyError("forward failed")
        return y


@pytest.mark.parametrize("name, replay", REPLAYS, ids=[name for name, _ in REPLAYS])
def test_replay_without_a_complete_trace_is_refused(name, replay):
    model = FailsOnce()
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    loader = loader7()
    message = f"^JITGraph.{name}: the graph has not been traced; call trace_batch first$"
    with pytest.raises(RuntimeError, match=message):
        replay(graph, loader)
    with pytest.raises(KeyError, match="forward failed"):
        graph.trace_batch(loader)  # fails midway: the half-recorded graph must not replay
    before = values(model)
    with pytest.raises(RuntimeError, match=message):
        replay(graph, loader)
    assert_same_values(values(model), before)

    loader.reset()
    graph.trace_batch(loader)
    replay(graph, loader)


@pytest.mark.parametrize("name, replay", REPLAYS, ids=[name for name, _ in REPLAYS])
@pytest.mark.parametrize("X, y", [(np.ones((4, 5)), np.ones((4, 2))), (np.ones((4, 3)), np.ones((4, 1)))])
def test_loader_with_other_columns_is_refused(name, replay, X, y):
    layer = dense()
    graph = oc.JITGraph(layer, oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(loader7())
    before = values(layer)
    message = (
        f"^JITGraph.{name}: loader has {X.shape[1]} feature and {y.shape[1]} target columns, "
        "the graph was traced with 3 and 2$"
    )
    with pytest.raises(ValueError, match=message):
        replay(graph, oc.DataLoader(X, y, batch_size=2))
    assert_same_values(values(layer), before)


def test_fast_fit_refuses_a_validation_loader_with_other_columns():
    layer = dense()
    graph = oc.JITGraph(layer, oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(loader7())
    before = values(layer)
    with pytest.raises(ValueError, match="^JITGraph.fast_fit: loader has 3 feature and 1 target columns"):
        graph.fast_fit(loader7(), oc.DataLoader(np.ones((2, 3)), np.ones((2, 1)), batch_size=2), epochs=1)
    assert_same_values(values(layer), before)


# --- fast_fit: progress lines, early stopping, best parameters, scheduler --------------


def constant_loader(target):
    X = np.arange(4, dtype=np.float32).reshape(4, 1)
    return oc.DataLoader(X, np.full((4, 1), target, np.float32), batch_size=2, shuffle=False)


def zero_model_graph(train_target):
    """A 1 -> 1 dense layer fixed at zero by lr 0: every batch's loss is target^2."""
    layer = oc.DenseLayer(1, 1)
    for p in layer.parameters():
        p.data = np.zeros((1, 1))
    graph = oc.JITGraph(layer, oc.SGD(0.0), oc.MSELoss())
    loader = constant_loader(train_target)
    graph.trace_batch(loader)
    return graph, loader


def progress(shown, train, val=None):
    tail = "" if val is None else f" | Val Loss: {val}"
    return "".join(f"Epoch {e} | Train Loss: {train}{tail}\n" for e in shown)


@pytest.mark.parametrize(
    "epochs, shown",
    [(1, [0]), (10, range(10)), (20, [*range(0, 20, 2), 19]), (25, range(0, 25, 2))],
    ids=["1", "10", "20", "25"],
)
@pytest.mark.parametrize("with_val", [False, True], ids=["train-only", "with-val"])
def test_progress_lines(capfd, epochs, shown, with_val):
    graph, loader = zero_model_graph(0.5)
    val = constant_loader(2.0**-10) if with_val else None
    engine_stdout(capfd)
    graph.fast_fit(loader, val, epochs=epochs, n_iter_no_change=100)
    assert engine_stdout(capfd) == progress(shown, "0.25", "9.53674e-07" if with_val else None)


@pytest.mark.parametrize("target, shown", [(1111.0, "1.23432e+06"), (2.0**-10, "9.53674e-07"), (3.0, "9")])
def test_losses_print_in_the_general_format(capfd, target, shown):
    graph, loader = zero_model_graph(target)
    engine_stdout(capfd)
    graph.fast_fit(loader, epochs=1)
    assert engine_stdout(capfd) == f"Epoch 0 | Train Loss: {shown}\n"


@pytest.mark.parametrize(
    "epochs, patience, shown, stop",
    [(5, 1, [0, 1], 1), (25, 3, [0, 2], 3), (4, 3, [0, 1, 2, 3], 3), (4, 4, [0, 1, 2, 3], None)],
    ids=["patience-1", "between-lines", "last-epoch", "never"],
)
@pytest.mark.parametrize("verbose", [True, False])
def test_early_stopping_on_a_loss_that_stops_improving(capfd, epochs, patience, shown, stop, verbose):
    graph, loader = zero_model_graph(0.5)
    engine_stdout(capfd)
    graph.fast_fit(loader, epochs=epochs, n_iter_no_change=patience, verbose=verbose)
    expected = progress(shown, "0.25") + ("" if stop is None else f"Early stopping at epoch {stop}\n")
    assert engine_stdout(capfd) == (expected if verbose else "")


def sgd_setup(seed=0, lr=0.1):
    model = mlp(seed)
    optimizer = oc.SGD(lr)
    graph = oc.JITGraph(model, optimizer, oc.MSELoss())
    loader = loader7()
    graph.trace_batch(loader)
    return model, optimizer, graph, loader


def epochs_by_hand(graph, loader, n):
    for _ in range(n):
        loader.reset()
        graph.fast_loop(loader)


@pytest.mark.parametrize("epochs", [0, -3])
def test_no_epoch_changes_nothing(capfd, epochs):
    model, optimizer, graph, loader = sgd_setup()
    graph.set_scheduler(oc.StepLR(optimizer, step_size=1, gamma=0.0))
    before = values(model)
    engine_stdout(capfd)
    graph.fast_fit(loader, loader7(), epochs=epochs)
    assert engine_stdout(capfd) == ""
    assert_same_values(values(model), before)
    epochs_by_hand(graph, loader, 1)
    assert differs(values(model), before)  # the learning rate was not decayed to 0


@pytest.mark.parametrize("patience", [1, 10])
def test_parameters_return_to_the_only_improving_epoch(patience):
    model, _, graph, loader = sgd_setup()
    twin, _, twin_graph, twin_loader = sgd_setup()
    graph.fast_fit(loader, epochs=4, tol=1e30, n_iter_no_change=patience, verbose=False)

    epochs_by_hand(twin_graph, twin_loader, 1)
    after_first = values(twin)
    epochs_by_hand(twin_graph, twin_loader, 3)
    assert differs(values(twin), after_first)
    assert_same_values(values(model), after_first)


def test_parameters_return_to_the_best_validation_epoch():
    """A parallel run by hand: same replays, the best monitored loss chosen in float32."""
    rng = np.random.default_rng(7)
    X = rng.standard_normal((12, 3)).astype(np.float32)
    y = (X @ rng.standard_normal((3, 2))).astype(np.float32)
    Xv = rng.standard_normal((6, 3)).astype(np.float32)
    yv = (Xv @ rng.standard_normal((3, 2))).astype(np.float32)  # another relation: overfitting shows

    def setup():
        model = mlp(3)
        graph = oc.JITGraph(model, oc.Adam(0.05), oc.MSELoss())
        train = oc.DataLoader(X, y, batch_size=4, shuffle=False)
        val = oc.DataLoader(Xv, yv, batch_size=6, shuffle=False)
        graph.trace_batch(train)
        return model, graph, train, val

    model, graph, train, val = setup()
    twin, twin_graph, twin_train, twin_val = setup()
    epochs, tol = 12, np.float32(1e-4)
    best, best_epoch, best_values = np.float32(np.inf), None, None
    for epoch in range(epochs):
        twin_train.reset()
        twin_graph.fast_loop(twin_train)
        twin_val.reset()
        monitored = np.float32(twin_graph.evaluate(twin_val))
        if best - monitored > tol:
            best, best_epoch, best_values = monitored, epoch, values(twin)
    assert 0 < best_epoch < epochs - 1, "the data must make a middle epoch the best one"

    graph.fast_fit(train, val, epochs=epochs, n_iter_no_change=epochs, verbose=False)
    assert_same_values(values(model), best_values)


@pytest.mark.parametrize(
    "step_size, epochs, moving",
    [(1, 1, 1), (2, 3, 2), (1, 4, 1)],
    ids=["last-epoch", "second-epoch", "first-of-four"],
)
def test_scheduler_steps_after_every_completed_epoch(step_size, epochs, moving):
    """gamma 0 stops training after the scheduler's step_size-th step."""
    model, optimizer, graph, loader = sgd_setup()
    twin, _, twin_graph, twin_loader = sgd_setup()
    graph.set_scheduler(oc.StepLR(optimizer, step_size=step_size, gamma=0.0))
    graph.fast_fit(loader, epochs=epochs, tol=float("-inf"), verbose=False)  # every epoch counts as best

    epochs_by_hand(twin_graph, twin_loader, moving)
    assert_same_values(values(model), values(twin))
    epochs_by_hand(graph, loader, 1)
    assert_same_values(values(model), values(twin))


def test_scheduler_is_not_stepped_in_the_epoch_that_stops_early():
    model, optimizer, graph, loader = sgd_setup()
    scheduler = oc.StepLR(optimizer, step_size=2, gamma=0.0)
    graph.set_scheduler(scheduler)
    graph.fast_fit(loader, epochs=5, tol=1e30, n_iter_no_change=1, verbose=False)  # stops at epoch 1

    before = values(model)
    epochs_by_hand(graph, loader, 1)
    assert differs(values(model), before)  # one scheduler step so far: the rate is unchanged
    scheduler.step()
    before = values(model)
    epochs_by_hand(graph, loader, 1)
    assert_same_values(values(model), before)


def test_set_scheduler_none_detaches():
    model, optimizer, graph, loader = sgd_setup()
    graph.set_scheduler(oc.StepLR(optimizer, step_size=1, gamma=0.0))
    graph.set_scheduler(None)
    graph.fast_fit(loader, epochs=1, verbose=False)
    before = values(model)
    epochs_by_hand(graph, loader, 1)
    assert differs(values(model), before)


# --- checkpoints ----------------------------------------------------------------------


def test_sgd_checkpoint_has_an_empty_optimizer_file_and_restores_the_weights(tmp_path):
    model, _, graph, loader = sgd_setup()
    graph.fast_loop(loader)
    base = str(tmp_path / "ckpt")
    graph.save_checkpoint(base)
    assert sorted(os.listdir(tmp_path)) == ["ckpt.opt.osw", "ckpt.resume.osw", "ckpt.weights.osw"]
    assert (tmp_path / "ckpt.opt.osw").read_bytes() == b""

    other, _, other_graph, _ = sgd_setup(seed=5)
    other_graph.load_checkpoint(base)
    assert_same_values(values(other), values(model))


def test_adam_checkpoint_resumes_exactly(tmp_path):
    def setup(seed):
        model = mlp(seed)
        graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
        loader = loader7()
        graph.trace_batch(loader)
        return model, graph, loader

    model, graph, loader = setup(0)
    epochs_by_hand(graph, loader, 2)
    base = str(tmp_path / "adam")
    graph.save_checkpoint(base)
    epochs_by_hand(graph, loader, 2)

    # The trace resets Adam, so the state is loaded after it.
    resumed, resumed_graph, resumed_loader = setup(8)
    resumed_graph.load_checkpoint(base)
    resumed_graph.save_checkpoint(str(tmp_path / "again"))
    assert (tmp_path / "again.opt.osw").read_bytes() == (tmp_path / "adam.opt.osw").read_bytes()
    assert adam_state_header(tmp_path / "adam.opt.osw") == (1 + 2 * 3, 4)
    epochs_by_hand(resumed_graph, resumed_loader, 2)
    assert_same_values(values(resumed), values(model))


def test_single_layer_model_keeps_only_the_optimizer_state(tmp_path):
    layer = dense()
    graph = oc.JITGraph(layer, oc.Adam(0.01), oc.MSELoss())
    loader = loader7()
    graph.trace_batch(loader)
    base = str(tmp_path / "single")
    graph.save_checkpoint(base)
    assert sorted(os.listdir(tmp_path)) == ["single.opt.osw", "single.resume.osw"]
    assert adam_state_header(tmp_path / "single.opt.osw") == (1, 2)

    graph.fast_loop(loader)
    trained = values(layer)
    graph.load_checkpoint(base)  # reads the optimizer state only: the weights stay
    assert_same_values(values(layer), trained)
    graph.save_checkpoint(str(tmp_path / "reloaded"))
    assert (tmp_path / "reloaded.opt.osw").read_bytes() == (tmp_path / "single.opt.osw").read_bytes()


def test_missing_optimizer_file_is_tolerated_on_load(tmp_path):
    model, _, graph, loader = sgd_setup()
    graph.fast_loop(loader)
    base = str(tmp_path / "ckpt")
    graph.save_checkpoint(base)
    os.remove(base + ".opt.osw")
    other, _, other_graph, _ = sgd_setup(seed=5)
    other_graph.load_checkpoint(base)
    assert_same_values(values(other), values(model))


@pytest.mark.parametrize("make_model, suffix", [(mlp, ".weights.osw"), (dense, ".opt.osw")], ids=["module", "layer"])
def test_save_into_a_missing_directory_raises(tmp_path, make_model, suffix):
    model = make_model()  # a Python model must stay referenced while the graph uses it
    graph = oc.JITGraph(model, oc.Adam(), oc.MSELoss())
    graph.trace_batch(loader7())
    base = str(tmp_path / "missing" / "ckpt")
    with pytest.raises(RuntimeError, match=f"^Cannot open file for writing: {re.escape(base + suffix)}$"):
        graph.save_checkpoint(base)
    assert not os.path.exists(tmp_path / "missing")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_optimizer_state_write_raises(tmp_path):
    model = mlp()
    graph = oc.JITGraph(model, oc.Adam(), oc.MSELoss())
    graph.trace_batch(loader7())
    base = str(tmp_path / "full")
    os.symlink("/dev/full", base + ".opt.osw")
    with pytest.raises(RuntimeError, match=f"^Failed to write optimizer state file: {re.escape(base)}.opt.osw$"):
        graph.save_checkpoint(base)


def test_truncated_optimizer_state_is_refused_and_changes_nothing(tmp_path):
    def setup():
        model = mlp()
        graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
        loader = loader7()
        graph.trace_batch(loader)
        epochs_by_hand(graph, loader, 1)
        return model, graph, loader

    model, graph, loader = setup()
    base = str(tmp_path / "ckpt")
    graph.save_checkpoint(base)
    state = (tmp_path / "ckpt.opt.osw").read_bytes()
    (tmp_path / "ckpt.opt.osw").write_bytes(state[:-3])
    truncated = (
        f"^Malformed optimizer state file: {re.escape(base)}.opt.osw "
        "\\(the file ends inside second moment 3\\)$"
    )
    with pytest.raises(RuntimeError, match=truncated):
        graph.load_checkpoint(base)
    epochs_by_hand(graph, loader, 1)

    reference, reference_graph, reference_loader = setup()
    epochs_by_hand(reference_graph, reference_loader, 1)
    assert_same_values(values(model), values(reference))


@pytest.mark.parametrize(
    "source, message",
    [
        (lambda: (mlp(), Y7), "holds 4 moment pairs but 2 parameters are registered"),
        (
            lambda: (oc.DenseLayer(3, 5), np.ones((7, 5))),
            "does not fit parameter 0: its moments are 3 x 5, the parameter is 3 x 2",
        ),
    ],
    ids=["count", "shape"],
)
def test_optimizer_state_of_another_model_is_refused_before_the_next_step(tmp_path, source, message):
    source_model, targets = source()
    source_graph = oc.JITGraph(source_model, oc.Adam(0.01), oc.MSELoss())
    source_graph.trace_batch(oc.DataLoader(X7, targets, batch_size=3))
    source_graph.save_checkpoint(str(tmp_path / "source"))
    os.replace(tmp_path / "source.opt.osw", tmp_path / "mine.opt.osw")

    layer = dense()
    graph = oc.JITGraph(layer, oc.Adam(0.01), oc.MSELoss())
    loader = loader7()
    graph.trace_batch(loader)
    graph.load_checkpoint(str(tmp_path / "mine"))  # a single layer: only the optimizer state is read
    before = values(layer)
    with pytest.raises(RuntimeError, match=f"^Adam.step: the loaded optimizer state {message}$"):
        graph.fast_loop(loader)
    assert_same_values(values(layer), before)


# --- threads, re-entry and lifetimes --------------------------------------------------


def busy(name):
    return (
        f"JITGraph.{name}: the graph is already running "
        "(it cannot be used from two threads at once or from inside its own ops)"
    )


def test_fast_fit_releases_the_interpreter_lock():
    """A Python thread sees parameter values that exist only in the middle of an epoch.

    With the lock held through the native loop, the watcher could run only during
    the callbacks, and would only ever see the values an epoch ends with; the fit
    goes on until the watcher has seen another."""
    model, _, graph, loader = sgd_setup(lr=1e-3)
    weight = model.parameters()[0]
    seen, epoch_ends, errors = set(), set(), []
    done = threading.Event()

    def watch():
        try:
            while not done.is_set():
                seen.add(weight.data.tobytes())
        except BaseException as error:  # noqa: BLE001 - reported by the test below
            errors.append(error)

    def callback(epoch, train_loss, monitored):
        epoch_ends.add(weight.data.tobytes())
        return bool(seen - epoch_ends) or bool(errors)

    # Epochs of 40 batches: the watcher has time to look in the middle of one.
    many = oc.DataLoader(np.tile(X7, (40, 1)), np.tile(Y7, (40, 1)), batch_size=7, shuffle=False)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        epoch_ends.add(weight.data.tobytes())
        graph.fast_fit(many, epochs=10**6, tol=float("-inf"), verbose=False, callback=callback)
    finally:
        done.set()
        watcher.join()
    assert not errors
    assert graph.history["stopped_early"], "no Python thread ran while fast_fit trained"
    assert seen - epoch_ends


HERE = os.path.dirname(os.path.abspath(__file__))


def test_a_graph_busy_on_another_thread_refuses_every_call(run_isolated):
    # The trainer waits in fast_fit's callback, on a thread of its own, while the
    # main thread makes every call.
    result = run_isolated(
        """
        import sys, tempfile
        sys.path.insert(0, HERE)
        import numpy as np
        import ostrel_core as oc
        from parked import parked_fit

        X = np.random.default_rng(0).standard_normal((30, 3)).astype(np.float32)
        def loader():
            return oc.DataLoader(X, X[:, :2], batch_size=3, shuffle=False)
        model = oc.DenseLayer(3, 2)
        optimizer = oc.SGD(1e-4)
        graph = oc.JITGraph(model, optimizer, oc.MSELoss())
        graph.trace_batch(loader())
        base = tempfile.mkdtemp() + "/ckpt"
        graph.save_checkpoint(base)
        calls = {
            "trace_batch": lambda: graph.trace_batch(loader()),
            "fast_loop": lambda: graph.fast_loop(loader()),
            "evaluate": lambda: graph.evaluate(loader()),
            "fast_fit": lambda: graph.fast_fit(loader(), epochs=1, verbose=False),
            "save_checkpoint": lambda: graph.save_checkpoint(base),
            "load_checkpoint": lambda: graph.load_checkpoint(base),
            "set_scheduler": lambda: graph.set_scheduler(oc.StepLR(optimizer, 1, 0.0)),
        }
        def refused_calls():
            for name, call in calls.items():
                try:
                    call()
                    print(name, "ran")
                except RuntimeError as error:
                    print(name, error)
        parked_fit(graph, loader(), refused_calls)
        for name, call in calls.items():  # free again once the fit has returned
            call()
        """.replace("HERE", repr(HERE))
    )
    assert result.returncode == 0, result.stderr
    names = ["trace_batch", "fast_loop", "evaluate", "fast_fit", "save_checkpoint", "load_checkpoint", "set_scheduler"]
    assert result.stdout == "".join(f"{name} {busy(name)}\n" for name in names)


def test_a_fit_callback_may_checkpoint_and_evaluate_and_nothing_else(tmp_path):
    """The everyday "checkpoint every epoch": the fit is paused in its callback.

    A checkpoint saved there at epoch k holds the weights and the optimiser state of
    that moment: a fresh graph loading it equals the fitted one, as it was then.
    Every other call on the graph stays refused there."""
    def setup():
        model = mlp(3)
        graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
        graph.trace_batch(loader7())
        return model, graph

    model, graph = setup()
    other = oc.DataLoader(X7[:4], Y7[:4], batch_size=2, shuffle=False)
    at_epoch, evaluated, refused = {}, [], {}
    calls = {
        "trace_batch": lambda: graph.trace_batch(loader7()),
        "fast_loop": lambda: graph.fast_loop(loader7()),
        "fast_fit": lambda: graph.fast_fit(loader7(), epochs=1, verbose=False),
        "load_checkpoint": lambda: graph.load_checkpoint(str(tmp_path / "epoch1")),
        "set_scheduler": lambda: graph.set_scheduler(None),
    }

    def callback(epoch, train_loss, monitored):
        graph.save_checkpoint(str(tmp_path / f"epoch{epoch}"))
        at_epoch[epoch] = {k: v.data.copy() for k, v in model.named_parameters().items()}
        other.reset()
        evaluated.append(graph.evaluate(other))
        if epoch == 2:
            for name, call in calls.items():
                with pytest.raises(RuntimeError) as error:
                    call()
                refused[name] = str(error.value)

    graph.fast_fit(loader7(), epochs=4, tol=float("-inf"), verbose=False, callback=callback)
    assert refused == {
        name: f"JITGraph.{name}: called from the callback of this graph's fast_fit; "
        "only save_checkpoint and evaluate may be called there"
        for name in calls
    }
    assert len(evaluated) == 4 and all(np.isfinite(evaluated)) and len(set(evaluated)) == 4

    for epoch in (1, 2):
        resumed_model, resumed = setup()
        resumed.load_checkpoint(str(tmp_path / f"epoch{epoch}"))
        for name, tensor in resumed_model.named_parameters().items():
            np.testing.assert_array_equal(tensor.data, at_epoch[epoch][name])
    # The optimiser state came along: one epoch from the epoch-2 checkpoint is the fit's epoch 3.
    resumed_model, resumed = setup()
    resumed.load_checkpoint(str(tmp_path / "epoch2"))
    resumed.fast_loop(loader7())
    for name, tensor in resumed_model.named_parameters().items():
        np.testing.assert_array_equal(tensor.data, at_epoch[3][name])


def test_a_forward_that_calls_back_into_its_graph_is_refused(run_isolated):
    result = run_isolated(
        """
        import numpy as np
        import ostrel_core as oc

        X = np.random.default_rng(0).standard_normal((7, 3)).astype(np.float32)
        class CallsBack(oc.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", oc.DenseLayer(3, 2))
            def forward(self, x):
                other = oc.DataLoader(X, X[:, :2], batch_size=3)
                for name, call in [
                    ("trace_batch", lambda: graph.trace_batch(other)),
                    ("fast_loop", lambda: graph.fast_loop(other)),
                    ("evaluate", lambda: graph.evaluate(other)),
                    ("fast_fit", lambda: graph.fast_fit(other, epochs=1)),
                    ("save_checkpoint", lambda: graph.save_checkpoint("unused")),
                    ("set_scheduler", lambda: graph.set_scheduler(None)),
                ]:
                    try:
                        call()
                        print(name, "ran")
                    except RuntimeError as error:
                        print(name, error)
                return self.fc(x)
        model = CallsBack()
        graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
        loader = oc.DataLoader(X, X[:, :2], batch_size=3, shuffle=False)
        graph.trace_batch(loader)
        print(graph.fast_loop(loader)[1])
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "2"
    names = ["trace_batch", "fast_loop", "evaluate", "fast_fit", "save_checkpoint", "set_scheduler"]
    assert lines[:-1] == [f"{name} {busy(name)}" for name in names]


def test_a_layer_made_inside_forward_lives_on_for_the_replays(run_isolated):
    """An identity layer created in forward and owned only by the trace: the replays must
    still compute through it, exactly like the model without it."""
    result = run_isolated(
        """
        import gc
        import numpy as np
        import ostrel_core as oc

        rng = np.random.default_rng(0)
        X = rng.standard_normal((10, 3)).astype(np.float32)
        Y = rng.standard_normal((10, 2)).astype(np.float32)

        class Plain(oc.Module):
            def __init__(self):
                super().__init__()
                oc.set_seed(1)
                self.fc = self.register_module("fc", oc.DenseLayer(3, 2))
            def forward(self, x):
                return self.fc(x)

        class OnTheFly(Plain):
            def forward(self, x):
                identity = oc.DenseLayer(2, 2)
                weight, bias = identity.parameters()
                weight.data = np.eye(2)
                bias.data = np.zeros((1, 2))
                return identity(self.fc(x))

        def train(model):
            graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
            loader = oc.DataLoader(X, Y, batch_size=4, shuffle=False)
            graph.trace_batch(loader)
            gc.collect()
            churn = [oc.DenseLayer(2, 2) for _ in range(200)]
            del churn
            graph.fast_fit(loader, epochs=5, verbose=False)
            return [p.data.copy() for p in model.parameters()]

        plain, fly = train(Plain()), train(OnTheFly())
        print(all(np.array_equal(a, b) for a, b in zip(plain, fly)))
        print(not np.array_equal(plain[0], Plain().parameters()[0].data))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\nTrue\n"
