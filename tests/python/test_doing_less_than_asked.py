"""Calls that do less than asked say so: used-up loaders, loads whose names differ,
and a checkpoint loaded before the first trace, which the trace resumes."""

import re

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

RNG = np.random.default_rng(7)
X = RNG.standard_normal((8, 3)).astype(np.float32)
Y = RNG.standard_normal((8, 2)).astype(np.float32)


def mlp(seed=0):
    oc.set_seed(seed)
    return Seq(oc.DenseLayer(3, 4), oc.ReLULayer(), oc.DenseLayer(4, 2))


def values(model):
    return {name: np.array(t.data, copy=True) for name, t in model.named_parameters().items()}


def assert_same(actual, expected):
    assert actual.keys() == expected.keys()
    for name in expected:
        np.testing.assert_array_equal(actual[name], expected[name], err_msg=name)


# --- used-up loaders -----------------------------------------------------------------


def used_up_loader():
    loader = oc.DataLoader(X, Y, batch_size=4, shuffle=False)
    graph = oc.JITGraph(model := mlp(), oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    return model, graph, loader


@pytest.mark.parametrize("call", ["trace_batch", "evaluate"])
def test_a_used_up_loader_returns_zero_with_a_warning_to_reset(call):
    model, graph, loader = used_up_loader()
    before = values(model)
    with pytest.warns(UserWarning, match=rf"^JITGraph\.{call}: the data loader has no batch left.*"
                                         r"Call reset\(\) on the loader first\.$"):
        assert getattr(graph, call)(loader) == 0.0
    assert_same(values(model), before)

    # After the reset the same call works without a word.
    loader.reset()
    assert getattr(graph, call)(loader) > 0.0


def test_a_loader_without_rows_is_named_as_such():
    graph = oc.JITGraph(mlp(), oc.SGD(0.1), oc.MSELoss())
    empty = oc.DataLoader(np.zeros((0, 3), np.float32), np.zeros((0, 2), np.float32), batch_size=4)
    with pytest.warns(UserWarning, match="the data loader holds no rows"):
        assert graph.trace_batch(empty) == 0.0


def test_the_not_traced_error_says_the_trace_found_no_batch():
    model, _, loader = used_up_loader()
    fresh = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    with pytest.warns(UserWarning):
        fresh.trace_batch(loader)
    for call in (fresh.fast_loop, fresh.evaluate):
        with pytest.raises(RuntimeError, match=r"has not been traced; call trace_batch first \(the last trace_batch "
                                               r"found no batch.*call reset\(\) on the loader"):
            call(loader)
    # A graph never traced at all gets the plain message.
    with pytest.raises(RuntimeError, match=r"call trace_batch first$"):
        oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss()).fast_loop(loader)


# --- loads whose names differ ----------------------------------------------------------


class Wide(oc.Module):
    """Shares "a" with mlp's layout under another name scheme: a.*, and an extra head."""

    def __init__(self):
        super().__init__()
        self.a = self.register_module("l0", oc.DenseLayer(3, 4))
        self.head = self.register_module("head", oc.DenseLayer(4, 1))

    def forward(self, x):
        return self.head(self.a(x))


MISMATCH = (r"the names in '.*' differ from the model's, so not everything was loaded\. "
            r"Missing from the file \(left unchanged\): head\.bias, head\.weight\. "
            r"In the file but not in the model \(skipped\): l2\.bias, l2\.weight\. ")


def test_tolerant_load_weights_names_every_missing_and_unused_tensor(tmp_path):
    saved = mlp(1)
    path = tmp_path / "w.osw"
    saved.save_weights(str(path))
    target = Wide()
    head = values(target)
    with pytest.warns(UserWarning, match="^Module.load_weights: " + MISMATCH + ".*strict=True"):
        target.load_weights(path)
    loaded = values(target)
    # The shared names loaded, the rest kept its values.
    np.testing.assert_array_equal(loaded["l0.weight"], saved.named_parameters()["l0.weight"].data)
    np.testing.assert_array_equal(loaded["head.weight"], head["head.weight"])

    # A file that matches loads without a word (filterwarnings=error would fail here).
    mlp(2).load_weights(path)


def test_tolerant_load_checkpoint_warns_the_same(tmp_path):
    saved = mlp(1)
    graph = oc.JITGraph(saved, oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(oc.DataLoader(X, Y, batch_size=4))
    graph.save_checkpoint(str(tmp_path / "ck"))
    target = Wide()
    other = oc.JITGraph(target, oc.SGD(0.1), oc.MSELoss())
    with pytest.warns(UserWarning, match="^JITGraph.load_checkpoint: " + MISMATCH):
        other.load_checkpoint(str(tmp_path / "ck"))
    np.testing.assert_array_equal(target.named_parameters()["l0.weight"].data, saved.named_parameters()["l0.weight"].data)


def test_a_file_with_nothing_in_common_names_everything(tmp_path):
    path = tmp_path / "w.osw"
    oc.Module().save_weights(str(path))
    with pytest.warns(UserWarning) as caught:
        mlp().load_weights(str(path))
    message = str(caught[0].message)
    assert "Missing from the file (left unchanged): l0.bias, l0.weight, l2.bias, l2.weight." in message
    assert "In the file but not in the model" not in message


# --- a checkpoint loaded before the first trace ------------------------------------------


OPTIMIZERS = {
    "sgd": lambda: oc.SGD(0.05),
    "sgd_momentum": lambda: oc.SGD(0.05, momentum=0.9),
    "adam": lambda: oc.Adam(0.01),
    "adamw": lambda: oc.AdamW(0.01),
}


@pytest.mark.parametrize("make_optimizer", OPTIMIZERS.values(), ids=OPTIMIZERS.keys())
def test_a_checkpoint_loaded_before_the_trace_is_resumed_by_it(tmp_path, make_optimizer):
    """The trace's step continues the saved run exactly, as the saving graph's next step does."""
    loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)  # one batch per pass
    model = mlp(0)
    graph = oc.JITGraph(model, make_optimizer(), oc.MSELoss())
    graph.trace_batch(loader)
    for _ in range(2):
        loader.reset()
        graph.fast_loop(loader)
    base = str(tmp_path / "ck")
    graph.save_checkpoint(base)
    loader.reset()
    graph.fast_loop(loader)

    resumed = mlp(5)
    resumed_graph = oc.JITGraph(resumed, make_optimizer(), oc.MSELoss())
    resumed_graph.load_checkpoint(base)
    loader.reset()
    resumed_graph.trace_batch(loader)
    assert_same(values(resumed), values(model))
    # The state carried on: saving again writes what the first graph holds now.
    graph.save_checkpoint(str(tmp_path / "a"))
    resumed_graph.save_checkpoint(str(tmp_path / "b"))
    assert (tmp_path / "a.opt.osw").read_bytes() == (tmp_path / "b.opt.osw").read_bytes()


def test_only_the_first_trace_after_the_load_resumes(tmp_path):
    """A later trace restarts the optimizer, as every trace does."""
    loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
    graph = oc.JITGraph(mlp(0), oc.Adam(0.01), oc.MSELoss())
    graph.trace_batch(loader)
    graph.save_checkpoint(str(tmp_path / "ck"))
    resumed_graph = oc.JITGraph(mlp(0), oc.Adam(0.01), oc.MSELoss())
    resumed_graph.load_checkpoint(str(tmp_path / "ck"))
    for expected_steps in (2, 1):
        loader.reset()
        resumed_graph.trace_batch(loader)
        resumed_graph.save_checkpoint(str(tmp_path / "now"))
        assert int.from_bytes((tmp_path / "now.opt.osw").read_bytes()[:4], "little") == expected_steps


def test_a_resumed_state_that_does_not_fit_the_model_is_refused_at_the_step(tmp_path):
    loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
    graph = oc.JITGraph(mlp(0), oc.Adam(0.01), oc.MSELoss())
    graph.trace_batch(loader)
    graph.save_checkpoint(str(tmp_path / "ck"))
    oc.set_seed(0)
    other = Seq(oc.ReLULayer(), oc.ReLULayer(), oc.ReLULayer(), oc.DenseLayer(3, 2))  # names l3.*
    other_graph = oc.JITGraph(other, oc.Adam(0.01), oc.MSELoss())
    with pytest.warns(UserWarning):
        other_graph.load_checkpoint(str(tmp_path / "ck"))
    before = values(other)
    loader.reset()
    with pytest.raises(RuntimeError, match=re.escape("Adam.step: the loaded optimizer state holds 4 moment pairs "
                                                     "but 2 parameters are registered")):
        other_graph.trace_batch(loader)
    assert_same(values(other), before)
