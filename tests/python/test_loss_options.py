"""Cross-entropy from class indices and binary cross-entropy on logits."""

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from sequential import Seq

_data = np.random.default_rng(11)
X = _data.standard_normal((15, 4)).astype(np.float32)
CLASSES = np.array([0, 2, 1, 2, 2, 0, 1, 1, 0, 2, 1, 0, 2, 2, 1])
ONE_HOT = np.eye(3, dtype=np.float32)[CLASSES]


def mlp(outputs):
    oc.set_seed(4)
    return Seq(oc.DenseLayer(4, 6), oc.ReLULayer(), oc.DenseLayer(6, outputs))


def train(loss, targets, outputs=3, epochs=3):
    model = mlp(outputs)
    loader = oc.DataLoader(X, targets, batch_size=4, shuffle=True)
    graph = oc.JITGraph(model, oc.Adam(0.01), loss)
    oc.set_seed(9)  # the same shuffles for both forms
    first = graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=epochs, verbose=False)
    return first, graph.history["train_loss"], [np.array(p.data) for p in model.parameters()]


def loss_value(loss, predictions, targets):
    tape = oc.Tape()
    return loss.forward(tape.push_tensor(predictions), tape.push_tensor(targets, requires_grad=False))


class TestClassIndices:
    def test_training_equals_the_one_hot_form_bit_for_bit(self):
        one_hot = train(oc.SoftmaxCrossEntropyLoss(), ONE_HOT)
        indices = train(oc.SoftmaxCrossEntropyLoss(class_indices=True), CLASSES)  # a 1-D integer array
        assert one_hot[0] == indices[0] and one_hot[1] == indices[1]
        for a, b in zip(one_hot[2], indices[2]):
            assert a.tobytes() == b.tobytes()

    def test_a_column_of_ids_gives_the_one_hot_value(self):
        predictions = _data.standard_normal((15, 3)).astype(np.float32) * 5
        expected = loss_value(oc.SoftmaxCrossEntropyLoss(), predictions, ONE_HOT)
        column = CLASSES.reshape(-1, 1).astype(np.float32)
        assert loss_value(oc.SoftmaxCrossEntropyLoss(class_indices=True), predictions, column) == expected

    def test_the_form_is_fixed_at_construction(self):
        assert oc.SoftmaxCrossEntropyLoss().class_indices is False
        assert oc.SoftmaxCrossEntropyLoss(class_indices=True).class_indices is True
        with pytest.raises(TypeError):
            oc.SoftmaxCrossEntropyLoss(True)

    @pytest.mark.parametrize(
        "class_indices, targets, message",
        [
            # a one-hot matrix is never read as indices, nor an index column as one-hot rows
            (True, ONE_HOT[:4], r"class-index targets"),
            (False, CLASSES[:4].reshape(-1, 1).astype(np.float32), r"targets"),
            (True, np.array([[0], [3], [1], [2]], np.float32), r"target row 1 holds 3, expected a class index in \[0, 3\)"),
            (True, np.array([[0], [1], [-1], [2]], np.float32), r"target row 2 holds -1, expected a class index"),
            (True, np.array([[0], [1.5], [1], [2]], np.float32), r"target row 1 holds 1.5, expected a class index"),
            (True, np.array([[0], [1], [np.nan], [2]], np.float32), r"target row 2 holds nan, expected a class index"),
        ],
    )
    def test_targets_of_the_other_form_or_out_of_range_are_refused(self, class_indices, targets, message):
        loss = oc.SoftmaxCrossEntropyLoss(class_indices=class_indices)
        with pytest.raises(ValueError, match=message):
            loss_value(loss, X[:4, :3].copy(), targets)
        model = mlp(3)
        graph = oc.JITGraph(model, oc.SGD(), loss)
        with pytest.raises(ValueError, match=message):
            graph.trace_batch(oc.DataLoader(X[:4], targets, batch_size=4, shuffle=False))


class TestBCEWithLogits:
    def test_value_and_training_follow_pytorch(self):
        torch = require("torch", "binary cross-entropy is checked against PyTorch's")
        logits = (_data.standard_normal((6, 3)) * 4).astype(np.float32)
        targets = (_data.random((6, 3)) > 0.5).astype(np.float32)
        targets[0] = [0.25, 0.5, 1.0]  # soft labels too
        expected = torch.nn.functional.binary_cross_entropy_with_logits(
            torch.from_numpy(logits), torch.from_numpy(targets)
        )
        assert loss_value(oc.BCEWithLogitsLoss(), logits, targets) == pytest.approx(expected.item(), rel=1e-6)

        labels = (X[:, :2] > 0).astype(np.float32)  # two labels per sample
        model = mlp(2)
        start = [torch.tensor(np.array(p.data), requires_grad=True) for p in model.parameters()]
        graph = oc.JITGraph(model, oc.SGD(0.5), oc.BCEWithLogitsLoss())
        loader = oc.DataLoader(X, labels, batch_size=len(X), shuffle=False)
        graph.trace_batch(loader)
        for _ in range(3):
            loader.reset()
            graph.fast_loop(loader)
        W1, b1, W2, b2 = start
        optimizer = torch.optim.SGD(start, lr=0.5)
        for _ in range(4):
            optimizer.zero_grad()
            out = torch.relu(torch.from_numpy(X) @ W1 + b1) @ W2 + b2
            torch.nn.functional.binary_cross_entropy_with_logits(out, torch.from_numpy(labels)).backward()
            optimizer.step()
        for got, want in zip(model.parameters(), start):
            np.testing.assert_allclose(got.data, want.detach().numpy(), rtol=1e-5, atol=1e-6)

    @pytest.mark.parametrize(
        "logits, targets, expected",
        [
            ([[100.0, -100.0]], [[0.0, 1.0]], 100.0),  # confidently wrong: the logit itself
            ([[100.0, -100.0]], [[1.0, 0.0]], 0.0),  # confidently right: exp(-100) rounds away
            ([[0.0, 0.0]], [[1.0, 0.0]], np.float32(np.log(2.0))),
        ],
    )
    def test_large_logits_stay_finite(self, logits, targets, expected):
        value = loss_value(oc.BCEWithLogitsLoss(), np.array(logits, np.float32), np.array(targets, np.float32))
        assert value == pytest.approx(expected, abs=1e-7)

    def test_training_on_saturated_logits_keeps_the_weights_finite(self):
        model = Seq(oc.DenseLayer(4, 1))
        weights = model.parameters()[0].data
        weights[:] = 100.0  # logits in the hundreds
        labels = (X[:, :1] < 0).astype(np.float32)
        graph = oc.JITGraph(model, oc.SGD(0.1), oc.BCEWithLogitsLoss())
        loader = oc.DataLoader(X, labels, batch_size=5)
        assert np.isfinite(graph.trace_batch(loader))
        graph.fast_fit(loader, epochs=2, verbose=False)
        assert all(np.isfinite(v) for v in graph.history["train_loss"])
        assert all(np.isfinite(p.data).all() for p in model.parameters())

    def test_targets_must_have_the_predictions_shape(self):
        with pytest.raises(ValueError, match="targets"):
            loss_value(oc.BCEWithLogitsLoss(), np.zeros((2, 3), np.float32), np.zeros((2, 1), np.float32))
