"""Engine objects shared by calls running on two threads: a clean refusal or the sequential result."""

import os

import pytest

HERE = os.path.dirname(__file__)

COMMON = f"""
import sys, threading
sys.path.insert(0, {HERE!r})
import numpy as np
import ostrel_core as oc
from sequential import Seq

BUSY = "is in use by another engine call running at the same time"
rng = np.random.default_rng(0)
X = rng.normal(size=(600, 8)).astype(np.float32)
Y = rng.normal(size=(600, 2)).astype(np.float32)

def run_together(*jobs, rounds=30):
    '''Runs each job `rounds` times on its own thread, all starting together; returns
    how many runs of each succeeded. Refusals must be the clean in-use error.'''
    barrier = threading.Barrier(len(jobs))
    done = [0] * len(jobs)
    failures = []
    def worker(i):
        barrier.wait()
        for _ in range(rounds):
            try:
                jobs[i]()
                done[i] += 1
            except RuntimeError as e:
                if BUSY not in str(e):
                    failures.append(repr(e))
            except Exception as e:
                failures.append(repr(e))
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(jobs))]
    for t in threads: t.start()
    for t in threads: t.join()
    assert not failures, failures[:3]
    return done

def weights(model):
    return [p.data.copy() for p in model.parameters()]
"""

CASES = {
    # Two graphs on one loss: whichever runs, its batches are its own, so each
    # graph ends where the same number of its own loops would have taken it.
    "loss": """
        loss = oc.MSELoss()
        def graph(loss):
            oc.set_seed(1)
            model = Seq(oc.DenseLayer(8, 16), oc.ReLULayer(), oc.DenseLayer(16, 2))
            loader = oc.DataLoader(X, Y, batch_size=2, shuffle=False)
            g = oc.JITGraph(model, oc.SGD(0.01), loss)
            g.trace_batch(loader)
            def job():
                loader.reset()
                g.fast_loop(loader)
            return model, job
        (ma, a), (mb, b) = graph(loss), graph(loss)
        done = run_together(a, b)
        for model, count in ((ma, done[0]), (mb, done[1])):
            ref_model, ref = graph(oc.MSELoss())
            for _ in range(count):
                ref()
            for w, r in zip(weights(model), weights(ref_model)):
                np.testing.assert_array_equal(w, r)
    """,
    "loader": """
        loader = oc.DataLoader(X, Y, batch_size=1, shuffle=True)
        graphs, models = [], []
        for seed in (1, 2):
            oc.set_seed(seed)
            models.append(Seq(oc.DenseLayer(8, 2)))
            g = oc.JITGraph(models[-1], oc.SGD(0.01), oc.MSELoss())
            g.trace_batch(loader)
            graphs.append(g)
        def job(g):
            return lambda: (loader.reset(), g.fast_loop(loader))
        run_together(job(graphs[0]), job(graphs[1]))
        for g in graphs:  # usable one after another
            loader.reset()
            g.fast_loop(loader)
    """,
    "optimizer": """
        adam = oc.Adam(0.01)
        models = []
        def graph(width):
            models.append(Seq(oc.DenseLayer(8, width), oc.DenseLayer(width, 2)))
            loader = oc.DataLoader(X, Y, batch_size=1, shuffle=False)
            g = oc.JITGraph(models[-1], adam, oc.MSELoss())
            return g, loader
        (ga, la), (gb, lb) = graph(64), graph(3)
        ga.trace_batch(la)
        def loop():
            la.reset()
            try:
                ga.fast_loop(la)
            except RuntimeError as e:  # the other graph registered its parameters since
                if "call trace_batch again" not in str(e):
                    raise
                la.reset()
                ga.trace_batch(la)
        def trace():
            lb.reset()
            gb.trace_batch(lb)
        run_together(loop, trace)
    """,
    # Two models that share one batch-normalisation layer, predicting at once:
    # every prediction is the single-threaded one and the statistics stay put.
    "batch_norm_predict": """
        oc.set_seed(3)
        bn = oc.BatchNorm1dLayer(8)
        a = Seq(oc.DenseLayer(8, 8), bn)
        b = Seq(bn, oc.DenseLayer(8, 2))
        running_mean = a.named_parameters()["l1.running_mean"]
        running_mean.data[:] = 0.5
        expected = {id(a): a.predict(X[:50]), id(b): b.predict(X[:50])}
        mean = running_mean.data.copy()
        wrong = []
        def job(model):
            def run():
                out = model.predict(X[:50])
                if not np.array_equal(out, expected[id(model)]):
                    wrong.append(1)
            return run
        assert run_together(job(a), job(b), rounds=1000) == [1000, 1000]
        assert not wrong, f"{len(wrong)} wrong predictions"
        np.testing.assert_array_equal(running_mean.data, mean)
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_shared_object_across_threads(run_isolated, case):
    import textwrap

    result = run_isolated(COMMON + textwrap.dedent(CASES[case]) + "\nprint('ok')\n", timeout=300)
    assert result.returncode == 0 and result.stdout.strip().endswith("ok"), result.stdout + result.stderr[-3000:]


# While one graph's fit runs on a thread, a second call that needs one of its
# objects is refused cleanly, and names the call and the object.
REFUSED = {
    "loader": ("other = graph_with(Seq(oc.DenseLayer(4, 4)))", "other.trace_batch(loader)",
               "JITGraph.trace_batch: the data loader is in use"),
    "loss": ("other = graph_with(Seq(oc.DenseLayer(4, 4)), loss=loss)", "other.trace_batch(other_loader)",
             "JITGraph.trace_batch: the loss is in use"),
    "optimizer": ("other = graph_with(Seq(oc.DenseLayer(4, 4)), optimizer=optimizer)",
                  "other.trace_batch(other_loader)", "JITGraph.trace_batch: the optimizer is in use"),
    "layer": ("other = graph_with(Seq(shared))", "other.trace_batch(other_loader)",
              "JITGraph.trace_batch: the model (or one of its layers) is in use"),
    "predict": ("", "model.predict(X[:2])", "Module.predict: the model (or one of its layers) is in use"),
    "save_weights": ("", "model.save_weights(os.path.join(TMP, 'w.osw'))",
                     "Module.save_weights: the model (or one of its layers) is in use"),
    "loader_reset": ("", "loader.reset()", "DataLoader.reset: the data loader is in use"),
    "learning_rate": ("", "optimizer.learning_rate = 0.0", "Optimizer.learning_rate: the optimizer is in use"),
    "loss_forward": ("t = oc.Tape().push_tensor(np.ones((2, 4), np.float32))", "loss.forward(t, t)",
                     "Loss.forward: the loss is in use"),
}

REFUSAL = """
import os, sys
sys.path.insert(0, TESTS)
import numpy as np
import ostrel_core as oc
from parked import parked_fit
from sequential import Seq

TMP = TMPDIR
X = np.ones((4000, 4), np.float32)
loader = oc.DataLoader(X, X, batch_size=2)
other_loader = oc.DataLoader(X[:8], X[:8], batch_size=2)
shared = oc.DenseLayer(4, 4)
model = Seq(shared)
loss, optimizer = oc.MSELoss(), oc.SGD(0.0)

def graph_with(model, loss=None, optimizer=None):
    return oc.JITGraph(model, optimizer or oc.SGD(0.0), loss or oc.MSELoss())

graph = graph_with(model, loss, optimizer)
graph.trace_batch(loader)
SETUP
def call():
    try:
        CALL
    except RuntimeError as e:
        return str(e)
# The fit waits in its callback on a thread of its own while the call is made.
print(parked_fit(graph, loader, call))
"""


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_a_call_on_an_object_in_use_is_refused_naming_the_call_and_the_object(run_isolated, tmp_path, case):
    setup, call, message = REFUSED[case]
    code = (REFUSAL.replace("TESTS", repr(HERE)).replace("TMPDIR", repr(str(tmp_path)))
            .replace("SETUP", setup).replace("CALL", call))
    result = run_isolated(code, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.startswith(message), result.stdout


def test_a_fit_callback_may_predict_and_save_the_model_it_trains(tmp_path):
    # The callback runs between epochs, with the fit paused on the same thread:
    # using the fit's own objects there is sequential use, not a race.
    import numpy as np

    import ostrel_core as oc
    from sequential import Seq

    X = np.linspace(-1, 1, 32, dtype=np.float32).reshape(16, 2)
    loader = oc.DataLoader(X, X, batch_size=4, shuffle=False)
    model = Seq(oc.DenseLayer(2, 8), oc.DropoutLayer(0.5), oc.DenseLayer(8, 2))
    graph = oc.JITGraph(model, oc.SGD(0.01), oc.MSELoss())
    graph.trace_batch(loader)
    seen = []

    def callback(epoch, train_loss, monitored):
        seen.append(model.predict(X))
        model.save_weights(tmp_path / f"epoch{epoch}.osw")
        loader.reset()

    graph.fast_fit(loader, epochs=3, verbose=False, callback=callback)
    assert len(seen) == 3 and len(list(tmp_path.glob("epoch*.osw"))) == 3
    assert not np.array_equal(seen[0], seen[2])  # the fit went on training after each callback
    np.testing.assert_array_equal(model.predict(X), model.predict(X))  # evaluation mode: no dropout


# Python-side changes to a model while an engine call on another thread uses it:
# refused, naming the call, and nothing changes; from the call's own thread (a
# forward, a callback) and after the call they go ahead. The call waits at a
# parking place inside it: the fit's callback, the model's forward (trace,
# prediction) or a Python op replayed with every batch.
CHANGES = """
import sys
sys.path.insert(0, TESTS)
import numpy as np
import ostrel_core as oc
from parked import Parking, while_parked

parking = Parking()
park_in = {"forward": False, "op": False}

class ParkOp(oc.Op):
    def forward(self):
        if park_in["op"]:
            parking.wait_here()
    def backward(self):
        pass

class Net(oc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(3, 2, seed=1))
    def forward(self, x):
        if park_in["forward"]:
            parking.wait_here()
        oc.record(ParkOp())
        return self.fc(x)

X = np.random.default_rng(0).standard_normal((12, 3)).astype(np.float32)
def loader():
    return oc.DataLoader(X, X[:, :2], batch_size=3, shuffle=False)
model = Net()
graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
graph.trace_batch(loader())
weight = model.named_parameters()["fc.weight"]

def stop(*_):
    parking.wait_here()
    return True
calls = {
    "JITGraph.fast_fit": ("", lambda: graph.fast_fit(loader(), epochs=10**6, verbose=False, callback=stop)),
    "JITGraph.fast_loop": ("op", lambda: graph.fast_loop(loader())),
    "JITGraph.evaluate": ("op", lambda: graph.evaluate(loader())),
    "JITGraph.trace_batch": ("forward", lambda: graph.trace_batch(loader())),
    "Module.predict": ("forward", lambda: model.predict(X)),
}
changes = {
    "Module.register_module": lambda: model.register_module("extra", oc.ReLULayer()),
    "Layer.train": lambda: model.train(),
    "Layer.eval": lambda: model.fc.eval(),
    "Tensor.data": lambda: setattr(weight, "data", np.zeros((3, 2), np.float32)),
    "Tensor.grad": lambda: setattr(weight, "grad", np.zeros((3, 2), np.float32)),
    "Tensor.requires_grad": lambda: setattr(weight, "requires_grad", False),
}

where, call = calls[CALL]
def refused_changes():
    before = (weight.data.copy(), weight.grad.copy(), weight.requires_grad, sorted(model.named_parameters()))
    for name, change in changes.items():
        try:
            change()
            print(name, "changed")
        except RuntimeError as error:
            print(error)
    after = (weight.data.copy(), weight.grad.copy(), weight.requires_grad, sorted(model.named_parameters()))
    assert all(np.array_equal(a, b) for a, b in zip(before, after)), "a refused change changed the model"
if where:
    park_in[where] = True
while_parked(call, parking, refused_changes)
park_in[where] = False
for name, change in changes.items():  # the call is over: every change goes ahead
    change()
print("done")
"""


@pytest.mark.parametrize(
    "call", ["JITGraph.fast_fit", "JITGraph.fast_loop", "JITGraph.evaluate", "JITGraph.trace_batch", "Module.predict"]
)
def test_changing_a_model_that_a_call_on_another_thread_uses_is_refused(run_isolated, call):
    code = CHANGES.replace("TESTS", repr(HERE)).replace("CALL", repr(call))
    result = run_isolated(code, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    model = "the model (or one of its layers) is"
    tensor = "the tensor belongs to a model"
    expected = [
        f"{where}: {what} in use by {call} on another thread; change it before that call starts or after it ends"
        for where, what in [
            ("Module.register_module", model),
            ("Layer.train", model),
            ("Layer.eval", model),
            ("Tensor.data", tensor),
            ("Tensor.grad", tensor),
            ("Tensor.requires_grad", tensor),
        ]
    ]
    assert result.stdout.splitlines() == expected + ["done"]


def test_python_code_that_a_call_runs_may_change_its_model():
    # A forward that builds a layer on its first prediction, and a fit callback that
    # edits the weights it trains: the call is paused there, on the same thread.
    import numpy as np

    import ostrel_core as oc
    from sequential import Seq

    class Lazy(oc.Module):
        def __init__(self):
            super().__init__()
            self.head = None

        def forward(self, x):
            if self.head is None:
                self.head = self.register_module("head", oc.DenseLayer(2, 1))
            return self.head(x)

    X = np.linspace(-1, 1, 16, dtype=np.float32).reshape(8, 2)
    lazy = Lazy()
    assert lazy.predict(X).shape == (8, 1) and sorted(lazy.named_parameters()) == ["head.bias", "head.weight"]

    model = Seq(oc.DenseLayer(2, 2))
    weight = model.named_parameters()["l0.weight"]
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    loader = oc.DataLoader(X, X, batch_size=4, shuffle=False)
    graph.trace_batch(loader)

    clipped = []

    def callback(epoch, train_loss, monitored):
        weight.data = np.clip(weight.data, -0.1, 0.1)
        weight.grad = np.zeros_like(weight.grad)
        model.eval()
        model.train()
        clipped.append(np.abs(weight.data).max())

    graph.fast_fit(loader, epochs=2, tol=float("-inf"), verbose=False, callback=callback)
    assert len(clipped) == 2 and max(clipped) <= 0.1
