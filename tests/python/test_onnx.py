"""export_onnx: the exported graph, run by onnxruntime, predicts what predict does."""

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from sequential import Seq
from test_ops_python import Scale

onnx = require("onnx", "export_onnx writes its files with the onnx package")
ort = require("onnxruntime", "the exported files are checked with onnxruntime")

RNG = np.random.default_rng(0)


class Residual(oc.Module):
    """conv -> relu -> conv, added to its input and gated by it; then pooled, joined with a side branch, classified."""

    def __init__(self):
        super().__init__()
        self.c1 = self.register_module("c1", oc.Conv2dLayer(2, 2, 6, 6, 3, pad=1, seed=1))
        self.act = self.register_module("act", oc.ReLULayer())
        self.c2 = self.register_module("c2", oc.Conv2dLayer(2, 2, 6, 6, 3, pad=1, seed=2))
        self.gate = self.register_module("gate", oc.SigmoidLayer())
        self.pool = self.register_module("pool", oc.AvgPool2dLayer(2, 6, 6, 3, stride=2, pad=1))
        self.side = self.register_module("side", oc.DenseLayer(72, 4, seed=3))
        self.out = self.register_module("out", oc.DenseLayer(2 * 9 + 4, 3, seed=4))

    def forward(self, x):
        y = oc.mul(oc.add(x, self.c2(self.act(self.c1(x)))), self.gate(x))
        return self.out(oc.concat([self.pool(y), self.side(x)]))


VOCAB, LENGTH, WIDTH = 7, 5, 8


class Block(oc.Module):
    """x + attention(norm(x)), then x + MLP(norm(x)) token by token."""

    def __init__(self, causal, seed):
        super().__init__()
        self.norm1 = self.register_module("norm1", oc.LayerNormLayer(WIDTH))
        self.attn = self.register_module("attn", oc.MultiHeadAttentionLayer(WIDTH, 2, causal=causal, seed=seed))
        self.norm2 = self.register_module("norm2", oc.LayerNormLayer(WIDTH))
        self.fc1 = self.register_module("fc1", oc.DenseLayer(WIDTH, 2 * WIDTH, seed=seed + 2))
        self.act = self.register_module("act", oc.GELULayer())
        self.fc2 = self.register_module("fc2", oc.DenseLayer(2 * WIDTH, WIDTH, seed=seed + 3))

    def forward(self, x):
        x = oc.add(x, self.attn(self.norm1(x)))
        tokens = oc.reshape(self.norm2(x), -1, WIDTH)
        return oc.add(x, oc.reshape(self.fc2(self.act(self.fc1(tokens))), -1, LENGTH * WIDTH))


class Transformer(oc.Module):
    """(N, LENGTH) ids -> (N, LENGTH * VOCAB) scores, as examples/char_transformer.py builds it, but tiny."""

    def __init__(self, causal=True):
        super().__init__()
        self.embed = self.register_module("embed", oc.EmbeddingLayer(VOCAB, WIDTH, max_positions=LENGTH + 2, seed=1))
        self.blocks = [self.register_module(f"block{b}", Block(causal, 10 * (b + 1))) for b in range(2)]
        self.norm = self.register_module("norm", oc.LayerNormLayer(WIDTH))
        self.head = self.register_module("head", oc.DenseLayer(WIDTH, VOCAB, seed=2))

    def forward(self, ids):
        x = self.embed(ids)
        for block in self.blocks:
            x = block(x)
        return oc.reshape(self.head(oc.reshape(self.norm(x), -1, WIDTH)), -1, LENGTH * VOCAB)


class WithPythonOp(oc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(4, 2, seed=1))

    def forward(self, x):
        out = oc.alloc_tensor(x.data.shape[0], 4)
        oc.record(Scale(x, out))
        return self.fc(out)


def features(width):
    return lambda rows: RNG.standard_normal((rows, width)).astype(np.float32)


def token_ids(rows):
    return RNG.integers(0, VOCAB, (rows, LENGTH)).astype(np.float32)


# name: (model maker, inputs of a given row count)
MODELS = {
    "mlp": (
        lambda: Seq(
            oc.DenseLayer(10, 16, seed=1), oc.BatchNorm1dLayer(16), oc.ReLULayer(), oc.DropoutLayer(0.3, seed=2),
            oc.DenseLayer(16, 8, seed=3), oc.LeakyReLULayer(0.1), oc.DenseLayer(8, 6, seed=4),
            oc.GELULayer(approximate="tanh"), oc.DenseLayer(6, 3, seed=5), oc.TanhLayer(), oc.SigmoidLayer(),
        ),
        features(10),
    ),
    "cnn": (
        lambda: oc.Sequential(
            oc.Conv2dLayer(1, 4, 8, 8, 3, pad=1, seed=1), oc.BatchNorm2dLayer(4, momentum=0.3), oc.ReLULayer(),
            oc.MaxPool2dLayer(4, 8, 8, 2), oc.Conv2dLayer(4, 3, 4, 4, 3, stride=2, pad=1, seed=2),
            oc.GlobalAvgPool2dLayer(3), oc.DenseLayer(3, 5, seed=3),
        ),
        features(64),
    ),
    "residual": (Residual, features(72)),
    "transformer": (Transformer, token_ids),
    "encoder": (lambda: Transformer(causal=False), token_ids),
}


def trained(name):
    """The model after a few steps, so that weights and running statistics are not their initial ones."""
    make, inputs = MODELS[name]
    model = make()
    X = inputs(32)
    y = RNG.standard_normal((32, model.predict(X[:1]).shape[1])).astype(np.float32)
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    loader = oc.DataLoader(X, y, batch_size=8, seed=1)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=2, verbose=False)
    return model, inputs


def layer_types(obj):
    """The types of the layers a model holds, however deep."""
    if isinstance(obj, list):
        return set().union(*map(layer_types, obj))
    if not isinstance(obj, oc.Layer):
        return set()
    found = {type(obj)}
    if isinstance(obj, oc.Sequential):
        found |= layer_types(list(obj))
    elif isinstance(obj, oc.Module):
        found |= set().union(*map(layer_types, vars(obj).values()))
    return found


def test_the_models_cover_every_engine_layer():
    engine = {c for c in vars(oc).values() if isinstance(c, type) and issubclass(c, oc.Layer)}
    engine -= {oc.Layer, oc.Module}
    covered = set().union(*(layer_types(make()) for make, _ in MODELS.values()))
    assert engine - covered == set()


@pytest.mark.parametrize("name", MODELS)
def test_onnxruntime_predicts_what_predict_does(tmp_path, name):
    model, inputs = trained(name)
    path = tmp_path / f"{name}.onnx"
    oc.export_onnx(model, path, inputs(4))
    onnx.checker.check_model(onnx.load(path))
    # Another batch size than the example's: the batch dimension is free.
    X = inputs(9)
    np.testing.assert_allclose(run(path, X), model.predict(X), rtol=0, atol=1e-5)


def run(path, X):
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (got,) = session.run(None, {"input": X})
    return got


def test_the_parameters_keep_their_names(tmp_path):
    model, inputs = trained("transformer")
    oc.export_onnx(model, tmp_path / "m.onnx", inputs(1))
    names = {t.name for t in onnx.load(tmp_path / "m.onnx").graph.initializer}
    expected = {"embed.weight", "embed.position_weight", "block0.attn.in_proj.weight", "block1.norm2.bias", "head.bias"}
    assert expected <= names


class PerValue(oc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(6, 4, seed=1))

    def forward(self, x):
        return oc.reshape(self.fc(x), -1, 2)


def test_an_output_with_its_own_row_count(tmp_path):
    model = PerValue()
    oc.export_onnx(model, tmp_path / "m.onnx", features(6)(3))
    (output,) = onnx.load(tmp_path / "m.onnx").graph.output
    assert [d.dim_param or d.dim_value for d in output.type.tensor_type.shape.dim] == ["M", 2]
    X = features(6)(5)
    got = run(tmp_path / "m.onnx", X)
    assert got.shape == (10, 2)
    np.testing.assert_allclose(got, model.predict(X), rtol=0, atol=1e-6)


def test_a_python_op_is_refused_and_nothing_is_written(tmp_path):
    with pytest.raises(TypeError, match=r"^export_onnx: the model runs the Python op Scale, which has no ONNX form"):
        oc.export_onnx(WithPythonOp(), tmp_path / "m.onnx", np.ones((2, 4), np.float32))
    assert list(tmp_path.iterdir()) == []
