"""MaxPool2dLayer and AvgPool2dLayer: geometry checks, the tie and padding rules,
and forward values and input gradients against PyTorch."""

import re

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from probe import probe, torch_mse
from sequential import Seq

POOLS = [oc.MaxPool2dLayer, oc.AvgPool2dLayer]

# (channels, in_h, in_w, kernel_size, stride, pad, rows): default and explicit
# strides, overlapping windows, padding, odd sizes whose last row and column no
# window reaches, and a batch of one.
GEOMETRIES = [
    (1, 4, 4, 2, None, 0, 3),
    (2, 5, 5, 2, None, 0, 2),
    (3, 7, 6, 3, 2, 1, 2),
    (2, 6, 5, 3, 1, 1, 1),
    (1, 9, 7, 4, 3, 2, 2),
    (4, 3, 3, 3, None, 0, 5),
]


def torch_pool(torch, cls, x, channels, in_h, in_w, kernel_size, stride, pad):
    images = x.reshape(x.shape[0], channels, in_h, in_w)
    pool = torch.nn.functional.max_pool2d if cls is oc.MaxPool2dLayer else torch.nn.functional.avg_pool2d
    return pool(images, kernel_size, stride=stride, padding=pad).reshape(x.shape[0], -1)


@pytest.mark.parametrize("cls", POOLS)
@pytest.mark.parametrize("channels, in_h, in_w, kernel_size, stride, pad, rows", GEOMETRIES)
def test_forward_and_gradient_match_torch(cls, channels, in_h, in_w, kernel_size, stride, pad, rows):
    torch = require("torch", "pooling is checked against torch's pooling functions")
    rng = np.random.default_rng(channels * 100 + in_h * 10 + in_w)
    X = rng.normal(size=(rows, channels * in_h * in_w)).astype(np.float32)
    layer = cls(channels, in_h, in_w, kernel_size, stride, pad)
    out_cols = torch_pool(torch, cls, torch.zeros(1, X.shape[1]), channels, in_h, in_w, kernel_size, stride, pad)
    T = rng.normal(size=(rows, out_cols.shape[1])).astype(np.float32)

    values, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])

    x = torch.from_numpy(X).requires_grad_()
    expected = torch_pool(torch, cls, x, channels, in_h, in_w, kernel_size, stride, pad)
    torch_mse(torch, expected, T).backward()
    if cls is oc.MaxPool2dLayer:
        np.testing.assert_array_equal(values, expected.detach().numpy())  # a maximum is exact
    else:
        np.testing.assert_allclose(values, expected.detach().numpy(), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(grad, x.grad.numpy(), rtol=1e-6, atol=1e-7)
    assert predict_of(layer, X).shape == values.shape
    assert predict_of(layer, X[:0]).shape == (0, values.shape[1])


def predict_of(layer, X):
    return Seq(layer).predict(X)


@pytest.mark.parametrize(
    "image, chosen",
    [
        ([[1, 1], [1, 1]], (0, 0)),  # all equal: the first in row-major order
        ([[0, 5], [5, 1]], (0, 1)),  # a tie between the top right and the bottom left
        ([[-np.inf, -np.inf], [-np.inf, -np.inf]], (0, 0)),
        ([[2, np.nan], [7, np.nan]], (0, 1)),  # a NaN beats every number; the first NaN wins
    ],
)
def test_max_ties_send_the_gradient_to_the_first_maximum(image, chosen):
    X = np.array(image, np.float32).reshape(1, 4)
    layer = oc.MaxPool2dLayer(1, 2, 2, 2)
    values, (grad,) = probe(lambda x: layer(x), X, np.zeros((1, 1), np.float32))
    np.testing.assert_array_equal(values, [[np.max(X) if not np.isnan(X).any() else np.nan]])
    expected = np.zeros((2, 2), np.float32)
    expected[chosen] = 2 * values[0, 0]  # d/dp of (p - 0)^2 over one row
    np.testing.assert_array_equal(grad.reshape(2, 2), expected)


def test_average_counts_padding_as_zeros():
    # A 2 x 2 image padded by 1 with 2 x 2 windows at stride 2: each window holds one
    # image value and three padding zeros, and is divided by 4 all the same.
    layer = oc.AvgPool2dLayer(1, 2, 2, 2, pad=1)
    X = np.array([[1, 2, 3, 4]], np.float32)
    values, (grad,) = probe(lambda x: layer(x), X, np.zeros((1, 4), np.float32))
    np.testing.assert_array_equal(values, [[0.25, 0.5, 0.75, 1.0]])
    np.testing.assert_array_equal(grad, 2 * values / 4)


def test_stride_of_none_means_the_kernel_size():
    assert Seq(oc.MaxPool2dLayer(1, 6, 6, 3)).predict(np.zeros((1, 36), np.float32)).shape == (1, 4)
    assert Seq(oc.AvgPool2dLayer(1, 6, 6, 3, stride=1)).predict(np.zeros((1, 36), np.float32)).shape == (1, 16)


@pytest.mark.parametrize("cls", POOLS)
def test_keywords_and_no_parameters(cls):
    layer = cls(channels=2, in_h=4, in_w=4, kernel_size=2)
    assert isinstance(layer, oc.Layer)
    assert layer.parameters() == [] and oc.Module().register_module("p", layer).parameters() == []


@pytest.mark.parametrize("cls", POOLS)
@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 4, 4, 2), "channels must be at least 1, got 0"),
        ((1, 0, 4, 2), "in_h must be at least 1, got 0"),
        ((1, 4, 4, 0), "kernel_size must be at least 1, got 0"),
        ((1, 4, 4, 2, 0), "stride must be at least 1, got 0"),
        ((1, 4, 4, 2, 1, -1), "pad must be at least 0, got -1"),
        ((1, 3, 5, 4), "kernel_size 4 does not fit the padded 3 x 5 image, so there is no output"),
        ((1, 4, 4, 2, 1, 2), "pad 2 must be less than kernel_size 2, so that every window covers part of the image"),
    ],
)
def test_unusable_geometry_is_refused(cls, args, message):
    with pytest.raises(ValueError, match="^" + cls.__name__ + ": " + re.escape(message) + "$"):
        cls(*args)


@pytest.mark.parametrize("cls", POOLS)
def test_an_input_of_the_wrong_width_is_refused(cls):
    message = rf"^{cls.__name__}\.forward: input has 15 columns, expected 16 \(channels \* in_h \* in_w\)$"
    with pytest.raises(ValueError, match=message):
        Seq(cls(1, 4, 4, 2)).predict(np.zeros((2, 15), np.float32))


@pytest.mark.parametrize("cls", POOLS)
def test_forward_outside_a_tape_raises(cls):
    with pytest.raises(RuntimeError, match=r"^No active tape context\.$"):
        cls(1, 2, 2, 2)(oc.Tape().alloc_tensor(1, 4))
