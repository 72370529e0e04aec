"""Steps a new user takes one step off the README: each gives a working result or a clear error."""

import gc
import json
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


# Layers that will never train --------------------------------------------------------


class Unregistered(oc.Module):
    """The attribute habit: self.fc is used in forward but never registered."""

    def __init__(self):
        super().__init__()
        self.hidden = self.register_module("hidden", oc.DenseLayer(3, 4))
        self.fc = oc.DenseLayer(4, 2)

    def forward(self, x):
        return self.fc(self.hidden(x))


class Listed(oc.Module):
    def __init__(self):
        super().__init__()
        self.blocks = [oc.DenseLayer(3, 3), oc.DenseLayer(3, 2)]

    def forward(self, x):
        for block in self.blocks:
            x = block(x)
        return x


def trace_warnings(model):
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    with pytest.warns(UserWarning) as caught:
        graph.trace_batch(loader())
    return graph, [str(w.message) for w in caught]


def test_an_unregistered_layer_is_named_with_how_to_register_it():
    model = Unregistered()
    graph, messages = trace_warnings(model)
    assert messages == [
        "JITGraph.trace_batch: Unregistered.fc (DenseLayer) ran in forward, but its parameters are not among the "
        "model's parameters(), so the optimizer will never train it. Register it in __init__ as "
        'self.fc = self.register_module("fc", DenseLayer(...)); if it is frozen on purpose, ignore this warning.'
    ]
    # Still a warning only: training goes on and the unregistered layer stays as it was.
    before = model.fc.get_weights()
    data = loader()
    graph.fast_fit(data, epochs=2, verbose=False)
    np.testing.assert_array_equal(model.fc.get_weights(), before)


def test_a_model_with_no_parameters_warns_that_nothing_will_train():
    _, messages = trace_warnings(Listed())
    assert [m.split(" ran in forward")[0] for m in messages[:2]] == [
        "JITGraph.trace_batch: Listed.blocks[0] (DenseLayer)",
        "JITGraph.trace_batch: Listed.blocks[1] (DenseLayer)",
    ]
    assert messages[2] == (
        "JITGraph.trace_batch: the optimizer has no parameters to train: the model's parameters() is empty. "
        "Register each layer in __init__ with self.register_module(name, layer)."
    )


def test_registered_layers_and_parameter_free_layers_trace_without_warnings():
    class Clean(Net):
        def forward(self, x):
            return oc.ReLULayer()(self.fc(x))  # a layer without parameters needs no registering

    graph = oc.JITGraph(Clean(), oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(loader())  # the suite turns any warning into an error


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
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ck.opt.osw", "ck.resume.osw", "ck.weights.osw", "w.osw"]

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


# Ctrl-C -------------------------------------------------------------------------------

INTERRUPTED_CALL = """
import json, os, signal, sys, threading, time
# A runner started in the background may pass SIGINT down ignored; Python then
# installs no handler of its own. Ctrl-C at a terminal always has one.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import ostrel_core as oc
sys.path.insert(0, TESTS)
from sequential import Seq

oc.set_seed(0)
rng = np.random.default_rng(0)
model = Seq(oc.DenseLayer(32, 128), oc.ReLULayer(), oc.DropoutLayer(0.1), oc.DenseLayer(128, 32))
optimizer = oc.SGD(1e-3)
graph = oc.JITGraph(model, optimizer, oc.MSELoss())


def loader(rows):
    X = rng.standard_normal((rows, 32)).astype(np.float32)
    Y = rng.standard_normal((rows, 32)).astype(np.float32)
    return X, Y, oc.DataLoader(X, Y, batch_size=1, shuffle=False)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


calls = {
    "fast_loop": lambda data: graph.fast_loop(data),
    "evaluate": lambda data: graph.evaluate(data),
    "fast_fit": lambda data: graph.fast_fit(data, epochs=10**6, verbose=False),
}
one_pass_of = calls["fast_loop" if CALL == "fast_fit" else CALL]

# Size the pass from this build's speed (a sanitizer build is many times slower),
# so that one uninterrupted pass outlasts the way of the signal (the interrupter's
# reaction, then at most 20 ms to the next check) many times over.
_, _, probe = loader(2000)
graph.trace_batch(probe)
probe.reset()
# Counts the batches a loader has left, at little cost per batch.
counter = oc.JITGraph(oc.DenseLayer(32, 32), oc.SGD(0.0), oc.MSELoss())
counter.trace_batch(probe)
probe.reset()
rows = max(2000, int(2000 * 0.5 / timed(lambda: one_pass_of(probe))))
X, Y, data = loader(rows)
done, errors = threading.Event(), []


def interrupt_once_running():
    # A real SIGINT, once the call holds its objects: from then on setting the
    # optimizer's learning rate (to the value it has) is refused.
    try:
        while not done.is_set():
            try:
                optimizer.learning_rate = 1e-3
            except RuntimeError:
                os.kill(os.getpid(), signal.SIGINT)
                return
    except BaseException as error:
        errors.append(error)


interrupter = threading.Thread(target=interrupt_once_running)
interrupter.start()
try:
    calls[CALL](data)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
done.set()
interrupter.join()
assert not errors, errors

# The call stopped between two steps, well before the end of its pass: the loader
# still holds the batches it did not reach.
remaining = counter.fast_loop(data)[1]
# The graph and the model stay usable: training mode, finite parameters, replays work.
small = oc.DataLoader(X[:8], Y[:8], batch_size=4, shuffle=False)
loss, batches = graph.fast_loop(small)
usable = (
    batches == 2 and np.isfinite(loss) and model.predict(X[:3]).shape == (3, 32)
    and all(np.all(np.isfinite(p.data)) for p in model.parameters())
    and graph.evaluate(oc.DataLoader(X[:8], Y[:8], 8, shuffle=False)) > 0
)
print(json.dumps({"outcome": outcome, "remaining": remaining, "usable": bool(usable)}))
"""


@pytest.mark.parametrize("call", ["fast_loop", "evaluate", "fast_fit"])
def test_ctrl_c_interrupts_a_running_call_within_about_a_batch(run_isolated, call):
    tests = repr(os.path.dirname(os.path.abspath(__file__)))
    result = run_isolated(INTERRUPTED_CALL.replace("TESTS", tests).replace("CALL", repr(call)), timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["outcome"] == "interrupted"
    # Uninterrupted, the call would have used every batch of the pass (fast_fit: for ever).
    assert report["remaining"] > 0, report
    assert report["usable"]


def test_ctrl_c_interrupts_predict_between_layers(run_isolated):
    # The forward waits after its first layer until a SIGINT has been sent from
    # another thread; the interrupt surfaces there, between two layers.
    result = run_isolated(
        """
        import os, signal, threading
        signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
        import numpy as np
        import ostrel_core as oc

        started, sent, errors = threading.Event(), threading.Event(), []

        class Deep(oc.Module):
            def __init__(self):
                super().__init__()
                self.layers = [self.register_module(f"l{i}", oc.DenseLayer(16, 16)) for i in range(4)]
            def forward(self, x):
                for i, layer in enumerate(self.layers):
                    x = layer(x)
                    if i == 0:
                        started.set()
                        sent.wait()
                return x

        def interrupt():
            try:
                started.wait()
                os.kill(os.getpid(), signal.SIGINT)
                sent.set()
            except BaseException as error:
                errors.append(error)

        model = Deep()
        X = np.ones((20, 16), np.float32)
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            model.predict(X)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        interrupter.join()
        assert not errors, errors
        assert model.predict(X[:2]).shape == (2, 16)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("interrupted"), result.stdout
