import numpy as np
import pytest

import ostrel_core as oc


def mt19937_outputs(seed, count):
    """Raw 32-bit outputs of an MT19937 engine seeded with `seed`."""
    return np.random.RandomState(seed).randint(0, 2**32, size=count, dtype=np.uint32)


def glorot(draws, rows, cols):
    """w = (limit * 2^-31) * float(x) - limit, rounded once to float32.

    The product of two float32 values is exact in float64, so only the final
    subtraction rounds before the conversion to float32.
    """
    limit = np.sqrt(np.float32(6) / np.float32(rows + cols))
    scale = np.float64(limit * np.float32(2.0**-31))
    x = draws.astype(np.float32).astype(np.float64)
    return (scale * x - np.float64(limit)).astype(np.float32).reshape(rows, cols)


@pytest.mark.parametrize("seed", [0, 5489, 4294967295])
@pytest.mark.parametrize("shape", [(4, 3), (1, 7), (2, 3)])
def test_weights_are_the_exact_glorot_draw(seed, shape):
    oc.set_seed(seed)
    layer = oc.DenseLayer(*shape)
    weights = layer.get_weights()
    assert weights.dtype == np.float32 and weights.shape == shape
    np.testing.assert_array_equal(weights, glorot(mt19937_outputs(seed, shape[0] * shape[1]), *shape))
    limit = np.sqrt(np.float32(6) / np.float32(sum(shape)))
    assert np.all(np.abs(weights) <= limit)
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, shape[1]), np.float32))


def test_layers_continue_the_generator_stream():
    draws = mt19937_outputs(7, 16)
    oc.set_seed(7)
    first = oc.DenseLayer(4, 3)
    second = oc.DenseLayer(2, 2)
    np.testing.assert_array_equal(second.get_weights(), glorot(draws[12:], 2, 2))
    oc.set_seed(7)
    np.testing.assert_array_equal(oc.DenseLayer(4, 3).get_weights(), first.get_weights())


@pytest.mark.parametrize(
    "shape, message",
    [
        ((0, 5), "input_dim must be at least 1, got 0"),
        ((5, 0), "output_dim must be at least 1, got 0"),
        ((-1, 2), "input_dim must be at least 1, got -1"),
        ((2, -1), "output_dim must be at least 1, got -1"),
    ],
)
def test_sizes_below_one_are_refused_before_drawing(shape, message):
    oc.set_seed(3)
    with pytest.raises(ValueError, match=f"^DenseLayer: {message}$"):
        oc.DenseLayer(*shape)
    np.testing.assert_array_equal(oc.DenseLayer(2, 2).get_weights(), glorot(mt19937_outputs(3, 4), 2, 2))


@pytest.mark.parametrize("args, kwargs", [((), {"input_dim": 2, "output_dim": 3}), ((2,), {"output_dim": 3})])
def test_constructor_takes_sizes_by_keyword(args, kwargs):
    oc.set_seed(5)
    expected = oc.DenseLayer(2, 3).get_weights()
    oc.set_seed(5)
    np.testing.assert_array_equal(oc.DenseLayer(*args, **kwargs).get_weights(), expected)


@pytest.mark.parametrize("args, kwargs", [((2.0, 3), {}), ((2,), {}), ((2, 3), {"output_dim": 3})])
def test_constructor_refuses_mistyped_or_missing_sizes(args, kwargs):
    with pytest.raises(TypeError):
        oc.DenseLayer(*args, **kwargs)


def test_getters_return_copies():
    layer = oc.DenseLayer(2, 3)
    weights, bias = layer.get_weights(), layer.get_bias()
    weights[:] = 42
    bias[:] = 42
    assert not np.any(layer.get_weights() == 42)
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, 3)))


def test_parameters_are_the_live_weight_then_bias():
    layer = oc.DenseLayer(2, 3)
    weight, bias = layer.parameters()
    assert weight.data.shape == (2, 3) and bias.data.shape == (1, 3)
    assert weight.requires_grad and bias.requires_grad
    weight.data[0, 0] = 5.0
    bias.data[0, 2] = -1.0
    assert layer.get_weights()[0, 0] == 5.0
    assert layer.get_bias()[0, 2] == -1.0


def test_forward_outside_a_model_has_no_tape():
    layer = oc.DenseLayer(2, 2)
    tensor = oc.Tape().push_tensor(np.ones((1, 2)))
    for call in (layer.forward, layer):
        with pytest.raises(RuntimeError, match="^No active tape context.$"):
            call(tensor)


def test_class_surface():
    assert issubclass(oc.DenseLayer, oc.Layer)
    with pytest.raises(AttributeError):
        oc.DenseLayer(1, 1).anything = 1
