"""A network written by hand in NumPy: the reference loop the engine is compared with."""

import math

import numpy as np

from .timing import Unavailable
from .workloads import BatchNorm, Conv, Dense, Dropout, ReLU


class NumpyNet:
    """Forward and backward by hand.

    Works in the dtype of the arrays it is given (float32 for the benchmark; tests
    use float64 for gradient checks). Layers: dense, relu, bn (batch statistics in
    training, running statistics updated with the unbiased variance), dropout
    (inverted scaling).
    """

    def __init__(self, layers, init, rng, eps=1e-5, momentum=0.1):
        self.rng, self.eps, self.momentum = rng, eps, momentum
        self.layers = [dict(kind=layer) for layer in layers]
        self.params, self.grads = [], []
        for layer, arrays in zip(self.layers, init):
            kind = layer["kind"]
            if isinstance(kind, (Dense, BatchNorm)):
                layer["w"], layer["b"] = (a.copy() for a in arrays)
                layer["gw"], layer["gb"] = np.zeros_like(layer["w"]), np.zeros_like(layer["b"])
                self.params += [layer["w"], layer["b"]]
                self.grads += [layer["gw"], layer["gb"]]
            if isinstance(kind, BatchNorm):
                layer["mean"] = np.zeros_like(layer["w"])
                layer["var"] = np.ones_like(layer["w"])
            if isinstance(kind, Conv):
                raise Unavailable("no hand-written convolution")

    def forward(self, x):
        for layer in self.layers:
            kind = layer["kind"]
            layer["x"] = x
            if isinstance(kind, Dense):
                x = x @ layer["w"]
                x += layer["b"]
            elif isinstance(kind, ReLU):
                x = np.maximum(x, 0)
            elif isinstance(kind, BatchNorm):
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
            elif isinstance(kind, Dropout):
                mask = (self.rng.random(x.shape, dtype=x.dtype) >= kind.p).astype(x.dtype)
                mask *= 1.0 / (1.0 - kind.p)
                layer["mask"] = mask
                x = x * mask
        return x

    def backward(self, grad):
        for index in range(len(self.layers) - 1, -1, -1):
            layer = self.layers[index]
            kind, x = layer["kind"], layer["x"]
            if isinstance(kind, Dense):
                np.matmul(x.T, grad, out=layer["gw"])
                np.sum(grad, axis=0, keepdims=True, out=layer["gb"])
                # The network's input needs no gradient.
                grad = grad @ layer["w"].T if index > 0 else None
            elif isinstance(kind, ReLU):
                grad = grad * (x > 0)
            elif isinstance(kind, BatchNorm):
                xhat = layer["xhat"]
                np.sum(grad * xhat, axis=0, keepdims=True, out=layer["gw"])
                np.sum(grad, axis=0, keepdims=True, out=layer["gb"])
                dxhat = grad * layer["w"]
                rows = x.shape[0]
                grad = (layer["inv_std"] / rows) * (
                    rows * dxhat - dxhat.sum(axis=0, keepdims=True)
                    - xhat * (dxhat * xhat).sum(axis=0, keepdims=True)
                )
            elif isinstance(kind, Dropout):
                grad = grad * layer["mask"]

    @staticmethod
    def softmax_cross_entropy(logits, labels):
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
    def mse(predictions, targets):
        """Sum of squares over columns, mean over rows; gradient with respect to predictions."""
        diff = predictions - targets
        rows = predictions.shape[0]
        return float((diff * diff).sum() / rows), diff * (2.0 / rows)


class NumpyOptimizer:
    """SGD (b = g + momentum * b, w -= lr * b) or Adam, the latter with decoupled
    weight decay (w *= 1 - lr * weight_decay before the update) as AdamW."""

    def __init__(self, kind, lr, params, grads, momentum=0.0, weight_decay=0.0):
        self.kind, self.lr, self.params, self.grads = kind, lr, params, grads
        self.momentum, self.weight_decay = momentum, weight_decay
        self.m = [np.zeros_like(p) for p in params]
        self.v = [np.zeros_like(p) for p in params]
        self.t = 0

    def step(self):
        if self.kind == "sgd":
            for p, g, b in zip(self.params, self.grads, self.m):
                if self.momentum:
                    b *= self.momentum
                    b += g
                    g = b
                p -= self.lr * g
            return
        b1, b2, eps = 0.9, 0.999, 1e-8
        self.t += 1
        lr_t = self.lr * math.sqrt(1 - b2 ** self.t) / (1 - b1 ** self.t)
        for p, g, m, v in zip(self.params, self.grads, self.m, self.v):
            if self.weight_decay:
                p *= 1 - self.lr * self.weight_decay
            m *= b1
            m += (1 - b1) * g
            v *= b2
            v += (1 - b2) * (g * g)
            denom = np.sqrt(v)
            denom += eps
            p -= lr_t * (m / denom)
