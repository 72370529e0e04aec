"""Freezing a parameter (requires_grad = False) after the trace: every later step
leaves it alone, whatever the optimizer; unfreezing one that was frozen at the
trace is refused until the graph is traced again."""

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

RNG = np.random.default_rng(3)
X = RNG.standard_normal((12, 3)).astype(np.float32)
Y = RNG.standard_normal((12, 2)).astype(np.float32)

OPTIMIZERS = {
    "sgd": lambda: oc.SGD(0.1),
    "sgd_momentum": lambda: oc.SGD(0.1, momentum=0.9),
    "sgd_nesterov_decay": lambda: oc.SGD(0.1, momentum=0.9, nesterov=True, weight_decay=0.1),
    "adam": lambda: oc.Adam(0.05),
    "adam_decay": lambda: oc.Adam(0.05, weight_decay=0.1),
    "adamw": lambda: oc.AdamW(0.05),
}


def mlp(seed=0):
    oc.set_seed(seed)
    return Seq(oc.DenseLayer(3, 4), oc.ReLULayer(), oc.DenseLayer(4, 2))


def copies(model):
    return {name: np.array(t.data, copy=True) for name, t in model.named_parameters().items()}


@pytest.mark.parametrize("make_optimizer", OPTIMIZERS.values(), ids=OPTIMIZERS.keys())
@pytest.mark.parametrize("extras", [{}, {"clip_grad_norm": 0.5}], ids=["plain", "clipped"])
def test_a_parameter_frozen_after_the_trace_stays_put(make_optimizer, extras):
    model = mlp()
    loader = oc.DataLoader(X, Y, batch_size=4, shuffle=False)
    graph = oc.JITGraph(model, make_optimizer(), oc.MSELoss(), oc.L2Regularizer(0.01), **extras)
    graph.trace_batch(loader)
    frozen = model.named_parameters()["l0.weight"]
    frozen.requires_grad = False
    before = copies(model)

    graph.fast_loop(loader)
    loader.reset()
    graph.fast_fit(loader, epochs=3, verbose=False)
    after = copies(model)
    np.testing.assert_array_equal(after["l0.weight"], before["l0.weight"])
    for name in ("l0.bias", "l2.weight", "l2.bias"):
        assert not np.array_equal(after[name], before[name]), name

    # Unfrozen again, it trains from the next step on.
    frozen.requires_grad = True
    loader.reset()
    graph.fast_loop(loader)
    assert not np.array_equal(frozen.data, before["l0.weight"])


@pytest.mark.parametrize("make_optimizer", OPTIMIZERS.values(), ids=OPTIMIZERS.keys())
def test_a_frozen_parameters_stale_gradient_takes_no_part(make_optimizer):
    """The gradient the trace left in the tensor frozen after it stays there, but
    counts in nothing, the clipping norm included: the others train as if it were zero."""
    def run(clear_stale_gradient):
        model = mlp()
        loader = oc.DataLoader(X, Y, batch_size=4, shuffle=False)
        graph = oc.JITGraph(model, make_optimizer(), oc.MSELoss(), clip_grad_norm=0.1)
        graph.trace_batch(loader)
        frozen = model.named_parameters()["l2.weight"]
        frozen.requires_grad = False
        assert np.any(frozen.grad != 0)
        if clear_stale_gradient:
            frozen.grad[:] = 0.0
        graph.fast_loop(loader)
        return copies(model)

    kept, cleared = run(False), run(True)
    for name in kept:
        np.testing.assert_array_equal(kept[name], cleared[name], err_msg=name)


def test_unfreezing_a_parameter_frozen_at_the_trace_is_refused_until_traced_again():
    model = mlp()
    first = model.named_parameters()["l0.weight"]
    first.requires_grad = False
    loader = oc.DataLoader(X, Y, batch_size=4, shuffle=False)
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    graph.trace_batch(loader)
    first.requires_grad = True
    before = copies(model)
    message = ("l0.weight was frozen \\(requires_grad False\\) when the graph was traced and is trainable now; "
               "the traced ops carry no gradient to it. Call trace_batch again after unfreezing")
    with pytest.raises(RuntimeError, match="^JITGraph.fast_loop: " + message):
        graph.fast_loop(loader)
    with pytest.raises(RuntimeError, match="^JITGraph.fast_fit: " + message):
        graph.fast_fit(loader, epochs=1, verbose=False)
    for name, value in copies(model).items():
        np.testing.assert_array_equal(value, before[name], err_msg=name)

    graph.evaluate(loader)  # evaluation steps nothing: allowed
    loader.reset()
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    assert not np.array_equal(first.data, before["l0.weight"])
