import re

import pytest

import ostrel_core as oc

# Layer.parameters is registered without the list conversion for its result, so
# every call raises TypeError until that binding is fixed.

LAYERS = [oc.ReLULayer, oc.LeakyReLULayer, oc.DropoutLayer]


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
