import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from probe import probe, torch_mse
from sequential import Seq

# Layer.parameters is registered without the list conversion for its result, so
# every call raises TypeError until that binding is fixed.

LAYERS = [oc.ReLULayer, oc.LeakyReLULayer, oc.DropoutLayer, oc.SigmoidLayer, oc.TanhLayer, oc.GELULayer]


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


# Each smooth activation, its constructor arguments and the torch function it
# computes; the rectifiers are checked exactly elsewhere.
SMOOTH = [
    (oc.SigmoidLayer, {}, lambda torch, x: torch.sigmoid(x)),
    (oc.TanhLayer, {}, lambda torch, x: torch.tanh(x)),
    (oc.GELULayer, {}, lambda torch, x: torch.nn.functional.gelu(x)),
    (oc.GELULayer, {"approximate": "none"}, lambda torch, x: torch.nn.functional.gelu(x, approximate="none")),
    (oc.GELULayer, {"approximate": "tanh"}, lambda torch, x: torch.nn.functional.gelu(x, approximate="tanh")),
]


@pytest.mark.parametrize("cls, kwargs, reference", SMOOTH, ids=lambda v: getattr(v, "__name__", str(v)))
@pytest.mark.parametrize("rows", [1, 4])
def test_smooth_activations_match_torch(cls, kwargs, reference, rows):
    torch = require("torch", "the smooth activations are checked against torch's")
    rng = np.random.default_rng(rows)
    X = (4 * rng.normal(size=(rows, 5))).astype(np.float32)
    T = rng.normal(size=(rows, 5)).astype(np.float32)
    layer = cls(**kwargs)
    values, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])
    x = torch.from_numpy(X).requires_grad_()
    expected = reference(torch, x)
    torch_mse(torch, expected, T).backward()
    np.testing.assert_allclose(values, expected.detach().numpy(), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(grad, x.grad.numpy(), rtol=1e-5, atol=1e-6)
    assert Seq(layer).predict(X[:0]).shape == (0, 5)


@pytest.mark.parametrize("value", ["Tanh", "exact", "", None, 1])
def test_gelu_refuses_other_approximations_naming_the_argument(value):
    error = ValueError if isinstance(value, str) else TypeError
    with pytest.raises(error, match="approximate" if error is ValueError else None):
        oc.GELULayer(approximate=value)
