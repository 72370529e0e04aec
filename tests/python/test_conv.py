import re

import numpy as np
import pytest

import ostrel_core as oc


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(in_channels=1, out_channels=1, in_h=3, in_w=3, kernel_size=3),
        dict(in_channels=3, out_channels=8, in_h=32, in_w=32, kernel_size=3, pad=1),
        dict(in_channels=1, out_channels=2, in_h=5, in_w=5, kernel_size=3, stride=2),
        dict(in_channels=2, out_channels=4, in_h=1, in_w=1, kernel_size=3, stride=5, pad=1),
    ],
)
def test_constructor_accepts_keywords(kwargs):
    assert isinstance(oc.Conv2dLayer(**kwargs), oc.Layer)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, 1, 3, 3, 2, 0, 0), "stride must be at least 1, got 0"),
        ((1, 1, 3, 3, 2, -2, 0), "stride must be at least 1, got -2"),
        ((0, 1, 3, 3, 2, 1, 0), "in_channels must be at least 1, got 0"),
        ((1, 0, 3, 3, 2, 1, 0), "out_channels must be at least 1, got 0"),
        ((1, 1, 0, 3, 1, 1, 0), "in_h must be at least 1, got 0"),
        ((1, 1, 3, -3, 1, 1, 0), "in_w must be at least 1, got -3"),
        ((1, 1, 3, 3, 0, 1, 0), "kernel_size must be at least 1, got 0"),
        ((1, 1, 3, 3, 2, 1, -1), "pad must be at least 0, got -1"),
        ((1, 1, 3, 3, 4, 1, 0), "kernel_size 4 does not fit the padded 3 x 3 image, so there is no output"),
        ((1, 1, 2, 6, 5, 1, 1), "kernel_size 5 does not fit the padded 4 x 8 image, so there is no output"),
        (
            (4, 1, 40000, 40000, 1, 1, 0),
            "the input row in_channels * in_h * in_w = 4 * 40000 * 40000 exceeds the supported 2147483647 values",
        ),
        (
            (1, 3, 30000, 30000, 1, 1, 0),
            "the output row out_channels * out_h * out_w = 3 * 30000 * 30000 exceeds the supported 2147483647 values",
        ),
    ],
)
def test_unusable_geometry_is_refused(args, message):
    with pytest.raises(ValueError, match="^Conv2dLayer: " + re.escape(message) + "$"):
        oc.Conv2dLayer(*args)


@pytest.mark.parametrize(
    "make",
    [
        lambda: oc.Conv2dLayer(1, 1, 3, 3),
        lambda: oc.Conv2dLayer(1, 1, 3, 3, 2.0),
        lambda: oc.Conv2dLayer(1, 1, 3, 3, 2, padding=1),
        lambda: oc.Conv2dLayer(1, 1, 3, 3, 2, 1, 2**31),
    ],
)
def test_constructor_refuses_missing_or_mistyped_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_forward_outside_a_tape_raises():
    layer = oc.Conv2dLayer(1, 1, 3, 3, 2)
    tensor = oc.Tape().alloc_tensor(2, 9)
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        layer(tensor)
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        layer.forward(tensor)


def test_no_instance_attributes():
    with pytest.raises(AttributeError):
        oc.Conv2dLayer(1, 1, 3, 3, 2).extra = 1


def test_parameters_are_filters_then_zero_bias():
    weight, bias = oc.Conv2dLayer(2, 4, 6, 6, 3).parameters()
    assert weight.data.shape == (4, 18)
    np.testing.assert_array_equal(bias.data, np.zeros((1, 4), np.float32))
    assert weight.requires_grad and bias.requires_grad
    assert np.all(weight.data != 0)


def test_same_seed_gives_the_same_filters():
    oc.set_seed(11)
    first = oc.Conv2dLayer(1, 2, 4, 4, 3).parameters()[0].data.copy()
    following = oc.Conv2dLayer(1, 2, 4, 4, 3).parameters()[0].data.copy()
    oc.set_seed(11)
    again = oc.Conv2dLayer(1, 2, 4, 4, 3).parameters()[0].data.copy()
    np.testing.assert_array_equal(again, first)
    assert not np.array_equal(following, first)
