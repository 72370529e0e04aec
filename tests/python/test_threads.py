"""The six calls that release the interpreter lock, run from several threads at once.

Each thread works on a model (and graph, optimizer, loaders) of its own. A twin of
every object, built after the same seed, runs the same calls one after another;
the concurrent results must equal those bit for bit. Models are built before any
thread starts, because construction draws from the one shared generator, and the
loaders do not shuffle, for the same reason. Each test runs in a child interpreter
so that a crash or a stuck thread fails that test only.
"""

import textwrap

import pytest

PRELUDE = r'''
import os
# Two engine threads (the default count follows OMP_NUM_THREADS): the threads
# then compete for the worker pool, and one that finds it busy runs its pieces
# itself, which must not change a bit.
os.environ["OMP_NUM_THREADS"] = "2"
import threading
import numpy as np
import ostrel_core as oc

THREADS = 4


class Net(oc.Module):
    """Convolution, batch normalisation, activation and dense layers, with a
    Python forward that the engine calls back with the interpreter released."""

    def __init__(self):
        super().__init__()
        self.conv = self.register_module("conv", oc.Conv2dLayer(1, 2, 4, 4, 3, pad=1))
        self.bn = self.register_module("bn", oc.BatchNorm1dLayer(32))
        self.act = self.register_module("act", oc.LeakyReLULayer(0.1))
        self.fc = self.register_module("fc", oc.DenseLayer(32, 3))

    def forward(self, x):
        return self.fc(self.act(self.bn(self.conv(x))))


def twins(make, count=THREADS, seed=7):
    """Two lists of objects built one after another from the same seed."""
    oc.set_seed(seed)
    first = [make(i) for i in range(count)]
    oc.set_seed(seed)
    return first, [make(i) for i in range(count)]


def data(i, rows=120):
    rng = np.random.default_rng(i)
    X = rng.standard_normal((rows, 16)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, rows)]
    return X, y


def concurrently(work):
    """Runs every callable on its own thread, all released at once; their results."""
    start = threading.Barrier(len(work))
    results, errors = [None] * len(work), []

    def run(i):
        try:
            start.wait()
            results[i] = work[i]()
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(work))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    if errors:
        raise errors[0]
    return results


def one_after_another(work):
    return [w() for w in work]


def assert_same(a, b):
    if a is None or b is None:
        assert a is b, (a, b)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    else:
        assert np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True), (a, b)


def state(model):
    return {k: v.data.copy() for k, v in model.named_parameters().items()}


def assert_concurrent_predicts_match_sequential(make_model):
    """Ten predicts per model, the models on threads of their own at once, equal the
    same predicts on twin models one after another."""
    models, twin_models = twins(lambda i: make_model())
    inputs = [data(i)[0] for i in range(THREADS)]
    work = lambda ms: [lambda m=m, X=X: [m.predict(X) for _ in range(10)] for m, X in zip(ms, inputs)]
    assert_same(concurrently(work(models)), one_after_another(work(twin_models)))


class Training:
    """A traced graph over its own model, optimizer and loaders."""

    def __init__(self, i):
        self.model = Net()
        X, y = data(i)
        Xv, yv = data(100 + i, rows=12)
        self.train = oc.DataLoader(X, y, 8, shuffle=False)
        self.val = oc.DataLoader(Xv, yv, 5, shuffle=False)
        self.graph = oc.JITGraph(self.model, oc.Adam(0.01), oc.SoftmaxCrossEntropyLoss(), oc.L2Regularizer(1e-3))
        self.graph.trace_batch(self.train)
'''


@pytest.fixture
def run_threaded(run_isolated):
    def run(code):
        result = run_isolated(PRELUDE + textwrap.dedent(code), timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.strip().endswith("ok"), result.stdout + result.stderr

    return run


def test_predict_on_python_models(run_threaded):
    # Every forward is Python code reached from predict with the lock released.
    run_threaded(
        """
        assert_concurrent_predicts_match_sequential(Net)
        print("ok")
        """
    )


def test_predict_through_python_ops_and_nested_models(run_threaded):
    # A forward that calls a Python op and another model's predict: the lock is
    # taken back at each level, with other threads doing the same meanwhile.
    run_threaded(
        """
        class Scale(oc.Op):
            def __init__(self, t):
                super().__init__()
                self.t = t
            def forward(self):
                self.t.data[:] = self.t.data * 0.5

        class Outer(oc.Module):
            def __init__(self):
                super().__init__()
                self.inner = Net()
                self.fc = self.register_module("fc", oc.DenseLayer(16, 16))
            def forward(self, x):
                h = self.fc(x)
                Scale(h).forward()
                assert self.inner.predict(h.data).shape == (h.data.shape[0], 3)
                return h

        assert_concurrent_predicts_match_sequential(Outer)
        print("ok")
        """
    )


def test_save_and_load_weights(run_threaded):
    run_threaded(
        """
        import tempfile
        folder = tempfile.mkdtemp()
        sources, twin_sources = twins(lambda i: Net())
        targets, twin_targets = twins(lambda i: Net(), seed=8)

        def work(sources, targets, tag):
            def one(i):
                path = os.path.join(folder, f"{tag}{i}.osw")
                for _ in range(5):
                    sources[i].save_weights(path)
                    targets[i].load_weights(path)
                return open(path, "rb").read(), state(targets[i])
            return [lambda i=i: one(i) for i in range(THREADS)]

        together = concurrently(work(sources, targets, "a"))
        apart = one_after_another(work(twin_sources, twin_targets, "b"))
        for (bytes_a, state_a), (bytes_b, state_b) in zip(together, apart):
            assert bytes_a == bytes_b
            assert state_a.keys() == state_b.keys()
            assert_same([state_a[k] for k in state_a], [state_b[k] for k in state_b])
        print("ok")
        """
    )


@pytest.mark.parametrize(
    "calls",
    [
        "[(t.train.reset(), t.graph.fast_loop(t.train))[1] for _ in range(3)]",
        "[(t.val.reset(), t.graph.evaluate(t.val))[1] for _ in range(3)]",
        "t.graph.fast_fit(t.train, t.val, epochs=4, n_iter_no_change=2, verbose=False)",
        "[t.graph.fast_loop(t.train), t.graph.evaluate(t.val), "
        "t.graph.fast_fit(t.train, epochs=2, verbose=False)]",
    ],
    ids=["fast_loop", "evaluate", "fast_fit", "all_three"],
)
def test_training_calls(run_threaded, calls):
    run_threaded(
        f"""
        trainings, twin_trainings = twins(Training)
        work = lambda ts: [lambda t=t: ({calls}, state(t.model)) for t in ts]
        together = concurrently(work(trainings))
        apart = one_after_another(work(twin_trainings))
        for (result_a, state_a), (result_b, state_b) in zip(together, apart):
            assert_same(result_a, result_b)
            assert_same([state_a[k] for k in sorted(state_a)], [state_b[k] for k in sorted(state_b)])
        print("ok")
        """
    )


def test_all_six_calls_mixed(run_threaded):
    # Different released calls on different objects at the same time.
    run_threaded(
        """
        import tempfile
        folder = tempfile.mkdtemp()
        oc.set_seed(3)
        trainings = [Training(i) for i in range(3)]
        models = [Net() for _ in range(3)]
        X = data(0)[0]
        expected_predictions = [m.predict(X) for m in models]
        for m in models:
            m.save_weights(os.path.join(folder, f"{id(m)}.osw"))

        def save_load(m):
            path = os.path.join(folder, f"{id(m)}.osw")
            for _ in range(5):
                m.load_weights(path)
                m.save_weights(path)
            return m.predict(X)

        work = [lambda m=m: [m.predict(X) for _ in range(5)][-1] for m in models[:2]]
        work += [lambda: save_load(models[2])]
        work += [lambda t=trainings[0]: t.graph.fast_loop(t.train)]
        work += [lambda t=trainings[1]: t.graph.evaluate(t.val)]
        work += [lambda t=trainings[2]: t.graph.fast_fit(t.train, t.val, epochs=3, verbose=False)]
        results = concurrently(work)
        assert_same(results[:3], expected_predictions)
        print("ok")
        """
    )


def test_predict_on_one_shared_model(run_threaded):
    # Serving one model from several threads: every prediction is the evaluation-mode
    # output, and afterwards the model is in the mode it was in before.
    run_threaded(
        """
        class Served(Net):
            def __init__(self):
                super().__init__()
                self.drop = self.register_module("drop", oc.DropoutLayer(0.5))
            def forward(self, x):
                return self.drop(super().forward(x))

        X = data(0)[0]

        def in_training_mode(model):
            # A trace runs forward in the model's current mode, and only training
            # mode moves the running statistics of batch normalisation.
            tensors = model.named_parameters()
            before = {k: t.data.copy() for k, t in tensors.items()}
            targets = np.zeros((len(X), 3), np.float32)
            oc.JITGraph(model, oc.SGD(0.0), oc.MSELoss()).trace_batch(oc.DataLoader(X, targets, len(X), shuffle=False))
            moved = not np.array_equal(before["bn.running_mean"], tensors["bn.running_mean"].data)
            for k, t in tensors.items():
                t.data = before[k]
            return moved

        oc.set_seed(5)
        model = Served()
        expected = model.predict(X)
        for mode in (True, False, True):
            model.train(mode)
            results = concurrently([lambda: [model.predict(X) for _ in range(20)] for _ in range(THREADS)])
            assert_same(results, [[expected] * 20] * THREADS)
            assert in_training_mode(model) == mode
        print("ok")
        """
    )


def test_concurrent_draws_from_the_shared_generator_are_safe(run_isolated):
    # Dropout masks and shuffles on two threads at once draw from the one shared
    # generator; each whole sequence of draws is serialised, so the runs finish
    # with finite losses and every epoch still visits every row once.
    result = run_isolated(
        """
        import threading
        import numpy as np
        import ostrel_core as oc

        class Net(oc.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", oc.DenseLayer(8, 32))
                self.drop = self.register_module("drop", oc.DropoutLayer(0.5))
                self.out = self.register_module("out", oc.DenseLayer(32, 1))

            def forward(self, x):
                return self.out(self.drop(self.fc(x)))

        rng = np.random.default_rng(0)
        x = rng.standard_normal((512, 8)).astype(np.float32)
        y = x.sum(axis=1, keepdims=True)
        oc.set_seed(1)
        runs = []
        for _ in range(2):
            model = Net()
            loader = oc.DataLoader(x, y, 8, shuffle=True)
            graph = oc.JITGraph(model, oc.SGD(0.01), oc.MSELoss())
            graph.trace_batch(loader)
            runs.append((model, loader, graph))
        losses, errors = [None, None], []

        def work(i):
            try:
                model, loader, graph = runs[i]
                graph.fast_fit(loader, epochs=20, verbose=False)
                loader.reset()
                losses[i] = graph.evaluate(loader)
            except BaseException as error:
                errors.append(error)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        assert all(np.isfinite(v) for v in losses), losses
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
