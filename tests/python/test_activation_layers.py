import re

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from probe import probe, torch_mse
from sequential import Seq

# Layer.parameters is registered without the list conversion for its result, so
# every call raises TypeError until that binding is fixed.

LAYERS = [oc.ReLULayer, oc.LeakyReLULayer, oc.DropoutLayer, oc.SigmoidLayer, oc.TanhLayer]


def signature_of(function):
    return function.__doc__.strip().splitlines()[0]


def test_method_docstrings():
    assert (
        "\nConstruct a leaky ReLU layer with the given negative slope.\n\n"
        "Args:\n  alpha: Slope applied to negative activations.\n"
    ) in oc.LeakyReLULayer.__init__.__doc__
    assert (
        "\nCreate a Dropout layer.\n\nArgs:\n  p: Probability of an element to be zeroed. Default: 0.5\n"
    ) in oc.DropoutLayer.__init__.__doc__
    assert "\nApply ReLU to the incoming activation tensor.\n" in oc.ReLULayer.forward.__doc__
    assert "\nApply leaky ReLU to the incoming activation tensor.\n" in oc.LeakyReLULayer.forward.__doc__


@pytest.mark.parametrize(
    "function",
    [
        oc.ReLULayer.__init__,
        oc.DropoutLayer.forward,
        oc.ReLULayer.__call__,
        oc.LeakyReLULayer.__call__,
        oc.DropoutLayer.__call__,
    ],
)
def test_undocumented_members_show_only_their_signature(function):
    assert len(function.__doc__.strip().splitlines()) == 1


def test_defaults_are_single_precision_constants():
    assert re.search(r"alpha: [^=]*= 0\.009999999776482582\)", signature_of(oc.LeakyReLULayer.__init__))
    assert re.search(r"\bp: [^=]*= 0\.5[,)]", signature_of(oc.DropoutLayer.__init__))


@pytest.mark.parametrize(
    "make",
    [
        lambda: oc.ReLULayer(),
        lambda: oc.LeakyReLULayer(),
        lambda: oc.LeakyReLULayer(alpha=0.2),
        lambda: oc.LeakyReLULayer(-3),
        lambda: oc.DropoutLayer(),
        lambda: oc.DropoutLayer(p=0.1),
        lambda: oc.DropoutLayer(0.0),
        lambda: oc.DropoutLayer(1.0),
    ],
)
def test_constructors_accept_defaults_keywords_and_edge_values(make):
    layer = make()
    assert isinstance(layer, oc.Layer)


@pytest.mark.parametrize(
    "make",
    [
        lambda: oc.LeakyReLULayer(slope=0.2),
        lambda: oc.DropoutLayer(rate=0.2),
        lambda: oc.DropoutLayer("0.2"),
        lambda: oc.ReLULayer(0.1),
    ],
)
def test_constructors_refuse_unknown_or_mistyped_arguments(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("cls", LAYERS)
def test_forward_outside_a_tape_raises(cls):
    layer = cls()
    tensor = oc.Tape().alloc_tensor(2, 3)
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        layer.forward(tensor)
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        layer(tensor)


@pytest.mark.parametrize("cls", LAYERS)
def test_mode_switches_and_no_instance_attributes(cls):
    layer = cls()
    layer.eval()
    layer.train()
    layer.train(False)
    with pytest.raises(AttributeError):
        layer.extra = 1


@pytest.mark.parametrize("cls", LAYERS)
def test_parameter_free_layers_list_no_parameters(cls):
    assert cls().parameters() == []


@pytest.mark.parametrize("cls, name", [(oc.SigmoidLayer, "sigmoid"), (oc.TanhLayer, "tanh")])
@pytest.mark.parametrize("rows", [1, 4])
def test_smooth_activations_match_torch(cls, name, rows):
    torch = require("torch", "the smooth activations are checked against torch's")
    rng = np.random.default_rng(rows)
    X = (4 * rng.normal(size=(rows, 5))).astype(np.float32)
    T = rng.normal(size=(rows, 5)).astype(np.float32)
    layer = cls()
    values, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])
    x = torch.from_numpy(X).requires_grad_()
    expected = getattr(torch, name)(x)
    torch_mse(torch, expected, T).backward()
    np.testing.assert_allclose(values, expected.detach().numpy(), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(grad, x.grad.numpy(), rtol=1e-5, atol=1e-7)
    assert Seq(layer).predict(X[:0]).shape == (0, 5)
