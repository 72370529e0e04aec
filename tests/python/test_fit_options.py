"""JITGraph options: gradient clipping, fast_fit's history, epoch callback and progress routing."""

import re

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

_data = np.random.default_rng(5)
X = _data.standard_normal((12, 3)).astype(np.float32)
Y = (3.0 * _data.standard_normal((12, 2))).astype(np.float32)


def values(model):
    return [np.array(p.data, copy=True) for p in model.parameters()]


def dense_graph(optimizer, clip=None, seed=0):
    oc.set_seed(seed)
    layer = oc.DenseLayer(3, 2)
    return layer, oc.JITGraph(layer, optimizer, oc.MSELoss(), clip_grad_norm=clip)


def mlp_graph(optimizer=None, **options):
    oc.set_seed(1)
    model = Seq(oc.DenseLayer(3, 6), oc.ReLULayer(), oc.DenseLayer(6, 2))
    return model, oc.JITGraph(model, optimizer or oc.SGD(0.05), oc.MSELoss(), **options)


def loader(batch_size=12):
    return oc.DataLoader(X, Y, batch_size=batch_size, shuffle=False)


class TestGradientClipping:
    @staticmethod
    def numpy_steps(W, b, steps, lr, max_norm):
        """Full-batch SGD on X W + b under MSE, the gradient's global norm clipped, in float64."""
        W, b = W.astype(np.float64), b.astype(np.float64)
        norms = []
        for _ in range(steps):
            dP = (X @ W + b - Y) * 2.0 / len(X)
            gW, gb = X.T @ dP, dP.sum(axis=0, keepdims=True)
            norm = np.sqrt((gW**2).sum() + (gb**2).sum())
            scale = min(1.0, max_norm / (norm + 1e-6))
            W, b = W - lr * scale * gW, b - lr * scale * gb
            norms.append(norm)
        return W, b, norms

    @pytest.mark.parametrize("steps", [1, 4])  # the trace alone, then replays too
    def test_steps_follow_a_numpy_reference(self, steps):
        layer, graph = dense_graph(oc.SGD(0.1), clip=0.5)
        W0, b0 = values(layer)
        data = loader()
        graph.trace_batch(data)
        for _ in range(steps - 1):
            data.reset()
            graph.fast_loop(data)
        W, b, norms = self.numpy_steps(W0, b0, steps, 0.1, 0.5)
        assert min(norms) > 0.5  # every step was clipped
        np.testing.assert_allclose(values(layer)[0], W, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(values(layer)[1], b, rtol=1e-5, atol=1e-6)

    def test_a_bound_above_the_norm_changes_no_bit(self):
        results = []
        for clip in (None, 1e30):
            model, graph = mlp_graph(oc.Adam(0.01), clip_grad_norm=clip)
            data = loader(batch_size=5)
            graph.trace_batch(data)
            graph.fast_fit(data, epochs=3, verbose=False)
            results.append(values(model))
        for a, b in zip(*results):
            assert a.tobytes() == b.tobytes()

    @pytest.mark.parametrize("clip", [0.0, -1.0, float("nan"), float("inf")])
    def test_a_bound_that_means_nothing_is_refused(self, clip):
        with pytest.raises(ValueError, match=r"^JITGraph: clip_grad_norm must be a finite number > 0, got "):
            dense_graph(oc.SGD(), clip=clip)


class TestHistory:
    def test_is_empty_before_any_run(self):
        _, graph = mlp_graph()
        assert graph.history == {
            "train_loss": [],
            "monitored_loss": [],
            "best_epoch": None,
            "stopped_epoch": None,
            "stopped_early": False,
        }

    def test_records_every_epoch_and_matches_the_progress_lines(self, capsys):
        model, graph = mlp_graph()
        data, val = loader(batch_size=5), oc.DataLoader(X[:6], Y[:6], batch_size=3, shuffle=False)
        graph.trace_batch(data)
        graph.fast_fit(data, val, epochs=4, progress="python")
        history = graph.history
        assert len(history["train_loss"]) == len(history["monitored_loss"]) == 4
        assert history["stopped_epoch"] == 3 and history["stopped_early"] is False
        best = history["best_epoch"]
        assert history["monitored_loss"][best] == min(history["monitored_loss"])
        printed = re.findall(r"Epoch (\d) \| Train Loss: (\S+) \| Val Loss: (\S+)\n", capsys.readouterr().out)
        assert [int(e) for e, _, _ in printed] == [0, 1, 2, 3]
        for (_, train, monitored), t, m in zip(printed, history["train_loss"], history["monitored_loss"]):
            assert (train, monitored) == (f"{t:g}", f"{m:g}")
        graph.fast_fit(data, epochs=0)
        assert graph.history["train_loss"] == []  # each run starts a new history

    def test_early_stopping_is_recorded(self):
        _, graph = mlp_graph(oc.SGD(0.0))  # nothing changes, so nothing improves after epoch 0
        data = loader(batch_size=5)
        graph.trace_batch(data)
        graph.fast_fit(data, epochs=6, n_iter_no_change=2, verbose=False)
        history = graph.history
        assert (history["best_epoch"], history["stopped_epoch"], history["stopped_early"]) == (0, 2, True)
        assert len(set(history["train_loss"])) == 1


class TestCallback:
    def test_sees_each_epoch_and_can_stop_the_run(self):
        optimizer = oc.SGD(0.05)
        _, graph = mlp_graph(optimizer)
        graph.set_scheduler(oc.StepLR(optimizer, step_size=1, gamma=0.5))
        data = loader(batch_size=5)
        graph.trace_batch(data)
        calls = []

        def callback(epoch, train_loss, monitored_loss):
            calls.append((epoch, train_loss, monitored_loss, len(graph.history["train_loss"])))
            return epoch == 2

        graph.fast_fit(data, epochs=10, verbose=False, callback=callback)
        history = graph.history
        assert [c[0] for c in calls] == [0, 1, 2]
        assert [c[3] for c in calls] == [1, 2, 3]  # the history is readable from inside
        assert [c[1] for c in calls] == history["train_loss"] == history["monitored_loss"]
        assert (history["stopped_epoch"], history["stopped_early"]) == (2, True)
        assert optimizer.learning_rate == np.float32(0.05) / 4  # no scheduler step in the stopping epoch

    @pytest.mark.parametrize("returned", [None, False, 0, np.False_])
    def test_a_false_result_continues(self, returned):
        _, graph = mlp_graph()
        data = loader(batch_size=5)
        graph.trace_batch(data)
        graph.fast_fit(data, epochs=3, verbose=False, callback=lambda *_: returned)
        assert graph.history["stopped_epoch"] == 2

    def test_an_exception_reaches_the_caller_and_the_model_keeps_its_last_step(self):
        # A huge tol: epoch 0 is the only improvement, so a restore would go back to it.
        model, graph = mlp_graph()
        data = loader(batch_size=5)
        graph.trace_batch(data)

        def callback(epoch, train_loss, monitored_loss):
            if epoch == 1:
                raise KeyError("stop here")

        with pytest.raises(KeyError, match="stop here"):
            graph.fast_fit(data, epochs=5, tol=1e9, verbose=False, callback=callback)
        interrupted = values(model)
        assert graph.history["stopped_epoch"] == 1

        reference, replay = mlp_graph()
        data = loader(batch_size=5)
        replay.trace_batch(data)
        for _ in range(2):
            data.reset()
            replay.fast_loop(data)
        for a, b in zip(interrupted, values(reference)):
            assert a.tobytes() == b.tobytes()
        graph.fast_fit(data, epochs=1, verbose=False)  # the graph is still usable

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth here")

    @pytest.mark.parametrize(
        "result, error, message",
        [
            (lambda t, v: np.array([t, v]) < 0.1, ValueError, "truth value of an array"),
            (lambda t, v: TestCallback.NoTruth(), ZeroDivisionError, "no truth here"),
        ],
        ids=["array", "raising-bool"],
    )
    def test_a_result_without_a_truth_value_raises_its_own_error(self, result, error, message):
        _, graph = mlp_graph()
        data = loader(batch_size=5)
        graph.trace_batch(data)
        with pytest.raises(error, match=message):
            graph.fast_fit(data, epochs=3, verbose=False, callback=lambda e, t, v: result(t, v))
        assert graph.history["stopped_epoch"] == 0
        # No error is left pending for unrelated calls to stumble on.
        oc.set_seed(0)
        graph.fast_fit(data, epochs=2, verbose=False)
        assert graph.history["stopped_epoch"] == 1

    def test_a_callable_is_required(self):
        _, graph = mlp_graph()
        data = loader()
        graph.trace_batch(data)
        with pytest.raises(TypeError, match="^JITGraph.fast_fit: callback must be callable or None, got int$"):
            graph.fast_fit(data, epochs=1, callback=3)


class TestProgress:
    def test_python_routes_every_line_through_sys_stdout(self, capsys):
        _, graph = mlp_graph(oc.SGD(0.0))
        data = loader(batch_size=5)
        graph.trace_batch(data)
        graph.fast_fit(data, epochs=5, n_iter_no_change=1, progress="python")
        out = capsys.readouterr().out
        assert re.fullmatch(r"Epoch 0 \| Train Loss: \S+\nEpoch 1 \| Train Loss: \S+\nEarly stopping at epoch 1\n", out)

    def test_the_default_writes_past_sys_stdout(self, capsys):
        _, graph = mlp_graph()
        data = loader(batch_size=5)
        graph.trace_batch(data)
        graph.fast_fit(data, epochs=2)
        assert capsys.readouterr().out == ""

    def test_an_unknown_destination_is_refused(self):
        _, graph = mlp_graph()
        data = loader()
        graph.trace_batch(data)
        with pytest.raises(ValueError, match="^JITGraph.fast_fit: progress must be 'stdout' or 'python', got 'file'$"):
            graph.fast_fit(data, epochs=1, progress="file")
