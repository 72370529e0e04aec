"""Whole models trained through JITGraph and used through Module.predict."""

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from sequential import Seq

load_digits = require("sklearn.datasets", "the trained models learn scikit-learn's digits").load_digits


def named(model):
    return {name: np.array(t.data, copy=True) for name, t in model.named_parameters().items()}


def assert_same_named(actual, expected):
    assert actual.keys() == expected.keys()
    for name in expected:
        np.testing.assert_array_equal(actual[name], expected[name], err_msg=name)


_data = np.random.default_rng(99)
X16 = _data.standard_normal((16, 3)).astype(np.float32)
Y16 = _data.standard_normal((16, 2)).astype(np.float32)


def loader16(shuffle=True, batch_size=4):
    return oc.DataLoader(X16, Y16, batch_size=batch_size, shuffle=shuffle)


# --- batch normalisation --------------------------------------------------------------


def batch_norm_model(seed=0):
    oc.set_seed(seed)
    return Seq(oc.DenseLayer(3, 4), oc.BatchNorm1dLayer(4), oc.DenseLayer(4, 2))


def batch_norm_predict_by_hand(p, X, eps=1e-5):
    h = X.astype(np.float64) @ p["l0.weight"] + p["l0.bias"]
    h = (h - p["l1.running_mean"]) / np.sqrt(p["l1.running_var"] + eps) * p["l1.weight"] + p["l1.bias"]
    return h @ p["l2.weight"] + p["l2.bias"]


def test_batch_norm_running_statistics_follow_training_and_drive_predict():
    model = batch_norm_model()
    graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
    loader = loader16(shuffle=False)
    start = named(model)
    np.testing.assert_array_equal(start["l1.running_mean"], np.zeros((1, 4)))
    np.testing.assert_array_equal(start["l1.running_var"], np.ones((1, 4)))

    graph.trace_batch(loader)
    traced = named(model)
    hidden = X16[:4].astype(np.float64) @ start["l0.weight"] + start["l0.bias"]
    np.testing.assert_allclose(traced["l1.running_mean"], 0.1 * hidden.mean(axis=0, keepdims=True), rtol=1e-5)

    graph.fast_loop(loader)
    trained = named(model)
    for key in ("l1.running_mean", "l1.running_var"):
        assert not np.array_equal(trained[key], traced[key]), key

    # Evaluation mode normalises with the running statistics: rows are independent.
    predicted = model.predict(X16)
    np.testing.assert_allclose(predicted, batch_norm_predict_by_hand(trained, X16), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(model.predict(X16[5:6]), predicted[5:6], rtol=1e-5, atol=1e-6)

    model.named_parameters()["l1.running_mean"].data = trained["l1.running_mean"] + 1.0
    assert not np.allclose(model.predict(X16), predicted)


def test_batch_norm_weights_round_trip_bit_for_bit(tmp_path):
    model = batch_norm_model()
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    loader = loader16()
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=3, verbose=False)
    path = str(tmp_path / "bn.osw")
    model.save_weights(path)

    restored = batch_norm_model(seed=1)
    restored.load_weights(path)
    assert {"l1.running_mean", "l1.running_var"} <= named(restored).keys()
    assert_same_named(named(restored), named(model))
    np.testing.assert_array_equal(restored.predict(X16), model.predict(X16))


# --- dropout --------------------------------------------------------------------------


def dropout_model(seed=0, p=0.5):
    oc.set_seed(seed)
    return Seq(oc.DenseLayer(3, 8), oc.DropoutLayer(p), oc.DenseLayer(8, 2))


def test_dropout_predict_is_deterministic_and_passes_values_unchanged():
    model = dropout_model()
    graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
    loader = loader16()
    graph.trace_batch(loader)
    graph.fast_loop(loader)

    p = named(model)
    by_hand = (X16.astype(np.float64) @ p["l0.weight"] + p["l0.bias"]) @ p["l2.weight"] + p["l2.bias"]
    first = model.predict(X16)
    np.testing.assert_array_equal(model.predict(X16), first)
    np.testing.assert_allclose(first, by_hand, rtol=1e-4, atol=1e-5)


def test_dropout_training_follows_the_seed():
    def train(seed):
        model = dropout_model()  # same initial weights every time
        graph = oc.JITGraph(model, oc.SGD(0.05), oc.MSELoss())
        loader = loader16(shuffle=False)
        oc.set_seed(seed)  # the masks drawn from here on
        graph.trace_batch(loader)
        graph.fast_fit(loader, epochs=3, verbose=False)
        return named(model)

    first = train(5)
    assert_same_named(train(5), first)
    assert any(not np.array_equal(train(6)[k], first[k]) for k in first)


# --- leaky ReLU -----------------------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.1, 0.01])
def test_leaky_relu_model_steps_and_predicts_like_numpy(alpha):
    oc.set_seed(2)
    model = Seq(oc.DenseLayer(3, 6), oc.LeakyReLULayer(alpha), oc.DenseLayer(6, 2))
    p = {k: v.astype(np.float64) for k, v in named(model).items()}
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(loader16(shuffle=False, batch_size=16))

    z = X16 @ p["l0.weight"] + p["l0.bias"]
    h = np.where(z > 0, z, alpha * z)
    out = h @ p["l2.weight"] + p["l2.bias"]
    d_out = (out - Y16) * 2 / len(X16)
    d_z = (d_out @ p["l2.weight"].T) * np.where(z > 0, 1.0, alpha)
    assert np.any(z < 0), "the negative slope must take part"
    expected = {
        "l0.weight": p["l0.weight"] - 0.1 * X16.T @ d_z,
        "l0.bias": p["l0.bias"] - 0.1 * d_z.sum(axis=0, keepdims=True),
        "l2.weight": p["l2.weight"] - 0.1 * h.T @ d_out,
        "l2.bias": p["l2.bias"] - 0.1 * d_out.sum(axis=0, keepdims=True),
    }
    trained = named(model)
    for name, value in expected.items():
        np.testing.assert_allclose(trained[name], value, rtol=1e-4, atol=1e-6, err_msg=name)

    q = {k: v.astype(np.float64) for k, v in trained.items()}
    z = X16 @ q["l0.weight"] + q["l0.bias"]
    by_hand = np.where(z > 0, z, alpha * z) @ q["l2.weight"] + q["l2.bias"]
    np.testing.assert_allclose(model.predict(X16), by_hand, rtol=1e-4, atol=1e-5)


# --- convolution ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def digits():
    data = load_digits()
    X = (data.data[:240] / 16.0).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[data.target[:240]]
    return X, y


def test_small_conv_net_learns_digits(digits):
    X, y = digits
    oc.set_seed(0)
    model = Seq(
        oc.Conv2dLayer(1, 4, 8, 8, kernel_size=3, stride=1, pad=1),
        oc.ReLULayer(),
        oc.DenseLayer(4 * 8 * 8, 10),
    )
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.SoftmaxCrossEntropyLoss())
    train = oc.DataLoader(X, y, batch_size=32, shuffle=True)
    whole = oc.DataLoader(X, y, batch_size=240, shuffle=False)
    graph.trace_batch(train)
    before = graph.evaluate(whole)

    graph.fast_fit(train, epochs=4, verbose=False)
    whole.reset()
    after = graph.evaluate(whole)
    assert after < 0.5 * before

    scores = model.predict(X)
    assert scores.shape == (240, 10) and scores.dtype == np.float32
    assert np.mean(scores.argmax(axis=1) == y.argmax(axis=1)) > 0.8


# --- a whole run ----------------------------------------------------------------------


def test_a_seeded_training_run_repeats_bit_for_bit():
    """Initial weights, shuffling and dropout masks all come from the seeded generator."""

    def run(seed):
        oc.set_seed(seed)
        model = Seq(
            oc.DenseLayer(3, 8),
            oc.BatchNorm1dLayer(8),
            oc.LeakyReLULayer(0.05),
            oc.DropoutLayer(0.3),
            oc.DenseLayer(8, 2),
        )
        graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss(), oc.L2Regularizer(1e-3))
        train = loader16(shuffle=True, batch_size=5)
        graph.trace_batch(train)
        graph.fast_fit(train, loader16(shuffle=False), epochs=5, verbose=False)
        return named(model), model.predict(X16)

    weights, predicted = run(123)
    again_weights, again_predicted = run(123)
    assert_same_named(again_weights, weights)
    np.testing.assert_array_equal(again_predicted, predicted)
    other, _ = run(124)
    assert any(not np.array_equal(other[k], weights[k]) for k in weights)
