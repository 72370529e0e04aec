#!/usr/bin/env python3
"""Training speed of ostrel_core beside the tools a user would otherwise pick.

Every workload is trained in every available system with the same architecture,
data, batch size, optimizer, learning rate, epoch count and initial weights
(scikit-learn draws its own), and one table reports seconds per epoch,
microseconds per step, the final training loss and each system's time relative
to ostrel_core from the same run.

    python3 benchmarks/bench.py [--workloads A,B] [--repeats 3] [--threads 1] [--quick]

Run it with PYTHONPATH=build/dev to measure a development build of ostrel_core.
"""

import argparse
import gc
import json
import math
import os
import statistics
import sys
import time
import warnings
from dataclasses import dataclass

# Nothing numeric is imported at module level: the thread budget has to be in the
# environment before NumPy, OpenBLAS, OpenMP or PyTorch read it.

THREAD_VARIABLES = (
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
)

SEED = 1234
ADAM_LR = 0.001
SGD_LR = 0.01


# ----------------------------------------------------------------------------
# Workloads


@dataclass(frozen=True)
class Workload:
    key: str
    title: str
    data: tuple  # ("digits",) | ("classes", rows, cols, classes) | ("regression", rows, cols)
    layers: tuple  # ("dense", in, out) | ("relu",) | ("bn", n) | ("dropout", p) | ("conv", cin, cout, h, w, k, pad)
    loss: str  # "ce" (softmax cross-entropy, one-hot targets) or "mse" (sum over columns / rows)
    optimizer: str  # "adam" or "sgd"
    batch: int
    epochs: int
    quick_rows: int | None  # rows kept by --quick (None: all)
    quick_epochs: int
    image: tuple | None = None  # (channels, height, width) of each input row for conv models
    inference: bool = False  # time `predict` over all rows (one batch) instead of training


    @property
    def lr(self):
        return ADAM_LR if self.optimizer == "adam" else SGD_LR

    @property
    def has_conv(self):
        return any(entry[0] == "conv" for entry in self.layers)

    @property
    def is_plain_mlp(self):
        """Dense layers with ReLU between them: what MLPClassifier/MLPRegressor can express."""
        return all(entry[0] in ("dense", "relu") for entry in self.layers)

    @property
    def dense_dims(self):
        return [(entry[1], entry[2]) for entry in self.layers if entry[0] == "dense"]


WORKLOADS = {
    w.key: w
    for w in (
        Workload(
            "A", "tiny MLP, digits 1797x64", ("digits",),
            (("dense", 64, 128), ("relu",), ("dense", 128, 64), ("relu",), ("dense", 64, 10)),
            "ce", "adam", batch=32, epochs=200, quick_rows=None, quick_epochs=2,
        ),
        Workload(
            "B", "BLAS-bound MLP, 60000x784", ("classes", 60000, 784, 10),
            (("dense", 784, 256), ("relu",), ("dense", 256, 128), ("relu",), ("dense", 128, 10)),
            "ce", "sgd", batch=128, epochs=3, quick_rows=2048, quick_epochs=1,
        ),
        Workload(
            "C", "latency-bound regression, 100000x16", ("regression", 100000, 16),
            (("dense", 16, 64), ("relu",), ("dense", 64, 64), ("relu",), ("dense", 64, 1)),
            "mse", "sgd", batch=16, epochs=3, quick_rows=4096, quick_epochs=1,
        ),
        Workload(
            "D", "normalised MLP, 20000x256", ("classes", 20000, 256, 10),
            (
                ("dense", 256, 512), ("bn", 512), ("relu",), ("dropout", 0.2),
                ("dense", 512, 256), ("bn", 256), ("relu",), ("dense", 256, 10),
            ),
            "ce", "adam", batch=64, epochs=5, quick_rows=1024, quick_epochs=1,
        ),
        Workload(
            "E", "small CNN, digits 1x8x8", ("digits",),
            (
                ("conv", 1, 16, 8, 8, 3, 1), ("relu",), ("conv", 16, 32, 8, 8, 3, 1), ("relu",),
                ("dense", 32 * 8 * 8, 10),
            ),
            "ce", "adam", batch=64, epochs=30, quick_rows=None, quick_epochs=2, image=(1, 8, 8),
        ),
        Workload(
            "F", "28x28 CNN, 20000x1x28x28", ("classes", 20000, 28 * 28, 10),
            (
                ("conv", 1, 8, 28, 28, 5, 0), ("relu",), ("conv", 8, 16, 24, 24, 5, 0), ("relu",),
                ("dense", 16 * 20 * 20, 10),
            ),
            "ce", "sgd", batch=64, epochs=2, quick_rows=512, quick_epochs=1, image=(1, 28, 28),
        ),
        Workload(
            "G", "inference, workload B's model on 60000x784", ("classes", 60000, 784, 10),
            (("dense", 784, 256), ("relu",), ("dense", 256, 128), ("relu",), ("dense", 128, 10)),
            "ce", "sgd", batch=60000, epochs=5, quick_rows=2048, quick_epochs=1, inference=True,
        ),
    )
}

# Goals for ostrel_core: ("ratio", system, bound) means ostrel time <= bound x that
# system's time; ("us", None, bound) means ostrel microseconds per step <= bound. A
# fourth entry, when present, is the thread budget the goal is set for.
GOALS = {
    "A": (("ratio", "pytorch eager", 0.2), ("ratio", "numpy loop", 0.3), ("us", None, 60.0)),
    "B": (("ratio", "pytorch eager", 0.8), ("ratio", "gemm floor", 1.3)),
    "C": (("ratio", "pytorch eager", 0.15), ("us", None, 20.0)),
    "D": (("ratio", "pytorch eager", 0.35),),
    "E": (("ratio", "pytorch eager", 0.5),),
    "F": (("ratio", "pytorch eager", 1.0, 1), ("ratio", "pytorch eager", 0.7, 2)),
    "G": (("ratio", "pytorch eager", 0.8),),
}


@dataclass
class Data:
    x: object  # float32 rows x features
    labels: object  # int64 class per row (classification) or None
    y: object  # float32 targets: one-hot rows (classification) or rows x 1 (regression)

    @property
    def rows(self):
        return self.x.shape[0]


def make_data(np, wl, quick):
    rng = np.random.default_rng(SEED)
    kind = wl.data[0]
    if kind == "digits":
        from sklearn.datasets import load_digits

        digits = load_digits()
        x = (digits.data / 16.0).astype(np.float32)
        labels = digits.target.astype(np.int64)
    elif kind == "classes":
        _, rows, cols, classes = wl.data
        rows = wl.quick_rows if quick else rows
        centres = rng.standard_normal((classes, cols), dtype=np.float32)
        labels = rng.integers(0, classes, rows)
        x = 0.4 * centres[labels] + rng.standard_normal((rows, cols), dtype=np.float32)
    else:
        _, rows, cols = wl.data
        rows = wl.quick_rows if quick else rows
        x = rng.standard_normal((rows, cols), dtype=np.float32)
        teacher = rng.standard_normal((cols, 8), dtype=np.float32) / math.sqrt(cols)
        y = np.tanh(x @ teacher) @ rng.standard_normal((8, 1), dtype=np.float32)
        y += 0.1 * rng.standard_normal(y.shape, dtype=np.float32)
        y = (y - y.mean()) / y.std()
        return Data(np.ascontiguousarray(x, dtype=np.float32), None, y.astype(np.float32))
    if quick and wl.quick_rows is not None:
        x, labels = x[: wl.quick_rows], labels[: wl.quick_rows]
    x = np.ascontiguousarray(x, dtype=np.float32)
    onehot = np.eye(10, dtype=np.float32)[labels]
    return Data(x, labels, onehot)


def initial_weights(np, wl):
    """One set of starting parameters, shared by every system that accepts them.

    Per layer, in the engine's parameter order: dense weight (in x out, Glorot
    uniform) and bias (1 x out, zeros); conv weight (out x in*k*k, He normal) and
    bias; batch-norm scale (ones) and shift (zeros).
    """
    rng = np.random.default_rng(SEED + 1)
    init = []
    for entry in wl.layers:
        kind = entry[0]
        if kind == "dense":
            _, n_in, n_out = entry
            limit = math.sqrt(6.0 / (n_in + n_out))
            init.append([rng.uniform(-limit, limit, (n_in, n_out)).astype(np.float32),
                         np.zeros((1, n_out), np.float32)])
        elif kind == "conv":
            _, cin, cout, _, _, k, _ = entry
            std = math.sqrt(2.0 / (cin * k * k))
            init.append([(std * rng.standard_normal((cout, cin * k * k))).astype(np.float32),
                         np.zeros((1, cout), np.float32)])
        elif kind == "bn":
            init.append([np.ones((1, entry[1]), np.float32), np.zeros((1, entry[1]), np.float32)])
        else:
            init.append([])
    return init


def batch_sizes(rows, batch):
    """Row count of every batch of one pass, the short last one included."""
    sizes = [batch] * (rows // batch)
    if rows % batch:
        sizes.append(rows % batch)
    return sizes


# ----------------------------------------------------------------------------
# Systems. Each trains one fresh model: an untimed-in-the-table warm-up epoch
# (reported on its own), then `epochs` timed epochs. It returns a Run.


@dataclass
class Run:
    warmup: float | None  # seconds of the warm-up epoch (trace, compilation), None if not separable
    per_epoch: float  # seconds per timed epoch
    loss: float | None  # mean training loss over the batches of the last epoch


class Unavailable(Exception):
    """The system cannot run this workload (missing library, unsupported layer)."""


def warm_then_timed(one_epoch, epochs):
    """A timed warm-up epoch, then `epochs` timed epochs; the final loss is the last epoch's."""
    warm, _ = timed(one_epoch)

    def train():
        final = None
        for _ in range(epochs):
            final = one_epoch()
        return final

    seconds, final = timed(train)
    return Run(warm, seconds / epochs, final)


def timed(fn):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


class OstrelSystem:
    """ostrel_core: trace_batch plus fast_loop over the rest of the first pass is the
    warm-up; each timed epoch is loader.reset() then fast_loop, whose (sum, count)
    gives the epoch's mean batch loss. fast_fit would add per-epoch parameter
    snapshots and a final restore and reports no loss, so fast_loop is the cleaner clock."""

    name = "ostrel_core"
    required = ("Module", "DataLoader", "JITGraph", "DenseLayer", "ReLULayer", "BatchNorm1dLayer",
                "DropoutLayer", "Conv2dLayer", "Adam", "SGD", "MSELoss", "SoftmaxCrossEntropyLoss")

    def load(self):
        import ostrel_core

        missing = [n for n in self.required if not hasattr(ostrel_core, n)]
        if missing:
            raise Unavailable(f"ostrel_core at {ostrel_core.__file__} lacks {', '.join(missing)}")
        self.oc = ostrel_core
        return f"ostrel_core from {ostrel_core.__file__}"

    def build(self, wl, init):
        oc = self.oc
        layers = []
        for entry in wl.layers:
            kind = entry[0]
            if kind == "dense":
                layers.append(oc.DenseLayer(entry[1], entry[2]))
            elif kind == "relu":
                layers.append(oc.ReLULayer())
            elif kind == "bn":
                layers.append(oc.BatchNorm1dLayer(entry[1]))
            elif kind == "dropout":
                layers.append(oc.DropoutLayer(entry[1]))
            else:
                _, cin, cout, h, w, k, pad = entry
                layers.append(oc.Conv2dLayer(cin, cout, h, w, k, 1, pad))

        class Sequential(oc.Module):
            def __init__(self):
                super().__init__()
                self.stack = [self.register_module(f"layer{i}", layer) for i, layer in enumerate(layers)]

            def forward(self, x):
                for layer in self.stack:
                    x = layer(x)
                return x

        model = Sequential()
        params = model.parameters()
        wanted = [array for arrays in init for array in arrays]
        if len(params) != len(wanted):
            raise RuntimeError(f"model has {len(params)} parameters, expected {len(wanted)}")
        for tensor, array in zip(params, wanted):
            view = tensor.data
            if view.shape != array.shape:
                raise RuntimeError(f"parameter shape {view.shape}, expected {array.shape}")
            view[...] = array
        return model

    def run(self, np, wl, data, init, epochs):
        oc = self.oc
        oc.set_seed(SEED)
        model = self.build(wl, init)
        if wl.inference:
            def one_pass():
                model.predict(data.x)

            return warm_then_timed(one_pass, epochs)
        loader = oc.DataLoader(data.x, data.y, wl.batch, True, False)
        optimizer = oc.Adam(wl.lr) if wl.optimizer == "adam" else oc.SGD(wl.lr)
        loss = oc.SoftmaxCrossEntropyLoss() if wl.loss == "ce" else oc.MSELoss()
        graph = oc.JITGraph(model, optimizer, loss)

        def warmup():
            graph.trace_batch(loader)
            graph.fast_loop(loader)

        def train():
            total, count = 0.0, 0
            for _ in range(epochs):
                loader.reset()
                total, count = graph.fast_loop(loader)
            return total / max(count, 1)

        warm, _ = timed(warmup)
        seconds, final = timed(train)
        return Run(warm, seconds / epochs, final)


class TorchSystem:
    """PyTorch eager on the CPU: one shuffle per epoch (randperm and a gather, as the
    engine's loader does), contiguous batch slices, torch.optim at its defaults."""

    name = "pytorch eager"
    compiled = False

    def load(self):
        import torch

        self.torch = torch
        return f"torch {torch.__version__}"

    def set_threads(self, threads):
        self.threads = threads
        self.torch.set_num_threads(threads)
        try:
            self.torch.set_num_interop_threads(threads)
        except RuntimeError:  # only settable once, before any inter-op work
            pass

    def build(self, wl, init):
        torch, nn = self.torch, self.torch.nn
        modules, seen_conv = [], False
        with torch.no_grad():
            for entry, arrays in zip(wl.layers, init):
                kind = entry[0]
                if kind == "dense":
                    if seen_conv:
                        modules.append(nn.Flatten())
                        seen_conv = False
                    layer = nn.Linear(entry[1], entry[2])
                    layer.weight.copy_(torch.from_numpy(arrays[0].T.copy()))
                    layer.bias.copy_(torch.from_numpy(arrays[1][0]))
                elif kind == "relu":
                    layer = nn.ReLU()
                elif kind == "bn":
                    layer = nn.BatchNorm1d(entry[1], eps=1e-5, momentum=0.1)
                elif kind == "dropout":
                    layer = nn.Dropout(entry[1])
                else:
                    _, cin, cout, _, _, k, pad = entry
                    layer = nn.Conv2d(cin, cout, k, stride=1, padding=pad)
                    layer.weight.copy_(torch.from_numpy(arrays[0].reshape(cout, cin, k, k)))
                    layer.bias.copy_(torch.from_numpy(arrays[1][0]))
                    seen_conv = True
                modules.append(layer)
        return nn.Sequential(*modules)

    def run(self, np, wl, data, init, epochs):
        torch = self.torch
        F = torch.nn.functional
        torch.manual_seed(SEED)
        model = self.build(wl, init)
        model.train()
        x = torch.from_numpy(data.x)
        if wl.image is not None:
            x = x.reshape(-1, *wl.image)
        if wl.loss == "ce":
            y = torch.from_numpy(data.labels)
            criterion = F.cross_entropy  # mean over rows of -log softmax at the label
        else:
            y = torch.from_numpy(data.y)
            columns = data.y.shape[1]
            # Sum of squares over columns, mean over rows; F.mse_loss averages over elements.
            criterion = F.mse_loss if columns == 1 else (lambda p, t: F.mse_loss(p, t) * columns)
        if wl.optimizer == "adam":
            optimizer = torch.optim.Adam(model.parameters(), lr=wl.lr)
        else:
            optimizer = torch.optim.SGD(model.parameters(), lr=wl.lr)
        if wl.inference:
            return self.infer(model, x, epochs)
        forward = self.prepare(model, criterion)
        generator = torch.Generator().manual_seed(SEED)
        rows, batch = x.shape[0], wl.batch

        def one_epoch():
            order = torch.randperm(rows, generator=generator)
            xe, ye = x[order], y[order]
            total, count = 0.0, 0
            for start in range(0, rows, batch):
                optimizer.zero_grad()
                loss = forward(xe[start:start + batch], ye[start:start + batch])
                loss.backward()
                optimizer.step()
                total += loss.item()
                count += 1
            return total / count

        return warm_then_timed(one_epoch, epochs)

    def prepare(self, model, criterion):
        return lambda xb, yb: criterion(model(xb), yb)

    def infer(self, model, x, epochs):
        model.eval()

        def one_pass():
            with self.torch.no_grad():
                model(x)

        return warm_then_timed(one_pass, epochs)


class TorchCompileSystem(TorchSystem):
    """torch.compile of the model and the loss (default mode); the optimizer steps eagerly.
    Compilation, including the recompile for a short last batch, falls in the warm-up epoch."""

    name = "torch.compile"

    def infer(self, model, x, epochs):
        raise Unavailable("training only")

    def prepare(self, model, criterion):
        # Every run compiles afresh: without the reset, runs would pile up guards on one
        # code object until dynamo's cache limit silently sends them back to eager.
        self.torch._dynamo.reset()
        # Compile workers would otherwise take every core, whatever the thread budget.
        self.torch._inductor.config.compile_threads = self.threads
        return self.torch.compile(lambda xb, yb: criterion(model(xb), yb), dynamic=False)

    def run(self, np, wl, data, init, epochs):
        try:
            return super().run(np, wl, data, init, epochs)
        except Unavailable:
            raise
        except Exception as error:  # inductor needs a working C++ toolchain; report, don't stop
            first = str(error).strip().splitlines()[0] if str(error).strip() else ""
            raise Unavailable(f"compile failed: {type(error).__name__}: {first[:100]}") from error


class SklearnSystem:
    """scikit-learn MLPClassifier / MLPRegressor: one fit of warm-up + timed epochs
    (max_iter), timed whole and divided by its epoch count; it cannot be split, so
    there is no separate warm-up figure. alpha=0, tol=0, no early stopping, constant
    rate, no momentum for SGD. Its squared loss is half the mean squared error, so the
    regressor gets twice the learning rate (the same updates) and its loss is doubled."""

    name = "scikit-learn"

    def load(self):
        import sklearn

        self.sklearn = sklearn
        return f"scikit-learn {sklearn.__version__}"

    def run(self, np, wl, data, init, epochs):
        if wl.inference:
            raise Unavailable("its predict needs a fitted model")
        if not wl.is_plain_mlp:
            extra = sorted({entry[0] for entry in wl.layers} - {"dense", "relu"})
            raise Unavailable(f"its MLP has no {'/'.join(extra)} layers")
        from sklearn.exceptions import ConvergenceWarning
        from sklearn.neural_network import MLPClassifier, MLPRegressor

        hidden = tuple(n_out for _, n_out in wl.dense_dims[:-1])
        total_epochs = epochs + 1  # the same passes the other systems make
        common = dict(
            hidden_layer_sizes=hidden, activation="relu", alpha=0.0, batch_size=wl.batch,
            max_iter=total_epochs, shuffle=True, random_state=SEED, tol=0.0,
            early_stopping=False, n_iter_no_change=total_epochs + 1, verbose=False,
        )
        if wl.optimizer == "adam":
            common.update(solver="adam", beta_1=0.9, beta_2=0.999, epsilon=1e-8)
        else:
            common.update(solver="sgd", learning_rate="constant", momentum=0.0, nesterovs_momentum=False)
        squared = wl.loss == "mse"
        # Plain SGD on half the squared error needs twice the rate for the same updates.
        lr = wl.lr * (2 if squared and wl.optimizer == "sgd" else 1)
        common["learning_rate_init"] = lr
        if squared:
            model, target, scale = MLPRegressor(**common), data.y[:, 0], 2.0
        else:
            model, target, scale = MLPClassifier(**common), data.labels, 1.0

        def fit():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                model.fit(data.x, target)

        seconds, _ = timed(fit)
        return Run(None, seconds / total_epochs, float(model.loss_) * scale)


class NumpyNet:
    """A hand-written network in NumPy: forward, backward and optimizer by hand.

    Works in the dtype of the arrays it is given (float32 for the benchmark; tests
    use float64 for gradient checks). Layers: dense, relu, bn (batch statistics in
    training, running statistics updated with the unbiased variance), dropout
    (inverted scaling).
    """

    def __init__(self, np, layers, init, rng, eps=1e-5, momentum=0.1):
        self.np, self.rng, self.eps, self.momentum = np, rng, eps, momentum
        self.layers = [dict(kind=entry[0], entry=entry) for entry in layers]
        self.params, self.grads = [], []
        for layer, arrays in zip(self.layers, init):
            if layer["kind"] in ("dense", "bn"):
                layer["w"], layer["b"] = (a.copy() for a in arrays)
                layer["gw"], layer["gb"] = np.zeros_like(layer["w"]), np.zeros_like(layer["b"])
                self.params += [layer["w"], layer["b"]]
                self.grads += [layer["gw"], layer["gb"]]
            if layer["kind"] == "bn":
                layer["mean"] = np.zeros_like(layer["w"])
                layer["var"] = np.ones_like(layer["w"])
            if layer["kind"] == "conv":
                raise Unavailable("no hand-written convolution")

    def forward(self, x):
        np = self.np
        for layer in self.layers:
            kind = layer["kind"]
            layer["x"] = x
            if kind == "dense":
                x = x @ layer["w"]
                x += layer["b"]
            elif kind == "relu":
                x = np.maximum(x, 0)
            elif kind == "bn":
                mean = x.mean(axis=0, keepdims=True)
                centred = x - mean
                var = (centred * centred).mean(axis=0, keepdims=True)
                inv_std = 1.0 / np.sqrt(var + self.eps)
                xhat = centred * inv_std
                layer["xhat"], layer["inv_std"] = xhat, inv_std
                rows = x.shape[0]
                m = self.momentum
                layer["mean"] *= 1 - m
                layer["mean"] += m * mean
                layer["var"] *= 1 - m
                layer["var"] += (m * rows / max(rows - 1, 1)) * var
                x = xhat * layer["w"]
                x += layer["b"]
            elif kind == "dropout":
                p = layer["entry"][1]
                mask = (self.rng.random(x.shape, dtype=x.dtype) >= p).astype(x.dtype)
                mask *= 1.0 / (1.0 - p)
                layer["mask"] = mask
                x = x * mask
        return x

    def backward(self, grad):
        np = self.np
        for index in range(len(self.layers) - 1, -1, -1):
            layer = self.layers[index]
            kind, x = layer["kind"], layer["x"]
            if kind == "dense":
                np.matmul(x.T, grad, out=layer["gw"])
                np.sum(grad, axis=0, keepdims=True, out=layer["gb"])
                # The network's input needs no gradient.
                grad = grad @ layer["w"].T if index > 0 else None
            elif kind == "relu":
                grad = grad * (x > 0)
            elif kind == "bn":
                xhat = layer["xhat"]
                np.sum(grad * xhat, axis=0, keepdims=True, out=layer["gw"])
                np.sum(grad, axis=0, keepdims=True, out=layer["gb"])
                dxhat = grad * layer["w"]
                rows = x.shape[0]
                grad = (layer["inv_std"] / rows) * (
                    rows * dxhat - dxhat.sum(axis=0, keepdims=True)
                    - xhat * (dxhat * xhat).sum(axis=0, keepdims=True)
                )
            elif kind == "dropout":
                grad = grad * layer["mask"]

    @staticmethod
    def softmax_cross_entropy(np, logits, labels):
        """Mean over rows of -log softmax at the label; gradient with respect to logits."""
        rows = logits.shape[0]
        shifted = logits - logits.max(axis=1, keepdims=True)
        exp = np.exp(shifted)
        sums = exp.sum(axis=1, keepdims=True)
        picked = shifted[np.arange(rows), labels]
        loss = float(np.mean(np.log(sums[:, 0]) - picked))
        grad = exp / sums
        grad[np.arange(rows), labels] -= 1.0
        grad *= 1.0 / rows
        return loss, grad

    @staticmethod
    def mse(np, predictions, targets):
        """Sum of squares over columns, mean over rows; gradient with respect to predictions."""
        diff = predictions - targets
        rows = predictions.shape[0]
        return float((diff * diff).sum() / rows), diff * (2.0 / rows)


class NumpyOptimizer:
    def __init__(self, np, kind, lr, params, grads):
        self.np, self.kind, self.lr, self.params, self.grads = np, kind, lr, params, grads
        self.m = [np.zeros_like(p) for p in params]
        self.v = [np.zeros_like(p) for p in params]
        self.t = 0

    def step(self):
        np = self.np
        if self.kind == "sgd":
            for p, g in zip(self.params, self.grads):
                p -= self.lr * g
            return
        b1, b2, eps = 0.9, 0.999, 1e-8
        self.t += 1
        lr_t = self.lr * math.sqrt(1 - b2 ** self.t) / (1 - b1 ** self.t)
        for p, g, m, v in zip(self.params, self.grads, self.m, self.v):
            m *= b1
            m += (1 - b1) * g
            v *= b2
            v += (1 - b2) * (g * g)
            denom = np.sqrt(v)
            denom += eps
            p -= lr_t * (m / denom)


class NumpySystem:
    """A hand-written NumPy training loop (float32): one shuffle per epoch, contiguous
    batch slices, backward and Adam/SGD by hand."""

    name = "numpy loop"

    def load(self):
        return None

    def run(self, np, wl, data, init, epochs):
        if wl.has_conv:
            raise Unavailable("no hand-written convolution")
        rng = np.random.default_rng(SEED)
        net = NumpyNet(np, wl.layers, init, rng)
        optimizer = NumpyOptimizer(np, wl.optimizer, wl.lr, net.params, net.grads)
        rows, batch = data.rows, wl.batch
        targets = data.labels if wl.loss == "ce" else data.y
        if wl.inference:
            def one_pass():
                net.forward(data.x)

            return warm_then_timed(one_pass, epochs)

        def one_epoch():
            order = rng.permutation(rows)
            xe, te = data.x[order], targets[order]
            total, count = 0.0, 0
            for start in range(0, rows, batch):
                out = net.forward(xe[start:start + batch])
                tb = te[start:start + batch]
                if wl.loss == "ce":
                    loss, grad = NumpyNet.softmax_cross_entropy(np, out, tb)
                else:
                    loss, grad = NumpyNet.mse(np, out, tb)
                net.backward(grad)
                optimizer.step()
                total += loss
                count += 1
            return total / count

        return warm_then_timed(one_epoch, epochs)


class GemmFloorSystem:
    """The matrix products of the dense layers alone, through NumPy's BLAS (np.dot on
    float32, transposed operands as views, into preallocated outputs): per layer and
    batch the forward product and the weight-gradient product, and the input-gradient
    product for every layer but the first, whose input (the data) needs no gradient.
    A step does all of these and more, so this bounds it from below. For inference only
    the forward products."""

    name = "gemm floor"

    def load(self):
        return None

    def run(self, np, wl, data, init, epochs):
        if wl.has_conv:
            raise Unavailable("convolution workload")
        rng = np.random.default_rng(SEED)
        dims = wl.dense_dims
        work = {}
        for rows in set(batch_sizes(data.rows, wl.batch)):
            calls = []
            for index, (n_in, n_out) in enumerate(dims):
                x = rng.standard_normal((rows, n_in), dtype=np.float32)
                w = rng.standard_normal((n_in, n_out), dtype=np.float32)
                dy = rng.standard_normal((rows, n_out), dtype=np.float32)
                calls.append((x, w, np.empty((rows, n_out), np.float32)))
                if wl.inference:
                    continue
                calls.append((x.T, dy, np.empty((n_in, n_out), np.float32)))
                if index > 0:
                    calls.append((dy, w.T, np.empty((rows, n_in), np.float32)))
            work[rows] = calls
        plan = [work[rows] for rows in batch_sizes(data.rows, wl.batch)]
        dot = np.dot

        def one_epoch():
            for calls in plan:
                for a, b, out in calls:
                    dot(a, b, out=out)

        return warm_then_timed(one_epoch, epochs)


SYSTEMS = (OstrelSystem, TorchSystem, TorchCompileSystem, SklearnSystem, NumpySystem, GemmFloorSystem)
SYSTEM_KEYS = {"ostrel": "ostrel_core", "torch": "pytorch eager", "compile": "torch.compile",
               "sklearn": "scikit-learn", "numpy": "numpy loop", "gemm": "gemm floor"}


# ----------------------------------------------------------------------------
# Driver


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="comma-separated workload keys (default: %(default)s)")
    parser.add_argument("--systems", default=",".join(SYSTEM_KEYS),
                        help="comma-separated systems (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=None,
                        help="interleaved repeats, median reported (default 3, or 1 with --quick)")
    parser.add_argument("--threads", type=int, default=1, help="thread budget of every system (default 1)")
    parser.add_argument("--quick", action="store_true", help="few epochs and rows: a smoke run")
    parser.add_argument("--json", metavar="PATH", help="also write the results to this JSON file")
    args = parser.parse_args(argv)
    args.workloads = [key.strip().upper() for key in args.workloads.split(",") if key.strip()]
    args.systems = [key.strip().lower() for key in args.systems.split(",") if key.strip()]
    for key in args.workloads:
        if key not in WORKLOADS:
            parser.error(f"unknown workload {key!r}; choose from {', '.join(WORKLOADS)}")
    for key in args.systems:
        if key not in SYSTEM_KEYS:
            parser.error(f"unknown system {key!r}; choose from {', '.join(SYSTEM_KEYS)}")
    if args.repeats is None:
        args.repeats = 1 if args.quick else 3
    if args.repeats < 1 or args.threads < 1:
        parser.error("--repeats and --threads must be at least 1")
    return args


def limit_threads_in_environment(threads):
    for variable in THREAD_VARIABLES:
        os.environ[variable] = str(threads)


def load_systems(chosen, threads):
    """Import each chosen system; one that cannot load is reported as n/a."""
    wanted = {SYSTEM_KEYS[key] for key in chosen}
    loaded, notes, missing = [], [], {}
    for cls in SYSTEMS:
        if cls.name not in wanted:
            continue
        system = cls()
        try:
            note = system.load()
        except Unavailable as error:
            missing[system.name] = str(error)
            continue
        except ImportError as error:
            missing[system.name] = f"not importable ({error.name or error})"
            continue
        if hasattr(system, "set_threads"):
            system.set_threads(threads)
        loaded.append(system)
        if note and note not in notes:
            notes.append(note)
    return loaded, notes, missing


def thread_report(threads):
    """Apply the budget to every native thread pool loaded so far and describe them."""
    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        return None, "threadpoolctl not installed"
    limiter = threadpool_limits(limits=threads)
    pools = []
    for pool in threadpool_info():
        # Name each pool's library and kernel: NumPy's BLAS and the engine's may differ.
        detail = " ".join(str(pool[k]) for k in ("version", "architecture") if pool.get(k))
        where = os.path.basename(pool["filepath"])
        pools.append(f"{pool['internal_api']} {detail} ({where})={pool['num_threads']}".replace("  ", " "))
    return limiter, "pools " + ", ".join(sorted(set(pools)))


def fmt(value, entry):
    return "n/a" if value is None else format(value, entry)


def goal_text(wl, system_name, results, threads):
    """The goal cells for one row, as 'ostrel <= 0.2x: 0.13x met'."""
    ostrel = results.get("ostrel_core")
    cells = []
    for goal in GOALS.get(wl.key, ()):
        kind, target, bound = goal[:3]
        if len(goal) > 3 and goal[3] != threads:
            continue
        if kind == "ratio" and target == system_name:
            other = results.get(target)
            if isinstance(ostrel, dict) and isinstance(other, dict):
                ratio = ostrel["per_epoch"] / other["per_epoch"]
                cells.append(f"ostrel <= {bound:g}x: {ratio:.2f}x {'met' if ratio <= bound else 'MISSED'}")
            else:
                cells.append(f"ostrel <= {bound:g}x: n/a")
        elif kind == "us" and system_name == "ostrel_core":
            if isinstance(ostrel, dict):
                us = ostrel["us_step"]
                cells.append(f"<= {bound:g} us/step: {us:.1f} {'met' if us <= bound else 'MISSED'}")
            else:
                cells.append(f"<= {bound:g} us/step: n/a")
    return "; ".join(cells)


def summarise(runs, steps):
    per_epoch = statistics.median(r.per_epoch for r in runs)
    warmups = [r.warmup for r in runs if r.warmup is not None]
    spread = (max(r.per_epoch for r in runs) - min(r.per_epoch for r in runs)) / per_epoch * 100
    return {
        "warmup": statistics.median(warmups) if warmups else None,
        "per_epoch": per_epoch,
        "us_step": per_epoch / steps * 1e6,
        "loss": runs[-1].loss,
        "spread": spread if len(runs) > 1 else None,
    }


def print_table(header, rows):
    """Left-aligned text columns, right-aligned numbers, a blank line between workloads."""
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    numeric = range(2, len(header) - 1)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for index, row in enumerate(rows):
        if index and row[0]:
            print()
        cells = [c.rjust(w) if i in numeric else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip())


def run_workload(wl, systems, args, np):
    """Interleaved repeats of every system on one workload; name -> summary dict or note."""
    epochs = wl.quick_epochs if args.quick else wl.epochs
    data = make_data(np, wl, args.quick)
    init = initial_weights(np, wl)
    steps = len(batch_sizes(data.rows, wl.batch))
    runs = {system.name: [] for system in systems}
    failures = {}
    for repeat in range(args.repeats):
        for system in systems:
            if system.name in failures:
                continue
            print(f"  {wl.key} {system.name}: repeat {repeat + 1}/{args.repeats}", file=sys.stderr, flush=True)
            try:
                runs[system.name].append(system.run(np, wl, data, init, epochs))
            except Unavailable as error:
                failures[system.name] = f"n/a: {error}"
            except Exception as error:  # one broken system must not hide the others
                failures[system.name] = f"failed: {type(error).__name__}: {error}"
    results = {name: summarise(r, steps) for name, r in runs.items() if r}
    results.update(failures)
    return results, epochs, data.rows, steps


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    limit_threads_in_environment(args.threads)
    import numpy as np

    systems, notes, missing = load_systems(args.systems, args.threads)
    limiter, pools = thread_report(args.threads)
    notes.insert(0, f"numpy {np.__version__}")
    names = [cls.name for cls in SYSTEMS if cls.name in {SYSTEM_KEYS[k] for k in args.systems}]

    mode = "quick smoke run (few rows and epochs)" if args.quick else "full run"
    print(f"ostrel_core training benchmark, {mode}: median of {args.repeats} interleaved repeat(s)")
    print(f"threads: {args.threads} for every system (OMP/OPENBLAS/MKL_NUM_THREADS={args.threads}, "
          f"torch.set_num_threads({args.threads}), threadpoolctl: {pools})")
    print("versions: " + "; ".join(notes))
    print("Each system trains 1 warm-up epoch (its time is 'warm-up s': trace, compilation) and then the")
    print("timed epochs; scikit-learn's single fit is timed whole and divided by all its epochs.")
    print("ostrel_core's timed epoch is loader.reset() + fast_loop (fast_fit would add snapshots and a restore).")
    print("'time / ostrel_core' is seconds per epoch over ostrel_core's from this run; 'spread %' is")
    print("(max - min) / median over the repeats; final loss is the mean batch loss of the last epoch.")
    for name, reason in missing.items():
        print(f"n/a: {name}: {reason}")
    print()

    rows, report = [], {"threads": args.threads, "repeats": args.repeats, "quick": args.quick, "workloads": {}}
    for key in args.workloads:
        wl = WORKLOADS[key]
        try:
            results, epochs, data_rows, steps = run_workload(wl, systems, args, np)
        except ImportError as error:
            print(f"{key}: {wl.title}: n/a, its data needs {error.name}")
            continue
        print(f"{key}: {wl.title}; {data_rows} rows used, batch {wl.batch}, {wl.optimizer} lr {wl.lr:g}, "
              f"1 + {epochs} epochs of {steps} steps")
        report["workloads"][key] = {"epochs": epochs, "rows": data_rows, "steps": steps, "systems": results}
        ostrel = results.get("ostrel_core")
        first = True
        for name in names:
            result = results.get(name, "n/a: not loaded (see above)" if name in missing else "not run")
            goals = goal_text(wl, name, results, args.threads)
            row = [key if first else "", name]
            first = False
            if isinstance(result, dict):
                ratio = result["per_epoch"] / ostrel["per_epoch"] if isinstance(ostrel, dict) else None
                row += [fmt(result["warmup"], ".3f"), fmt(result["per_epoch"], ".4f"),
                        fmt(result["us_step"], ".1f"), fmt(result["loss"], ".4f"),
                        fmt(ratio, ".2f"), fmt(result["spread"], ".1f"), goals]
            else:
                row += [""] * 6 + ["; ".join(filter(None, [result, goals]))]
            rows.append(row)
    print()
    print_table(["wl", "system", "warm-up s", "s/epoch", "us/step", "final loss",
                 "time / ostrel_core", "spread %", "goal for ostrel_core"], rows)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=2)
    if limiter is not None:
        limiter.restore_original_limits()
    return 0


if __name__ == "__main__":
    sys.exit(main())
