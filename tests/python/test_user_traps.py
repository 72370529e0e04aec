"""Steps a new user takes one step off the README: each gives a working result or a clear error."""

import gc
import os
import pathlib
import weakref

import numpy as np
import pytest

import ostrel_core as oc

X = np.linspace(-1, 1, 24, dtype=np.float32).reshape(8, 3)
Y = np.linspace(1, -1, 16, dtype=np.float32).reshape(8, 2)


def loader():
    return oc.DataLoader(X, Y, batch_size=4, shuffle=False)


class Net(oc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(3, 2))

    def forward(self, x):
        return self.fc(x)


# A graph keeps its model alive -------------------------------------------------------


def test_a_graph_keeps_a_model_it_alone_refers_to_and_frees_it_with_the_graph():
    model = Net()
    alive = weakref.ref(model)
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    del model
    gc.collect()
    assert alive() is not None

    data = loader()
    first = graph.trace_batch(data)
    graph.fast_fit(data, epochs=3, verbose=False)
    data.reset()
    graph.fast_loop(data)
    assert np.isfinite(first)
    assert alive().predict(X).shape == (8, 2)

    del graph
    gc.collect()
    assert alive() is None


def test_a_model_built_inline_trains():
    oc.set_seed(1)
    graph = oc.JITGraph(Net(), oc.SGD(0.1), oc.MSELoss())
    gc.collect()
    data = loader()
    before = graph.trace_batch(data)
    for _ in range(20):
        data.reset()
        total, count = graph.fast_loop(data)
    assert count == 2 and total / count < before


def test_a_model_shared_by_two_graphs_lives_until_both_are_gone():
    model = Net()
    alive = weakref.ref(model)
    graphs = [oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss()) for _ in range(2)]
    del model
    graphs.pop()
    gc.collect()
    graphs[0].trace_batch(loader())
    graphs.pop()
    gc.collect()
    assert alive() is None


# Calling a layer or a model on an array -----------------------------------------------


@pytest.mark.parametrize(
    "make, name",
    [(Net, "Module"), (lambda: oc.DenseLayer(3, 2), "DenseLayer"), (oc.ReLULayer, "ReLULayer")],
)
@pytest.mark.parametrize("method", ["__call__", "forward"])
def test_calling_on_an_array_points_to_predict_without_printing_the_array(make, name, method):
    # A value that would show up if the array were printed.
    array = np.full((50, 3), 123.456, np.float32)
    with pytest.raises(TypeError) as error:
        getattr(make(), method)(array)
    message = str(error.value)
    # A Python model's own forward passes the array on to its first layer.
    where = "DenseLayer" if (name, method) == ("Module", "forward") else name
    assert message.startswith(f"{where}.forward: expected a Tensor, got a NumPy array.")
    assert "predict" in message
    assert "123.4" not in message and len(message) < 300


def test_a_layer_given_an_array_inside_forward_says_so():
    class Wrong(Net):
        def forward(self, x):
            return self.fc(x.data)

    with pytest.raises(TypeError, match=r"^DenseLayer\.forward: expected a Tensor, got a NumPy array"):
        Wrong().predict(X)


# Keyword arguments ------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda: oc.DenseLayer(input_dim=3, output_dim=2),
        lambda: oc.LeakyReLULayer(alpha=0.1),
        lambda: oc.DropoutLayer(p=0.2),
        lambda: oc.BatchNorm1dLayer(num_features=3, eps=1e-3, momentum=0.2),
        lambda: oc.Conv2dLayer(in_channels=1, out_channels=2, in_h=3, in_w=3, kernel_size=2, stride=1, pad=0),
        lambda: oc.SGD(learning_rate=0.1),
        lambda: oc.Adam(learning_rate=0.1),
        lambda: oc.StepLR(optimizer=oc.SGD(), step_size=2, gamma=0.5),
        lambda: oc.L2Regularizer(l2=0.1),
        lambda: oc.DataLoader(X=X, y=Y, batch_size=4, shuffle=False, drop_last=True),
        lambda: oc.JITGraph(model=Net(), optimizer=oc.SGD(), loss_fn=oc.MSELoss(), regularizer=None),
        lambda: oc.Tape(record_ops=False),
    ],
)
def test_every_constructor_takes_its_arguments_by_name(make):
    assert make() is not None


# File paths -------------------------------------------------------------------------


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode])
def test_weights_and_checkpoints_take_any_path_form(tmp_path, kind):
    oc.set_seed(3)
    model = Net()
    graph = oc.JITGraph(model, oc.Adam(0.1), oc.MSELoss())
    graph.trace_batch(loader())
    model.save_weights(kind(tmp_path / "w.osw"))
    graph.save_checkpoint(kind(tmp_path / "ck"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ck.opt.osw", "ck.weights.osw", "w.osw"]

    oc.set_seed(4)
    other = Net()
    other.load_weights(kind(tmp_path / "w.osw"))
    np.testing.assert_array_equal(other.predict(X), model.predict(X))
    oc.set_seed(5)
    resumed = Net()
    resumed_graph = oc.JITGraph(resumed, oc.Adam(0.1), oc.MSELoss())
    resumed_graph.trace_batch(loader())
    resumed_graph.load_checkpoint(kind(tmp_path / "ck"))
    np.testing.assert_array_equal(resumed.predict(X), model.predict(X))


def test_a_path_object_of_another_type_is_a_type_error():
    with pytest.raises(TypeError):
        Net().save_weights(3)
    with pytest.raises(TypeError):
        Net().load_weights(["w.osw"])
