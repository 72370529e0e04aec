"""The data and the starting weights every system trains from."""

import importlib.util
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .workloads import SEED, BatchNorm, Classes, Conv, Dense, Digits, Text, Transformer, flat_layers

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@dataclass
class Data:
    x: np.ndarray  # float32 rows x features
    labels: np.ndarray | None  # int64 class per row (classification) or None
    y: np.ndarray  # float32 targets: one-hot rows (classification) or rows x 1 (regression)

    @property
    def rows(self):
        return self.x.shape[0]


def char_transformer_example():
    """examples/char_transformer.py as a module: its text, vocabulary and ostrel_core model."""
    found = importlib.util.spec_from_file_location("char_transformer", EXAMPLES / "char_transformer.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def text_data(source, rows):
    example = char_transformer_example()
    ids = example.encode(example.standard_library_text(rows * source.length + 1))
    x, y = example.windows(ids)
    return Data(x, y.astype(np.int64), y)


def make_data(wl, quick):
    rng = np.random.default_rng(SEED)
    source = wl.data
    if isinstance(source, Text):
        return text_data(source, wl.quick_rows if quick else source.rows)
    if isinstance(source, Digits):
        from sklearn.datasets import load_digits

        digits = load_digits()
        x = (digits.data / 16.0).astype(np.float32)
        labels = digits.target.astype(np.int64)
    elif isinstance(source, Classes):
        rows = wl.quick_rows if quick else source.rows
        centres = rng.standard_normal((source.classes, source.cols), dtype=np.float32)
        labels = rng.integers(0, source.classes, rows)
        x = 0.4 * centres[labels] + rng.standard_normal((rows, source.cols), dtype=np.float32)
    else:
        rows = wl.quick_rows if quick else source.rows
        cols = source.cols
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


def initial_weights(wl):
    """One set of starting parameters, shared by every system that accepts them.

    Per layer of flat_layers (a residual block's layers in its place), in the
    engine's parameter order: dense weight (in x out, Glorot
    uniform) and bias (1 x out, zeros); conv weight (out x in*k*k, He normal) and
    bias; batch-norm scale (ones) and shift (zeros).
    """
    rng = np.random.default_rng(SEED + 1)
    init = []
    for layer in flat_layers(wl.layers):
        if isinstance(layer, Dense):
            limit = math.sqrt(6.0 / (layer.n_in + layer.n_out))
            init.append([rng.uniform(-limit, limit, (layer.n_in, layer.n_out)).astype(np.float32),
                         np.zeros((1, layer.n_out), np.float32)])
        elif isinstance(layer, Conv):
            fan_in = layer.c_in * layer.kernel * layer.kernel
            std = math.sqrt(2.0 / fan_in)
            init.append([(std * rng.standard_normal((layer.c_out, fan_in))).astype(np.float32),
                         np.zeros((1, layer.c_out), np.float32)])
        elif isinstance(layer, BatchNorm):
            init.append([np.ones((1, layer.features), np.float32), np.zeros((1, layer.features), np.float32)])
        elif isinstance(layer, Transformer):
            init.append([transformer_weights(layer, rng)])
        else:
            init.append([])
    return init


def transformer_weights(layer, rng):
    """Every tensor of the char transformer by its ostrel_core name (embeddings standard
    normal, norms ones and zeros, weights Glorot uniform as (inputs x outputs), biases zero)."""

    def glorot(n_in, n_out):
        limit = math.sqrt(6.0 / (n_in + n_out))
        return rng.uniform(-limit, limit, (n_in, n_out)).astype(np.float32)

    def dense(name, n_in, n_out):
        return {f"{name}.weight": glorot(n_in, n_out), f"{name}.bias": np.zeros((1, n_out), np.float32)}

    def norm(name, width):
        return {f"{name}.weight": np.ones((1, width), np.float32), f"{name}.bias": np.zeros((1, width), np.float32)}

    v, d = layer.vocab, layer.width
    weights = {
        "embed.weight": rng.standard_normal((v, d), dtype=np.float32),
        "embed.position_weight": rng.standard_normal((layer.length, d), dtype=np.float32),
    }
    for b in range(layer.blocks):
        block = f"block{b}"
        weights |= norm(f"{block}.norm1", d) | norm(f"{block}.norm2", d)
        weights |= dense(f"{block}.attn.in_proj", d, 3 * d) | dense(f"{block}.attn.out_proj", d, d)
        weights |= dense(f"{block}.fc1", d, 4 * d) | dense(f"{block}.fc2", 4 * d, d)
    return weights | norm("norm", d) | dense("head", d, v)
