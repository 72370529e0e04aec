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
    """conv -> relu -> conv, added to its input; then pooled, joined with a side branch, classified."""

    def __init__(self):
        super().__init__()
        self.c1 = self.register_module("c1", oc.Conv2dLayer(2, 2, 6, 6, 3, pad=1, seed=1))
        self.act = self.register_module("act", oc.ReLULayer())
        self.c2 = self.register_module("c2", oc.Conv2dLayer(2, 2, 6, 6, 3, pad=1, seed=2))
        self.pool = self.register_module("pool", oc.AvgPool2dLayer(2, 6, 6, 3, stride=2, pad=1))
        self.side = self.register_module("side", oc.DenseLayer(72, 4, seed=3))
        self.out = self.register_module("out", oc.DenseLayer(2 * 9 + 4, 3, seed=4))

    def forward(self, x):
        y = oc.add(x, self.c2(self.act(self.c1(x))))
        return self.out(oc.concat([self.pool(y), self.side(x)]))


class WithPythonOp(oc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.register_module("fc", oc.DenseLayer(4, 2, seed=1))

    def forward(self, x):
        out = oc.alloc_tensor(x.data.shape[0], 4)
        oc.record(Scale(x, out))
        return self.fc(out)


MODELS = {
    "mlp": (
        lambda: Seq(
            oc.DenseLayer(10, 16, seed=1), oc.ReLULayer(), oc.DropoutLayer(0.3, seed=2),
            oc.DenseLayer(16, 8, seed=3), oc.LeakyReLULayer(0.1), oc.DenseLayer(8, 3, seed=4),
            oc.TanhLayer(), oc.SigmoidLayer(),
        ),
        10,
    ),
    "cnn": (
        lambda: Seq(
            oc.Conv2dLayer(1, 4, 8, 8, 3, pad=1, seed=1), oc.BatchNorm1dLayer(4 * 64), oc.ReLULayer(),
            oc.MaxPool2dLayer(4, 8, 8, 2), oc.Conv2dLayer(4, 3, 4, 4, 3, stride=2, seed=2),
            oc.AvgPool2dLayer(3, 1, 1, 1), oc.DenseLayer(3, 5, seed=3),
        ),
        64,
    ),
    "residual": (Residual, 72),
}


def trained(name):
    """The model after a few steps, so that weights and running statistics are not their initial ones."""
    make, width = MODELS[name]
    model = make()
    X = RNG.standard_normal((32, width)).astype(np.float32)
    outputs = model.predict(X[:1]).shape[1]
    y = RNG.standard_normal((32, outputs)).astype(np.float32)
    graph = oc.JITGraph(model, oc.Adam(0.01), oc.MSELoss())
    loader = oc.DataLoader(X, y, batch_size=8, seed=1)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=2, verbose=False)
    return model, width


@pytest.mark.parametrize("name", MODELS)
def test_onnxruntime_predicts_what_predict_does(tmp_path, name):
    model, width = trained(name)
    path = tmp_path / f"{name}.onnx"
    oc.export_onnx(model, path, RNG.standard_normal((4, width)).astype(np.float32))
    onnx.checker.check_model(onnx.load(path))
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    # Another batch size than the example's: the batch dimension is free.
    X = RNG.standard_normal((9, width)).astype(np.float32)
    (got,) = session.run(None, {"input": X})
    np.testing.assert_allclose(got, model.predict(X), rtol=0, atol=1e-5)


def test_the_parameters_keep_their_names(tmp_path):
    model, width = trained("mlp")
    oc.export_onnx(model, tmp_path / "m.onnx", np.zeros((1, width), np.float32))
    names = {t.name for t in onnx.load(tmp_path / "m.onnx").graph.initializer}
    assert {"l0.weight", "l0.bias", "l5.weight"} <= names


def test_a_python_op_is_refused_and_nothing_is_written(tmp_path):
    with pytest.raises(TypeError, match=r"^export_onnx: the model runs the Python op Scale, which has no ONNX form"):
        oc.export_onnx(WithPythonOp(), tmp_path / "m.onnx", np.ones((2, 4), np.float32))
    assert list(tmp_path.iterdir()) == []
