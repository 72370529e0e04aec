"""A seed= given to a layer or loader gives it a generator of its own.

Its draws are exactly those the shared generator would give right after
set_seed(seed), and the shared generator does not move: so a model whose every
random object is seeded trains the same whatever other threads draw meanwhile.
"""

import numpy as np
import pytest

import ostrel_core as oc


def shared_generator_position():
    """Weights that depend on where the shared generator stands."""
    return oc.DenseLayer(3, 3).get_weights()


def data(rows=48, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, 6)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, rows)]
    return X, y


class Net(oc.Module):
    def __init__(self, dropout_seed=None):
        super().__init__()
        self.fc1 = self.register_module("fc1", oc.DenseLayer(6, 16, seed=1))
        self.drop = self.register_module("drop", oc.DropoutLayer(0.3, seed=dropout_seed))
        self.fc2 = self.register_module("fc2", oc.DenseLayer(16, 3, seed=2))

    def forward(self, x):
        return self.fc2(self.drop(self.fc1(x)))


def train(model, loader, epochs=3):
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)
    for _ in range(epochs):
        loader.reset()
        graph.fast_loop(loader)
    return {k: v.data.copy() for k, v in model.named_parameters().items()}


# Each case: (built with seed=s, built unseeded right after set_seed(s)), both
# returning what their draws decide. Layer weights are read directly; dropout masks
# and shuffled orders are read through the weights a short training leaves.
CASES = {
    "DenseLayer": lambda seed: oc.DenseLayer(7, 5, seed=seed).get_weights(),
    "Conv2dLayer": lambda seed: oc.Conv2dLayer(2, 3, 5, 5, 3, seed=seed).parameters()[0].data.copy(),
    "DropoutLayer": lambda seed: train(Net(dropout_seed=seed), oc.DataLoader(*data(), 8, shuffle=False)),
    "DataLoader": lambda seed: train(Net(dropout_seed=0), oc.DataLoader(*data(), 8, seed=seed)),
}
UNSEEDED = {
    "DenseLayer": lambda: oc.DenseLayer(7, 5).get_weights(),
    "Conv2dLayer": lambda: oc.Conv2dLayer(2, 3, 5, 5, 3).parameters()[0].data.copy(),
    "DropoutLayer": lambda: train(Net(), oc.DataLoader(*data(), 8, shuffle=False)),
    "DataLoader": lambda: train(Net(dropout_seed=0), oc.DataLoader(*data(), 8)),
}


def assert_equal(a, b):
    if isinstance(a, dict):
        assert a.keys() == b.keys()
        for k in a:
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)
    else:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", CASES)
def test_own_seed_draws_as_the_shared_generator_after_set_seed(kind):
    oc.set_seed(11)
    seeded = CASES[kind](11)
    oc.set_seed(11)
    assert_equal(seeded, UNSEEDED[kind]())
    # A different seed draws differently.
    with pytest.raises(AssertionError):
        assert_equal(seeded, CASES[kind](12))


@pytest.mark.parametrize("kind", CASES)
def test_own_seed_leaves_the_shared_generator_alone(kind):
    oc.set_seed(3)
    expected = shared_generator_position()
    oc.set_seed(3)
    CASES[kind](5)
    np.testing.assert_array_equal(shared_generator_position(), expected)


@pytest.mark.parametrize(
    "make",
    [
        lambda seed: oc.DenseLayer(2, 2, seed=seed),
        lambda seed: oc.Conv2dLayer(1, 1, 3, 3, 3, seed=seed),
        lambda seed: oc.DropoutLayer(0.5, seed=seed),
        lambda seed: oc.DataLoader(np.zeros((2, 1), np.float32), np.zeros((2, 1), np.float32), 1, seed=seed),
    ],
)
def test_seeds_take_unsigned_32_bit_values(make):
    make(0)
    make(2**32 - 1)
    make(None)
    for bad in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            make(bad)


def test_seeded_trainings_on_threads_equal_the_same_trainings_one_by_one(run_isolated):
    # Four models with dropout and shuffled loaders, one engine thread each; their
    # weights after training on four threads at once equal those trained in turn.
    result = run_isolated(
        """
        import threading
        import numpy as np
        import ostrel_core as oc

        oc.set_num_threads(1)

        class Net(oc.Module):
            def __init__(self, seed):
                super().__init__()
                self.conv = self.register_module("conv", oc.Conv2dLayer(1, 2, 4, 4, 3, pad=1, seed=seed))
                self.drop = self.register_module("drop", oc.DropoutLayer(0.2, seed=seed + 1))
                self.fc = self.register_module("fc", oc.DenseLayer(32, 3, seed=seed + 2))
            def forward(self, x):
                return self.fc(self.drop(self.conv(x)))

        def training(i):
            rng = np.random.default_rng(i)
            X = rng.standard_normal((120, 16)).astype(np.float32)
            y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, 120)]
            model = Net(seed=10 * i)
            loader = oc.DataLoader(X, y, 8, seed=10 * i + 3)
            graph = oc.JITGraph(model, oc.Adam(0.01), oc.SoftmaxCrossEntropyLoss())
            graph.trace_batch(loader)
            graph.fast_fit(loader, epochs=4, verbose=False)
            return {k: v.data.copy() for k, v in model.named_parameters().items()}

        apart = [training(i) for i in range(4)]
        together, errors = [None] * 4, []
        start = threading.Barrier(4)
        def run(i):
            try:
                start.wait()
                together[i] = training(i)
            except BaseException as error:
                errors.append(error)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        for a, b in zip(apart, together):
            assert a.keys() == b.keys()
            for k in a:
                assert np.array_equal(a[k], b[k]), k
        assert not np.array_equal(apart[0]["fc.weight"], apart[1]["fc.weight"])
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
