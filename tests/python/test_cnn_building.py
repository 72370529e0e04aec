"""Building convolutional networks: Sequential, image sizes and dense widths left to
the first input, BatchNorm2dLayer and GlobalAvgPool2dLayer, the last two checked
against PyTorch."""

import re

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from probe import probe, torch_mse

# (rows, channels, height, width): a batch of one, one position per channel,
# non-square images, and a mean far from zero (the offset) for the one-pass
# variance.
SHAPES = [(4, 3, 5, 5, 0.0), (1, 2, 4, 3, 0.0), (6, 1, 1, 1, 0.0), (3, 4, 2, 7, 0.0), (5, 2, 6, 6, 40.0)]


def images(rows, channels, h, w, offset, seed):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(rows, channels * h * w)) * 2 + offset).astype(np.float32)


def set_values(tensor, values):
    tensor.data = np.asarray(values, np.float32).reshape(tensor.data.shape)


@pytest.mark.parametrize("rows, channels, h, w, offset", SHAPES)
def test_batch_norm_2d_matches_torch_in_both_modes(rows, channels, h, w, offset):
    torch = require("torch", "BatchNorm2dLayer is checked against torch.nn.BatchNorm2d")
    X = images(rows, channels, h, w, offset, seed=rows * 10 + channels)
    rng = np.random.default_rng(1)
    T = rng.normal(size=X.shape).astype(np.float32)
    layer = oc.BatchNorm2dLayer(channels)
    tensors = oc.Sequential(layer).named_parameters()
    weight, bias = rng.uniform(0.5, 1.5, channels), rng.normal(size=channels)
    set_values(tensors["0.weight"], weight)
    set_values(tensors["0.bias"], bias)

    values, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])

    reference = torch.nn.BatchNorm2d(channels, eps=1e-5, momentum=0.1)
    with torch.no_grad():
        reference.weight.copy_(torch.from_numpy(weight.astype(np.float32)))
        reference.bias.copy_(torch.from_numpy(bias.astype(np.float32)))
    x = torch.from_numpy(X).requires_grad_()
    expected = reference(x.reshape(rows, channels, h, w)).reshape(rows, -1)
    torch_mse(torch, expected, T).backward()
    tolerance = dict(rtol=2e-4, atol=2e-4)
    np.testing.assert_allclose(values, expected.detach().numpy(), **tolerance)
    np.testing.assert_allclose(grad, x.grad.numpy(), **tolerance)
    np.testing.assert_allclose(tensors["0.weight"].grad, reference.weight.grad.numpy()[None], **tolerance)
    np.testing.assert_allclose(tensors["0.bias"].grad, reference.bias.grad.numpy()[None], **tolerance)
    for name in ["running_mean", "running_var"]:
        assert tensors[f"0.{name}"].data.shape == (1, channels)
        np.testing.assert_allclose(tensors[f"0.{name}"].data[0], getattr(reference, name).numpy(), **tolerance)

    # Evaluation: the running statistics, left unchanged.
    reference.eval()
    before = tensors["0.running_mean"].data.copy()
    np.testing.assert_allclose(
        oc.Sequential(layer).predict(X),
        reference(torch.from_numpy(X).reshape(rows, channels, h, w)).detach().reshape(rows, -1).numpy(),
        **tolerance,
    )
    np.testing.assert_array_equal(tensors["0.running_mean"].data, before)


@pytest.mark.parametrize("rows, channels, h, w, offset", SHAPES)
def test_global_average_pooling_matches_torch(rows, channels, h, w, offset):
    torch = require("torch", "GlobalAvgPool2dLayer is checked against torch's adaptive average pooling")
    X = images(rows, channels, h, w, offset, seed=channels)
    T = np.random.default_rng(2).normal(size=(rows, channels)).astype(np.float32)
    layer = oc.GlobalAvgPool2dLayer(channels)
    values, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])
    x = torch.from_numpy(X).requires_grad_()
    expected = torch.nn.functional.adaptive_avg_pool2d(x.reshape(rows, channels, h, w), 1).reshape(rows, channels)
    torch_mse(torch, expected, T).backward()
    np.testing.assert_allclose(values, expected.detach().numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(grad, x.grad.numpy(), rtol=1e-6, atol=1e-7)


def test_batch_norm_2d_weights_file_round_trip(tmp_path):
    X = images(8, 3, 4, 4, 1.0, seed=3)
    trained = oc.Sequential(oc.BatchNorm2dLayer(3, momentum=0.5))
    probe(lambda x: trained(x), X, X, layers=[trained])
    trained.save_weights(str(tmp_path / "bn.osw"))
    fresh = oc.Sequential(oc.BatchNorm2dLayer(3))
    fresh.load_weights(str(tmp_path / "bn.osw"), strict=True)
    assert sorted(fresh.named_parameters()) == ["0.bias", "0.running_mean", "0.running_var", "0.weight"]
    np.testing.assert_array_equal(fresh.predict(X), trained.predict(X))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: oc.BatchNorm2dLayer(0), "BatchNorm2dLayer: num_channels must be at least 1, got 0"),
        (lambda: oc.BatchNorm2dLayer(2, momentum=1.5), "BatchNorm2dLayer: momentum must be in [0, 1], got 1.5"),
        (lambda: oc.GlobalAvgPool2dLayer(0), "GlobalAvgPool2dLayer: num_channels must be at least 1, got 0"),
    ],
)
def test_channel_layers_refuse_bad_arguments(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make()


@pytest.mark.parametrize("layer", [oc.BatchNorm2dLayer(3), oc.GlobalAvgPool2dLayer(3)])
def test_channel_layers_refuse_rows_that_are_not_whole_channels(layer):
    name = type(layer).__name__
    with pytest.raises(ValueError, match=re.escape(f"{name}.forward: input has 10 columns, expected a positive")):
        oc.Sequential(layer).predict(np.zeros((2, 10), np.float32))


# (layer with sizes given, the same with sizes left open, input channels, side)
SIZED = [
    (lambda: oc.Conv2dLayer(2, 3, 6, 6, 3, pad=1, seed=5), lambda: oc.Conv2dLayer(2, 3, kernel_size=3, pad=1, seed=5), 2, 6),
    (lambda: oc.Conv2dLayer(1, 2, 7, 7, 3, 2, seed=6), lambda: oc.Conv2dLayer(1, 2, kernel_size=3, stride=2, seed=6), 1, 7),
    (lambda: oc.MaxPool2dLayer(3, 4, 4, 2), lambda: oc.MaxPool2dLayer(3, kernel_size=2), 3, 4),
    (lambda: oc.AvgPool2dLayer(2, 5, 5, 3, 2, 1), lambda: oc.AvgPool2dLayer(2, kernel_size=3, stride=2, pad=1), 2, 5),
]


@pytest.mark.parametrize("explicit, inferred, channels, side", SIZED)
def test_inferred_image_size_gives_the_explicit_results(explicit, inferred, channels, side):
    X = images(3, channels, side, side, 0.0, seed=side)
    given, left_open = explicit(), inferred()
    out = oc.Sequential(given).predict(X)
    T = np.random.default_rng(0).normal(size=out.shape).astype(np.float32)
    expected_values, expected_grads = probe(lambda x: given(x), X, T, layers=[given])
    values, grads = probe(lambda x: left_open(x), X, T, layers=[left_open])
    np.testing.assert_array_equal(values, expected_values)
    np.testing.assert_array_equal(grads[0], expected_grads[0])
    for a, b in zip(given.parameters(), left_open.parameters()):
        np.testing.assert_array_equal(a.grad, b.grad)
    # Fixed from then on: another width is refused, naming the fixed size.
    name = type(left_open).__name__
    with pytest.raises(ValueError, match=rf"{name}.forward: input has {channels * 4} columns, expected {X.shape[1]}"):
        oc.Sequential(left_open).predict(np.zeros((1, channels * 4), np.float32))


@pytest.mark.parametrize(
    "layer, channels, cols, message",
    [
        (lambda: oc.Conv2dLayer(3, 4, kernel_size=3), 3, 30,
         "Conv2dLayer.forward: input has 30 columns, which is not in_channels * S * S = 3 * S * S for any square "
         "S x S image; give in_h and in_w for other images"),
        (lambda: oc.MaxPool2dLayer(2, kernel_size=2), 2, 24,
         "MaxPool2dLayer.forward: input has 24 columns, which is not channels * S * S = 2 * S * S for any square"),
        (lambda: oc.AvgPool2dLayer(2, kernel_size=2), 2, 7, "AvgPool2dLayer.forward: input has 7 columns, which is not"),
        (lambda: oc.Conv2dLayer(1, 1, kernel_size=5), 1, 9,
         "Conv2dLayer.forward: kernel_size 5 does not fit the padded 3 x 3 image, so there is no output"),
    ],
)
def test_an_image_size_that_cannot_be_inferred_is_refused_and_left_open(layer, channels, cols, message):
    model = oc.Sequential(layer())
    with pytest.raises(ValueError, match=re.escape(message)):
        model.predict(np.zeros((2, cols), np.float32))
    # Nothing was fixed: a good input still sets the size.
    assert model.predict(np.zeros((2, channels * 36), np.float32)).shape[0] == 2


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: oc.Conv2dLayer(1, 2, 5, kernel_size=3), ValueError, "Conv2dLayer: give both in_h and in_w, or neither"),
        (lambda: oc.Conv2dLayer(1, 2), TypeError, "Conv2dLayer() missing required argument 'kernel_size'"),
        (lambda: oc.MaxPool2dLayer(1, in_w=4, kernel_size=2), ValueError, "MaxPool2dLayer: give both in_h and in_w"),
        (lambda: oc.AvgPool2dLayer(1), TypeError, "AvgPool2dLayer() missing required argument 'kernel_size'"),
        (lambda: oc.Conv2dLayer(1, 2, kernel_size=0), ValueError, "Conv2dLayer: kernel_size must be at least 1, got 0"),
        (lambda: oc.MaxPool2dLayer(1, kernel_size=2, pad=2), ValueError, "MaxPool2dLayer: pad 2 must be less than"),
    ],
)
def test_open_image_sizes_check_the_rest_at_construction(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make()


def test_dense_input_width_is_drawn_at_the_first_forward_by_the_usual_rule():
    X = images(4, 1, 1, 5, 0.0, seed=9)
    seeded = oc.DenseLayer(None, 3, seed=11)
    assert seeded.get_weights().shape == (0, 3)
    oc.Sequential(seeded).predict(X)
    np.testing.assert_array_equal(seeded.get_weights(), oc.DenseLayer(5, 3, seed=11).get_weights())

    oc.set_seed(4)
    shared = oc.DenseLayer(None, 3)
    oc.Sequential(shared).predict(X)  # the shared generator, drawn now
    after = oc.DenseLayer(5, 3).get_weights()
    oc.set_seed(4)
    np.testing.assert_array_equal(shared.get_weights(), oc.DenseLayer(5, 3).get_weights())
    assert not np.array_equal(after, shared.get_weights())
    with pytest.raises(ValueError, match="DenseLayer.forward: input has 4 columns, expected 5"):
        oc.Sequential(shared).predict(X[:, :4])


def test_a_model_not_built_yet_says_so_and_refuses_what_needs_its_weights(tmp_path):
    model = oc.Sequential(oc.DenseLayer(None, 4), oc.ReLULayer(), oc.DenseLayer(4, 2))
    assert len(model.parameters()) == 2  # the second layer's only
    assert sorted(model.named_parameters()) == ["2.bias", "2.weight"]
    summary = model.summary(6)
    assert re.search(r"^0 +DenseLayer +- +not built yet$", summary, re.M), summary
    assert re.search(r"^2 +DenseLayer +- +10$", summary, re.M), summary
    assert "Total parameters: not built yet" in summary
    not_built = "the model is not built yet"
    with pytest.raises(RuntimeError, match=f"Module.num_parameters: {not_built}"):
        model.num_parameters()
    with pytest.raises(RuntimeError, match=f"Module.save_weights: {not_built}"):
        model.save_weights(str(tmp_path / "w.osw"))
    with pytest.raises(RuntimeError, match=f"Module.load_weights: {not_built}"):
        model.load_weights(str(tmp_path / "w.osw"))
    assert not (tmp_path / "w.osw").exists()
    X = images(16, 1, 1, 6, 0.0, seed=1)
    graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
    with pytest.raises(RuntimeError, match=f"JITGraph.save_checkpoint: {not_built}"):
        graph.save_checkpoint(str(tmp_path / "ckpt"))
    assert list(tmp_path.iterdir()) == []

    # The trace builds it, and the optimiser trains what it drew.
    graph.trace_batch(oc.DataLoader(X, X[:, :2], batch_size=8, shuffle=False))
    first = model.named_parameters()["0.weight"].data.copy()
    assert first.shape == (6, 4) and model.num_parameters() == 6 * 4 + 4 + 4 * 2 + 2
    graph.fast_loop(oc.DataLoader(X, X[:, :2], batch_size=8, shuffle=False))
    assert not np.array_equal(model.named_parameters()["0.weight"].data, first)
    assert re.search(r"^0 +DenseLayer +4 +28$", model.summary(6), re.M)


class Block(oc.Module):
    """relu(x + dense(x)): a Python model inside a Sequential."""

    def __init__(self, width):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(width, width, seed=width))
        self.act = self.register_module("act", oc.ReLULayer())

    def forward(self, x):
        return self.act(oc.add(self.fc(x), x))


class Stack(oc.Module):
    """The same network written out by hand."""

    def __init__(self):
        super().__init__()
        self.a = self.register_module("0", oc.DenseLayer(5, 4, seed=1))
        self.b = self.register_module("1", Block(4))
        self.c = self.register_module("2", oc.DenseLayer(4, 2, seed=2))

    def forward(self, x):
        return self.c(self.b(self.a(x)))


def test_sequential_trains_predicts_and_saves_like_the_same_model_written_out(tmp_path):
    X = images(32, 1, 1, 5, 0.0, seed=2)
    Y = X[:, :2] * 2 - X[:, 2:4]
    sequential = oc.Sequential(oc.DenseLayer(5, 4, seed=1), Block(4), oc.DenseLayer(4, 2, seed=2))
    written_out = Stack()
    assert sorted(sequential.named_parameters()) == sorted(written_out.named_parameters())
    for model in (sequential, written_out):
        graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
        loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
        graph.trace_batch(loader)
        graph.fast_fit(loader, epochs=3, verbose=False)
    np.testing.assert_array_equal(sequential.predict(X), written_out.predict(X))
    sequential.save_weights(str(tmp_path / "s.osw"))
    fresh = Stack()
    fresh.load_weights(str(tmp_path / "s.osw"), strict=True)
    np.testing.assert_array_equal(fresh.predict(X), sequential.predict(X))


def test_sequential_is_a_sequence_of_its_layers():
    layers = [oc.DenseLayer(3, 4), oc.ReLULayer(), Block(4)]
    model = oc.Sequential(*layers)
    assert len(model) == 3 and len(oc.Sequential()) == 0
    assert [model[i] for i in range(3)] == layers and list(model) == layers
    assert model[-1] is layers[2] and model[-3] is layers[0]
    for index in (3, -4):
        with pytest.raises(IndexError, match=f"Sequential index {index} is out of range for 3 layers"):
            model[index]
    with pytest.raises(TypeError, match="Sequential: layer 1 must be a Layer, got int"):
        oc.Sequential(oc.ReLULayer(), 3)
    assert isinstance(model, oc.Module)
    # An empty sequence passes its input through.
    np.testing.assert_array_equal(oc.Sequential().predict(np.ones((2, 3), np.float32)), np.ones((2, 3)))


def test_a_python_model_inside_a_sequential_keeps_its_forward():
    model = oc.Sequential(Block(3))  # the only reference to the Block is the sequence's
    X = images(2, 1, 1, 3, 0.0, seed=4)
    assert model.predict(X).shape == (2, 3)
    assert type(model[0]) is Block


def test_summary_lists_the_widths_inside_a_sequential():
    model = oc.Sequential(
        oc.Conv2dLayer(1, 4, kernel_size=3, pad=1, seed=0),
        oc.BatchNorm2dLayer(4),
        oc.MaxPool2dLayer(4, kernel_size=2),
        oc.GlobalAvgPool2dLayer(4),
        oc.DenseLayer(4, 2, seed=0),
    )
    summary = model.summary(36)
    widths = re.findall(r"^\d +\w+ +(\d+) +\d+$", summary, re.M)
    assert widths == ["144", "144", "36", "4", "2"], summary
