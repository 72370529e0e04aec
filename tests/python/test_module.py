import textwrap
import threading

import numpy as np
import pytest

import ostrel_core as oc

PURE_VIRTUAL = 'Tried to call pure virtual function "Module::forward"'


class TwoLayer(oc.Module):
    def __init__(self, n_in=4, n_hidden=5, n_out=3):
        super().__init__()
        self.fc1 = self.register_module("fc1", oc.DenseLayer(n_in, n_hidden))
        self.fc2 = self.register_module("fc2", oc.DenseLayer(n_hidden, n_out))

    def forward(self, x):
        return self.fc2(self.fc1(x))

    def reference(self, X):
        X = np.asarray(X, dtype=np.float64)
        hidden = X @ self.fc1.get_weights() + self.fc1.get_bias()
        return hidden @ self.fc2.get_weights() + self.fc2.get_bias()


class Returns(oc.Module):
    """A model whose forward returns whatever `make(self, x)` gives."""

    def __init__(self, make):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(2, 2))
        self.make = make

    def forward(self, x):
        return self.make(self, x)


X = np.arange(24, dtype=np.float32).reshape(6, 4) / 10


@pytest.mark.parametrize(
    "data",
    [
        X,
        X.astype(np.float64),
        np.asfortranarray(X),
        np.hstack([X, X])[:, ::2],
        np.vstack([X, X])[::2],
        np.frombuffer(X.tobytes(), np.float32).reshape(6, 4),
        X.astype(">f4"),
        X.tolist(),
        (X * 10).astype(np.int32),
        X.astype(object),
    ],
    ids=[
        "float32", "float64", "fortran", "column-strided", "row-strided", "read-only", "big-endian", "list", "int32",
        "object",
    ],
)
def test_predict_matches_numpy_for_every_accepted_input(data):
    model = TwoLayer()
    result = model.predict(data)
    assert result.dtype == np.float32 and result.shape == (6, 3)
    # Float32 rounding grows with the inputs' magnitude (the int32 case reaches 23),
    # and outputs near zero have no relative slack.
    scale = max(1.0, float(np.max(np.abs(np.asarray(data, dtype=np.float64)))))
    np.testing.assert_allclose(result, model.reference(data), rtol=1e-5, atol=1e-6 * scale)


def test_predict_result_owns_its_values():
    model = TwoLayer()
    first = model.predict(X)
    kept = first.copy()
    first[:] = 0
    np.testing.assert_array_equal(model.predict(X), kept)
    model.fc1.parameters()[0].data[:] = 0
    first = model.predict(X)
    assert not np.array_equal(first, kept)


def test_earlier_results_keep_their_values_through_later_predictions():
    model = TwoLayer()
    inputs = [X, X[:2] * 3, X * -1, X]
    results = [model.predict(data) for data in inputs]
    for data, result in zip(inputs, results):
        np.testing.assert_array_equal(result, TwoLayer.predict(model, data))
        np.testing.assert_allclose(result, model.reference(data), rtol=1e-5, atol=1e-6)
    assert len({result.ctypes.data for result in results}) == len(results)


class Keeps(TwoLayer):
    """Keeps, from each prediction, one tensor or a view of its values."""

    def __init__(self, what):
        super().__init__()
        self.what = what
        self.kept = []

    def forward(self, x):
        hidden = self.fc1(x)
        output = self.fc2(hidden)
        chosen = {"input": x, "hidden": hidden, "output": output}[self.what.split()[-1]]
        self.kept.append(chosen.data if self.what.startswith("view") else chosen)
        return output


@pytest.mark.parametrize("what", ["input", "hidden", "output", "view of hidden", "view of output"])
def test_what_forward_kept_is_never_overwritten_by_later_predictions(what):
    model = Keeps(what)
    model.predict(X)
    first = np.array(model.kept[0] if what.startswith("view") else model.kept[0].data)
    for _ in range(3):
        model.predict(X * -2)
    kept = model.kept[0] if what.startswith("view") else model.kept[0].data
    np.testing.assert_array_equal(kept, first)


def test_one_dimensional_input_is_a_column():
    model = TwoLayer(n_in=1)
    assert model.predict(np.arange(5, dtype=np.float32)).shape == (5, 3)


def test_empty_batch_gives_empty_output():
    assert TwoLayer().predict(np.zeros((0, 4), np.float32)).shape == (0, 3)


@pytest.mark.parametrize("data", [np.zeros((2, 2, 4)), np.float32(1.0), "text"])
def test_predict_refuses_what_is_not_a_matrix(data):
    with pytest.raises(TypeError):
        TwoLayer().predict(data)


def test_wrong_column_count_is_refused_by_the_layer():
    model = TwoLayer()
    with pytest.raises(ValueError, match="^DenseLayer.forward: input has 5 columns, expected 4$"):
        model.predict(np.zeros((2, 5), np.float32))
    assert model.predict(X).shape == (6, 3)


def test_predict_leaves_no_active_tape():
    model = TwoLayer()
    model.predict(X)
    with pytest.raises(RuntimeError, match="^No active tape context.$"):
        model.fc1(oc.Tape().push_tensor(X))


def test_nested_predict_restores_the_outer_tape():
    inner = TwoLayer(n_in=4, n_out=4)
    seen = []

    def make(self, x):
        seen.append(inner.predict(X))
        return self.fc(x)

    outer = Returns(make)
    assert outer.predict(np.ones((3, 2))).shape == (3, 2)
    np.testing.assert_array_equal(seen[0], inner.predict(X))


def test_python_exception_from_forward_passes_unchanged_and_the_model_recovers():
    calls = []

    def make(self, x):
        calls.append(x)
        if len(calls) == 1:
            raise KeyError("boom")
        return self.fc(x)

    model = Returns(make)
    with pytest.raises(KeyError, match="boom"):
        model.predict(np.ones((1, 2)))
    assert model.predict(np.ones((1, 2))).shape == (1, 2)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda self, x: None, TypeError, "Module.forward: expected a Tensor, got None"),
        (lambda self, x: 3, TypeError, "Module.forward: forward must return a Tensor, got int"),
        (lambda self, x: self.fc.parameters()[0], ValueError, "does not belong to the active tape"),
        (lambda self, x: oc.Tape().push_tensor(np.ones((1, 2))), ValueError, "does not belong to the active tape"),
    ],
    ids=["none", "int", "parameter", "foreign-tape"],
)
def test_forward_must_return_a_tensor_of_the_active_tape(make, error, message):
    with pytest.raises(error, match=message):
        Returns(make).predict(np.ones((1, 2)))


def test_input_tensor_is_on_the_private_tape_without_gradient():
    seen = {}

    def make(self, x):
        seen["requires_grad"] = x.requires_grad
        seen["data"] = x.data.copy()
        return x

    out = Returns(make).predict([[1.0, 2.0]])
    assert seen["requires_grad"] is False
    np.testing.assert_array_equal(seen["data"], [[1.0, 2.0]])
    np.testing.assert_array_equal(out, [[1.0, 2.0]])


class NoForward(oc.Module):
    pass


@pytest.mark.parametrize("make", [oc.Module, NoForward])
def test_module_without_forward_is_pure_virtual(make):
    with pytest.raises(RuntimeError, match=PURE_VIRTUAL):
        make().predict(np.ones((1, 1)))


def test_bare_module_called_inside_a_forward_is_pure_virtual():
    with pytest.raises(RuntimeError, match=PURE_VIRTUAL):
        Returns(lambda self, x: oc.Module()(x)).predict(np.ones((1, 2)))


def test_forward_calling_super_forward_is_pure_virtual():
    class CallsBase(oc.Module):
        def forward(self, x):
            return super().forward(x)

    with pytest.raises(RuntimeError, match=PURE_VIRTUAL):
        CallsBase().predict(np.ones((1, 1)))


def test_forward_outside_predict_has_no_tape():
    model = TwoLayer()
    with pytest.raises(RuntimeError, match="^No active tape context.$"):
        model(oc.Tape().push_tensor(X))


def test_python_submodules_compose():
    class Block(oc.Module):
        def __init__(self):
            super().__init__()
            self.inner = self.register_module("inner", TwoLayer(4, 6, 4))

        def forward(self, x):
            return self.inner(x)

    class Outer(oc.Module):
        def __init__(self):
            super().__init__()
            self.block = self.register_module("block", Block())
            self.head = self.register_module("head", oc.DenseLayer(4, 2))

        def forward(self, x):
            return self.head(self.block(x))

    model = Outer()
    expected = model.block.inner.reference(X) @ model.head.get_weights() + model.head.get_bias()
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-6)
    assert list(model.named_parameters()) == [
        "block.inner.fc1.bias",
        "block.inner.fc1.weight",
        "block.inner.fc2.bias",
        "block.inner.fc2.weight",
        "head.bias",
        "head.weight",
    ]
    assert len(model.parameters()) == 6


def test_register_module_returns_the_very_object():
    model = oc.Module()
    layer = oc.DenseLayer(1, 1)
    child = TwoLayer()
    assert model.register_module("a", layer) is layer
    assert model.register_module("b", child) is child


@pytest.mark.parametrize("layer", [None, 3, oc.Tape()], ids=["none", "int", "tape"])
def test_register_module_refuses_what_is_not_a_layer(layer):
    model = oc.Module()
    with pytest.raises(TypeError, match="Module.register_module: layer must be a Layer"):
        model.register_module("x", layer)
    assert model.parameters() == []


def test_register_module_refuses_a_module_inside_itself():
    outer, middle, inner = TwoLayer(), oc.Module(), oc.Module()
    outer.register_module("middle", middle)
    middle.register_module("inner", inner)
    for parent, child in [(outer, outer), (inner, outer), (inner, middle), (inner, inner)]:
        with pytest.raises(ValueError, match="cannot be registered inside itself"):
            parent.register_module("loop", child)
    assert len(outer.parameters()) == 4
    assert inner.parameters() == []


def test_duplicate_names_keep_both_children_but_the_later_wins_by_name():
    model = oc.Module()
    first, second = oc.DenseLayer(1, 2), oc.DenseLayer(1, 2)
    model.register_module("d", first)
    model.register_module("d", second)
    params = model.parameters()
    assert len(params) == 4
    named = model.named_parameters()
    assert list(named) == ["d.bias", "d.weight"]
    assert named["d.weight"] is params[2]
    assert named["d.bias"] is params[3]


def test_the_same_layer_twice_contributes_twice():
    model = oc.Module()
    layer = oc.DenseLayer(1, 1)
    model.register_module("a", layer)
    model.register_module("b", layer)
    weight_a, bias_a, weight_b, bias_b = model.parameters()
    assert weight_a is weight_b and bias_a is bias_b
    assert list(model.named_parameters()) == ["a.bias", "a.weight", "b.bias", "b.weight"]


def test_named_parameters_are_sorted_bytewise():
    model = oc.Module()
    for name in ["fc2", "fc10", "B", "a", "", "é"]:
        model.register_module(name, oc.DenseLayer(1, 1))
    keys = list(model.named_parameters())
    assert keys == sorted(keys, key=lambda k: k.encode())
    assert keys[:2] == [".bias", ".weight"]
    assert keys[-2:] == ["é.bias", "é.weight"]


def test_named_parameters_refer_to_the_live_tensors():
    model = TwoLayer()
    named = model.named_parameters()
    named["fc1.bias"].data[0, 0] = 7.0
    assert model.fc1.get_bias()[0, 0] == 7.0
    assert named["fc1.weight"] is model.parameters()[0]


def test_non_utf8_name_raises_unicode_decode_error():
    model = oc.Module()
    model.register_module(b"\xff", oc.DenseLayer(1, 1))
    with pytest.raises(UnicodeDecodeError):
        model.named_parameters()
    assert len(model.parameters()) == 2


def test_module_without_children():
    model = oc.Module()
    assert model.parameters() == []
    assert model.named_parameters() == {}
    model.eval()
    model.train()


def test_predict_on_two_threads_with_their_own_models():
    models = [TwoLayer(), TwoLayer()]
    expected = [m.predict(X) for m in models]
    failures = []

    def run(model, want):
        try:
            for _ in range(50):
                if not np.array_equal(model.predict(X), want):
                    failures.append("a wrong prediction")
        except BaseException as error:  # noqa: BLE001 - a thread's error fails the test
            failures.append(repr(error))

    threads = [threading.Thread(target=run, args=pair) for pair in zip(models, expected)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_class_surface():
    assert issubclass(oc.Module, oc.Layer)
    with pytest.raises(AttributeError):
        oc.Module().anything = 1


# Lifetime cases run in a fresh interpreter: a fault here would be a crash.


@pytest.mark.parametrize("keep", [["input"], ["output"], ["input", "output"]])
def test_tensors_kept_from_forward_outlive_predict(run_isolated, keep):
    result = run_isolated(
        f"""
        import gc
        import numpy as np
        import ostrel_core as oc

        kept = {{}}

        class Model(oc.Module):
            def __init__(self, keep):
                super().__init__()
                self.fc = self.register_module("fc", oc.DenseLayer(3, 2))
                self.keep = keep

            def forward(self, x):
                y = self.fc(x)
                if self.keep:
                    kept.update({{"input": x, "output": y}})
                    for name in set(kept) - set(self.keep):
                        del kept[name]
                return y

        model = Model({keep!r})
        X = np.arange(6, dtype=np.float32).reshape(2, 3)
        prediction = model.predict(X)
        del model
        gc.collect()
        # Further predictions would reuse the memory of a released tape.
        other = Model([])
        for _ in range(5):
            other.predict(-X)
        if "input" in kept:
            np.testing.assert_array_equal(kept["input"].data, X)
        if "output" in kept:
            np.testing.assert_array_equal(kept["output"].data, prediction)
            kept["output"].data[:] = 1.0
            assert kept["output"].data.sum() == 4.0
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_parameters_outlive_the_model(run_isolated):
    result = run_isolated(
        """
        import gc
        import numpy as np
        import ostrel_core as oc

        class Model(oc.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module("fc", oc.DenseLayer(3, 2))

            def forward(self, x):
                return self.fc(x)

        model = Model()
        params = model.parameters()
        named = model.named_parameters()
        weights = model.fc.get_weights()
        view = named["fc.bias"].data
        del model
        gc.collect()
        np.testing.assert_array_equal(params[0].data, weights)
        named["fc.weight"].data[:] = 2.0
        assert params[0].data.sum() == 12.0
        del params, named
        gc.collect()
        view[:] = 3.0
        assert view.sum() == 6.0

        layer = oc.DenseLayer(2, 2)
        own = layer.parameters()
        del layer
        gc.collect()
        assert own[0].data.shape == (2, 2)
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_children_outlive_the_python_names_that_registered_them(run_isolated):
    result = run_isolated(
        """
        import gc
        import numpy as np
        import ostrel_core as oc

        class Model(oc.Module):
            def __init__(self):
                super().__init__()
                self.register_module("fc", oc.DenseLayer(3, 2))

            def forward(self, x):
                return x

        model = Model()
        gc.collect()
        assert list(model.named_parameters()) == ["fc.bias", "fc.weight"]
        assert model.parameters()[0].data.shape == (3, 2)
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# A forward that runs its own model again. Each runs in a fresh interpreter:
# before the guard, this ended in a misleading error or a stack overflow.

RECURSION_PRELUDE = """
import re
import numpy as np
import ostrel_core as oc

RECURSION = re.escape("Module.forward: forward called its own model (through predict or self(x)) while it was running")

class Net(oc.Module):
    def __init__(self, call=None):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(2, 2))
        self.call = call

    def forward(self, x):
        if self.call is not None:
            self.call(self, x)
        return self.fc(x)

X = np.ones((3, 2), np.float32)
oc.set_seed(0)

def refused(run):
    try:
        run()
    except RuntimeError as e:
        assert re.match(RECURSION, str(e)), str(e)
    else:
        raise AssertionError("no error")
"""


@pytest.mark.parametrize(
    "body",
    [
        # forward predicts with its own model; afterwards the model works again.
        """
        model = Net(lambda self, x: self.predict(X))
        refused(lambda: model.predict(X))
        model.call = None
        assert model.predict(X).shape == (3, 2)
        """,
        # forward calls its own model on the tape tensor.
        """
        model = Net(lambda self, x: self(x))
        refused(lambda: model.predict(X))
        model.call = None
        assert model.predict(X).shape == (3, 2)
        """,
        # the same, reached from a trace.
        """
        model = Net(lambda self, x: self(x))
        graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
        refused(lambda: graph.trace_batch(oc.DataLoader(X, X, 3)))
        model.call = None
        graph.trace_batch(oc.DataLoader(X, X, 3))
        graph.fast_loop(oc.DataLoader(X, X, 3))
        """,
        # two models that predict with each other.
        """
        a, b = Net(), Net()
        a.call = lambda self, x: b.predict(X)
        b.call = lambda self, x: a.predict(X)
        refused(lambda: a.predict(X))
        a.call = None
        assert b.predict(X).shape == (3, 2)
        """,
    ],
    ids=["predict", "call", "call_in_trace", "mutual_predict"],
)
def test_forward_running_its_own_model_is_refused(run_isolated, body):
    result = run_isolated(RECURSION_PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "body",
    [
        # a child of the same class, called from its parent's forward.
        """
        class Block(oc.Module):
            def __init__(self, inner=None):
                super().__init__()
                self.fc = self.register_module("fc", oc.DenseLayer(2, 2))
                self.inner = inner and self.register_module("inner", inner)

            def forward(self, x):
                return self.fc(self.inner(x) if self.inner else x)

        model = Block(Block(Block()))
        expected = X
        for block in (model.inner.inner, model.inner, model):
            expected = expected @ block.fc.get_weights() + block.fc.get_bias()
        np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-6)
        """,
        # another model's predict, inside forward.
        """
        other = Net()
        model = Net(lambda self, x: other.predict(X))
        expected = X @ model.fc.get_weights() + model.fc.get_bias()
        np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-6)
        """,
    ],
    ids=["nested_children", "other_model"],
)
def test_forward_may_run_other_models(run_isolated, body):
    result = run_isolated(RECURSION_PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_a_model_nested_fifty_thousand_deep_is_served_without_recursion(run_isolated, tmp_path):
    # Deeper than the C stack could recurse: every walk of the tree, the claims of
    # the engine calls and the release of the tree go through it in a loop.
    result = run_isolated(
        f"""
        import gc
        import numpy as np
        import ostrel_core as oc

        DEPTH = 50_000

        class Deep(oc.Module):
            def __init__(self):
                super().__init__()
                node = self.register_module("m", oc.Module())
                for _ in range(DEPTH - 1):
                    node = node.register_module("m", oc.Module())
                self.leaf = node.register_module("fc", oc.DenseLayer(2, 1, seed=1))
            def forward(self, x):
                return self.leaf(x)

        model = Deep()
        key = "m." * DEPTH + "fc.weight"
        assert sorted(model.named_parameters()) == [key[:-6] + "bias", key]
        assert len(model.parameters()) == 2 and model.num_parameters() == 3
        model.eval()
        model.train()
        X = np.ones((4, 2), np.float32)
        assert model.predict(X).shape == (4, 1)
        path = {str(tmp_path / "deep.osw")!r}
        model.save_weights(path)
        model.leaf.parameters()[0].data = np.zeros((2, 1), np.float32)
        model.load_weights(path, strict=True)
        assert np.array_equal(model.named_parameters()[key].data, model.leaf.get_weights())
        assert model.leaf.get_weights().any()
        graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
        loader = oc.DataLoader(X, X[:, :1], batch_size=2)
        graph.trace_batch(loader)
        graph.fast_fit(loader, epochs=2, verbose=False)
        graph.save_checkpoint({str(tmp_path / "deep")!r})
        del graph, model, loader
        gc.collect()
        print("ok")
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "ok\n"
