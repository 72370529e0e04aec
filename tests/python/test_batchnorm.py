import numpy as np
import pytest

import ostrel_core as oc


@pytest.mark.parametrize(
    "make",
    [
        lambda: oc.BatchNorm1dLayer(3),
        lambda: oc.BatchNorm1dLayer(num_features=3, eps=1e-3, momentum=0.2),
        lambda: oc.BatchNorm1dLayer(3, momentum=0),
        lambda: oc.BatchNorm1dLayer(1, eps=0, momentum=1),
    ],
)
def test_constructor_accepts_keywords(make):
    assert isinstance(make(), oc.Layer)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: oc.BatchNorm1dLayer(-1), ValueError, r"^BatchNorm1dLayer: num_features must be at least 1, got -1$"),
        (lambda: oc.BatchNorm1dLayer(), TypeError, None),
        (lambda: oc.BatchNorm1dLayer(3.0), TypeError, None),
        (lambda: oc.BatchNorm1dLayer(3, epsilon=1e-3), TypeError, None),
    ],
)
def test_constructor_refuses_bad_arguments(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_forward_outside_a_tape_raises():
    layer = oc.BatchNorm1dLayer(3)
    tensor = oc.Tape().alloc_tensor(2, 3)
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        layer(tensor)
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        layer.forward(tensor)


def test_no_instance_attributes():
    with pytest.raises(AttributeError):
        oc.BatchNorm1dLayer(2).extra = 1


def test_parameters_are_scale_then_shift():
    layer = oc.BatchNorm1dLayer(3)
    scale, shift = layer.parameters()
    np.testing.assert_array_equal(scale.data, [[1, 1, 1]])
    np.testing.assert_array_equal(shift.data, [[0, 0, 0]])
    assert scale.requires_grad and shift.requires_grad
    scale.data[0, 0] = 5
    np.testing.assert_array_equal(layer.parameters()[0].data, [[5, 1, 1]])
