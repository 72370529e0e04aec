"""Sequence models: mul, reshape, LayerNormLayer, EmbeddingLayer,
MultiHeadAttentionLayer and the per-token softmax cross-entropy, each checked
against PyTorch in forward and in every gradient, replayed like any layer."""

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from probe import probe, torch_mse

torch = require("torch", "the sequence layers are checked against torch's autograd")


def normal(rng, *shape, scale=1.0):
    return (rng.normal(size=shape) * scale).astype(np.float32)


def named(layer):
    """A layer's tensors by name (a Module names its children's)."""
    return {name.removeprefix("layer."): t for name, t in Single(layer).named_parameters().items()}


def set_values(layer, values):
    for name, value in values.items():
        named(layer)[name].data[...] = value


def grads(layer):
    return {name: t.grad.copy() for name, t in named(layer).items()}


def assert_close(actual, expected, rtol=1e-4, atol=1e-5, err_msg=""):
    expected = expected.detach().numpy() if hasattr(expected, "detach") else expected
    np.testing.assert_allclose(actual, expected.reshape(actual.shape), rtol=rtol, atol=atol, err_msg=err_msg)


# mul and reshape ------------------------------------------------------------------


@pytest.mark.parametrize("rows, cols", [(1, 1), (3, 4), (5, 7)])
@pytest.mark.parametrize("same", [False, True], ids=["a*b", "a*a"])
def test_mul_matches_torch(rows, cols, same):
    rng = np.random.default_rng(rows * cols)
    X = normal(rng, rows, 2 * cols)
    a, b = (torch.from_numpy(p.copy()).requires_grad_() for p in np.split(X, [cols], axis=1))
    expected = a * a if same else a * b
    T = normal(rng, rows, cols)
    torch_mse(torch, expected, T).backward()
    body = (lambda a, b: oc.mul(a, a)) if same else (lambda a, b: oc.mul(a, b))
    values, (grad_a, grad_b) = probe(body, X, T, [cols])
    assert_close(values, expected, rtol=1e-6, atol=0)
    assert_close(grad_a, a.grad, rtol=1e-6, atol=1e-7)
    assert_close(grad_b, np.zeros_like(grad_b) if same else b.grad, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize(
    "shape, rows, cols, result",
    [((2, 6), 4, 3, (4, 3)), ((2, 6), -1, 2, (6, 2)), ((3, 4), 1, -1, (1, 12)), ((2, 6), 2, 6, (2, 6))],
)
def test_reshape_reads_row_major_and_sends_gradients_back_in_place(shape, rows, cols, result):
    rng = np.random.default_rng(1)
    X = normal(rng, *shape)
    T = normal(rng, *shape)
    seen = []

    def there_and_back(x):
        y = oc.reshape(x, rows, cols)
        seen.append(y.data.copy())
        return oc.reshape(y, shape[0], -1)

    values, (grad,) = probe(there_and_back, X, T)
    np.testing.assert_array_equal(seen[0], X.reshape(result))
    np.testing.assert_array_equal(values, X)
    np.testing.assert_allclose(grad, 2 * (X - T) / shape[0], rtol=1e-6)  # MSE over rows


@pytest.mark.parametrize(
    "body, message",
    [
        (lambda a, b: oc.mul(a, b), r"mul: a is 2 x 3 but b is 2 x 2; the shapes must be equal"),
        (lambda a, b: oc.reshape(a, 4, 2), r"reshape: x is 2 x 3 \(6 values\), which cannot be read as 4 x 2"),
        (lambda a, b: oc.reshape(a, -1, 4), r"cannot be read as -1 x 4"),
        (lambda a, b: oc.reshape(a, -1, -1), r"reshape: rows and cols must be >= 0, one of them may be -1"),
        (lambda a, b: oc.reshape(a, -2, 3), r"one of them may be -1; got -2 x 3"),
        (lambda a, b: oc.reshape(a, 0, -1), r"cannot be read as 0 x -1"),
    ],
)
def test_mul_and_reshape_refuse_shapes_that_do_not_fit(body, message):
    with pytest.raises(ValueError, match=message):
        probe(body, np.ones((2, 5), np.float32), np.ones((2, 1), np.float32), [3])


# LayerNormLayer --------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, length, width, offset",
    [(1, 1, 1, 0.0), (3, 1, 4, 0.0), (2, 5, 8, 0.0), (4, 3, 16, 100.0), (2, 2, 33, -3.0)],
)
def test_layer_norm_matches_torch(n, length, width, offset):
    rng = np.random.default_rng(width)
    X = normal(rng, n, length * width) + np.float32(offset)
    T = normal(rng, n, length * width)
    values = {"weight": normal(rng, 1, width) + 1, "bias": normal(rng, 1, width)}
    layer = oc.LayerNormLayer(width)
    set_values(layer, values)
    out, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])

    reference = torch.nn.LayerNorm(width, eps=1e-5)
    with torch.no_grad():
        reference.weight[...] = torch.from_numpy(values["weight"][0])
        reference.bias[...] = torch.from_numpy(values["bias"][0])
    x = torch.from_numpy(X.reshape(n, length, width)).requires_grad_()
    y = reference(x).reshape(n, length * width)
    torch_mse(torch, y, T).backward()
    assert_close(out, y)
    assert_close(grad, x.grad, atol=1e-4)
    assert_close(grads(layer)["weight"], reference.weight.grad, atol=1e-4)
    assert_close(grads(layer)["bias"], reference.bias.grad, atol=1e-4)


def test_layer_norm_starts_as_plain_standardisation_with_readable_settings():
    layer = oc.LayerNormLayer(normalized_size=4, eps=0.5)
    assert (layer.normalized_size, layer.eps) == (4, 0.5)
    np.testing.assert_array_equal(named(layer)["weight"].data, np.ones((1, 4), np.float32))
    np.testing.assert_array_equal(named(layer)["bias"].data, np.zeros((1, 4), np.float32))
    # one token [1, 2, 3, 4]: mean 2.5, variance 1.25, then / sqrt(1.25 + 0.5)
    out = oc.Module.predict(Single(layer), np.array([[1, 2, 3, 4]], np.float32))
    np.testing.assert_allclose(out, [[-1.5, -0.5, 0.5, 1.5]] / np.sqrt(np.float32(1.75)), rtol=1e-6)


class Single(oc.Module):
    def __init__(self, layer):
        super().__init__()
        self.layer = self.register_module("layer", layer)

    def forward(self, x):
        return self.layer(x)


# EmbeddingLayer --------------------------------------------------------------------


@pytest.mark.parametrize(
    "vocab, width, length, positions, n",
    [(1, 1, 1, 0, 1), (7, 3, 4, 0, 5), (7, 3, 4, 4, 5), (11, 8, 3, 6, 2), (50, 16, 9, 9, 3)],
)
def test_embedding_matches_torch(vocab, width, length, positions, n):
    rng = np.random.default_rng(vocab + positions)
    ids = rng.integers(0, vocab, size=(n, length)).astype(np.float32)
    ids[0, -1] = ids[0, 0]  # a repeated id accumulates both rows
    T = normal(rng, n, length * width)
    layer = oc.EmbeddingLayer(vocab, width, max_positions=positions, seed=3)
    tables = {name: t.data.copy() for name, t in named(layer).items()}
    out, _ = probe(lambda x: layer(x), ids, T, layers=[layer])

    weight = torch.from_numpy(tables["weight"]).requires_grad_()
    y = weight[torch.from_numpy(ids.astype(np.int64))]
    if positions:
        position = torch.from_numpy(tables["position_weight"]).requires_grad_()
        y = y + position[:length]
    y = y.reshape(n, length * width)
    torch_mse(torch, y, T).backward()
    assert_close(out, y, rtol=1e-6, atol=0)
    assert_close(grads(layer)["weight"], weight.grad, rtol=1e-5, atol=1e-6)
    assert sorted(named(layer)) == (["position_weight", "weight"] if positions else ["weight"])
    if positions:
        assert_close(grads(layer)["position_weight"], position.grad, rtol=1e-5, atol=1e-6)


def test_embedding_tables_are_standard_normal_and_seeded():
    layer = oc.EmbeddingLayer(num_embeddings=200, embedding_dim=50, max_positions=100, seed=9)
    assert (layer.num_embeddings, layer.embedding_dim, layer.max_positions) == (200, 50, 100)
    weight = named(layer)["weight"].data
    assert weight.shape == (200, 50) and named(layer)["position_weight"].data.shape == (100, 50)
    assert abs(weight.mean()) < 0.02 and abs(weight.std() - 1) < 0.02
    again = oc.EmbeddingLayer(200, 50, max_positions=100, seed=9)
    for name, t in named(layer).items():
        np.testing.assert_array_equal(t.data, named(again)[name].data)
    assert not np.array_equal(weight, named(oc.EmbeddingLayer(200, 50, seed=10))["weight"].data)


@pytest.mark.parametrize(
    "ids, message",
    [
        ([[0, 1, 2], [3, 5, 1]], r"row 1 holds id 5 at position 1, expected a whole number in \[0, 5\)"),
        ([[0, -1, 2], [3, 4, 1]], r"row 0 holds id -1 at position 1"),
        ([[0, 1, 2], [3, 4, 1.5]], r"row 1 holds id 1.5 at position 2"),
        ([[0, 1, np.nan], [3, 4, 1]], r"row 0 holds id nan at position 2"),
        ([[0, 1, 2, 3], [3, 4, 1, 0]], r"rows of 4 tokens exceed max_positions 3"),
    ],
)
def test_embedding_refuses_ids_it_cannot_look_up(ids, message):
    layer = oc.EmbeddingLayer(5, 2, max_positions=3)
    before = named(layer)["weight"].data.copy()
    ids = np.array(ids, np.float32)
    with pytest.raises(ValueError, match=message):
        oc.Module.predict(Single(layer), ids)
    with pytest.raises(ValueError, match=message):
        probe(lambda x: layer(x), ids, np.zeros((2, 2 * ids.shape[1]), np.float32), layers=[layer])
    np.testing.assert_array_equal(named(layer)["weight"].data, before)


# per-token softmax cross-entropy ----------------------------------------------------


class Copy(oc.Module):
    """Returns a copy of the batch that requires a gradient, to read the loss's gradient."""

    def forward(self, x):
        self.out = oc.alloc_tensor(*x.data.shape)
        self.out.data[...] = x.data
        return self.out


@pytest.mark.parametrize("n, length, classes", [(1, 1, 2), (4, 1, 5), (3, 4, 5), (2, 7, 3)])
def test_per_token_cross_entropy_is_the_mean_over_tokens(n, length, classes):
    rng = np.random.default_rng(length * classes)
    P = normal(rng, n, length * classes, scale=3)
    ids = rng.integers(0, classes, size=(n, length)).astype(np.float32)
    model = Copy()
    graph = oc.JITGraph(model, oc.SGD(0.0), oc.SoftmaxCrossEntropyLoss(class_indices=True))
    value = graph.trace_batch(oc.DataLoader(P, ids, n, shuffle=False))

    p = torch.from_numpy(P.reshape(n * length, classes)).requires_grad_()
    expected = torch.nn.functional.cross_entropy(p, torch.from_numpy(ids.reshape(-1).astype(np.int64)))
    expected.backward()
    assert value == pytest.approx(expected.item(), rel=1e-5)
    assert_close(model.out.grad, p.grad, atol=1e-6)


@pytest.mark.parametrize(
    "P_cols, ids, message",
    [
        (5, [[0, 1, 2]], r"class-index targets are 1 x 3, expected 1 rows of 1 id, or of L ids"),
        (6, [[0, 1, 1, 0, 1, 0]], r"class-index targets are 1 x 6"),  # one class per token
        (6, [[0, 3]], r"target row 0 holds 3 at token 1, expected a class index in \[0, 3\)"),
    ],
)
def test_per_token_targets_that_do_not_fit_are_refused(P_cols, ids, message):
    loss = oc.SoftmaxCrossEntropyLoss(class_indices=True)
    ids = np.array(ids, np.float32)
    with pytest.raises(ValueError, match=message):
        graph = oc.JITGraph(Copy(), oc.SGD(0.0), loss)
        graph.trace_batch(oc.DataLoader(np.zeros((1, P_cols), np.float32), ids, 1, shuffle=False))


# MultiHeadAttentionLayer -------------------------------------------------------------


@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("n, length, embed, heads", [(1, 1, 2, 1), (3, 4, 8, 2), (2, 6, 12, 3), (2, 9, 16, 4), (2, 17, 8, 2)])
def test_attention_matches_torch(n, length, embed, heads, causal):
    rng = np.random.default_rng(length * embed + causal)
    X = normal(rng, n, length * embed)
    T = normal(rng, n, length * embed)
    layer = oc.MultiHeadAttentionLayer(embed, heads, causal=causal, seed=4)
    values = {
        "in_proj.weight": normal(rng, embed, 3 * embed, scale=0.5),
        "in_proj.bias": normal(rng, 1, 3 * embed, scale=0.5),
        "out_proj.weight": normal(rng, embed, embed, scale=0.5),
        "out_proj.bias": normal(rng, 1, embed, scale=0.5),
    }
    set_values(layer, values)
    out, (grad,) = probe(lambda x: layer(x), X, T, layers=[layer])

    reference = torch.nn.MultiheadAttention(embed, heads, batch_first=True)
    with torch.no_grad():
        reference.in_proj_weight[...] = torch.from_numpy(values["in_proj.weight"].T.copy())
        reference.in_proj_bias[...] = torch.from_numpy(values["in_proj.bias"][0])
        reference.out_proj.weight[...] = torch.from_numpy(values["out_proj.weight"].T.copy())
        reference.out_proj.bias[...] = torch.from_numpy(values["out_proj.bias"][0])
    x = torch.from_numpy(X.reshape(n, length, embed)).requires_grad_()
    mask = torch.triu(torch.ones(length, length, dtype=torch.bool), 1) if causal else None
    y, _ = reference(x, x, x, attn_mask=mask, need_weights=False)
    torch_mse(torch, y.reshape(n, length * embed), T).backward()

    assert_close(out, y)
    ours = grads(layer)
    # The k bias's gradient is 0 up to rounding (the softmax ignores a shift of every
    # score in a row), so absolute errors are measured against each gradient's scale.
    for name, actual, expected in [
        ("input", grad, x.grad),
        ("in_proj.weight", ours["in_proj.weight"], reference.in_proj_weight.grad.T),
        ("in_proj.bias", ours["in_proj.bias"], reference.in_proj_bias.grad),
        ("out_proj.weight", ours["out_proj.weight"], reference.out_proj.weight.grad.T),
        ("out_proj.bias", ours["out_proj.bias"], reference.out_proj.bias.grad),
    ]:
        scale = float(expected.abs().max())
        assert_close(actual, expected, atol=1e-5 * (1 + scale), err_msg=name)


def test_causal_attention_ignores_later_tokens():
    rng = np.random.default_rng(2)
    layer = oc.MultiHeadAttentionLayer(4, 2, causal=True, seed=1)
    X = normal(rng, 2, 5 * 4)
    changed = X.copy()
    changed[:, 3 * 4 :] += 10  # tokens 3 and 4
    a, b = (oc.Module.predict(Single(layer), v) for v in (X, changed))
    np.testing.assert_array_equal(a[:, : 3 * 4], b[:, : 3 * 4])
    assert not np.allclose(a[:, 3 * 4 :], b[:, 3 * 4 :])


def test_attention_settings_are_readable_and_length_is_fixed_by_the_first_forward():
    layer = oc.MultiHeadAttentionLayer(embed_dim=8, num_heads=2, causal=True)
    assert (layer.embed_dim, layer.num_heads, layer.causal, layer.length) == (8, 2, True, 0)
    shapes = {name: t.data.shape for name, t in named(layer).items()}
    assert shapes == {
        "in_proj.bias": (1, 24),
        "in_proj.weight": (8, 24),
        "out_proj.bias": (1, 8),
        "out_proj.weight": (8, 8),
    }
    oc.Module.predict(Single(layer), np.zeros((2, 3 * 8), np.float32))
    assert layer.length == 3
    with pytest.raises(ValueError, match=r"input has 32 columns, expected 24 \(3 tokens, fixed by the first forward\)"):
        oc.Module.predict(Single(layer), np.zeros((2, 4 * 8), np.float32))
    with pytest.raises(ValueError, match=r"input has 20 columns, expected a positive multiple of embed_dim 8"):
        oc.Module.predict(Single(oc.MultiHeadAttentionLayer(8, 2)), np.zeros((2, 20), np.float32))


# all of them in one replayed model -----------------------------------------------------


class TinyLM(oc.Module):
    """Token and position embeddings, a pre-norm causal attention block with a gated
    position-wise layer, and per-token logits: every new op and layer once."""

    def __init__(self, vocab, width, length, seed, gelu=True, echo=False):
        super().__init__()
        self.length, self.width, self.gelu, self.echo = length, width, gelu, echo
        self.embed = self.register_module("embed", oc.EmbeddingLayer(vocab, width, max_positions=length, seed=seed))
        self.norm = self.register_module("norm", oc.LayerNormLayer(width))
        self.attn = self.register_module("attn", oc.MultiHeadAttentionLayer(width, 2, causal=True, seed=seed))
        self.gate = self.register_module("gate", oc.DenseLayer(width, width, seed=seed + 2))
        self.act = self.register_module("act", oc.GELULayer())
        self.head = self.register_module("head", oc.DenseLayer(width, vocab, seed=seed + 3))

    def forward(self, ids):
        h = self.embed(ids)
        h = oc.add(h, self.attn(self.norm(h)))
        tokens = oc.reshape(h, -1, self.width)
        gate = self.gate(tokens)
        tokens = oc.mul(tokens, self.act(gate) if self.gelu else gate)
        out = oc.reshape(self.head(tokens), -1, self.length * self.head.get_bias().shape[1])
        if self.echo:
            oc.mul(out, out)  # the prediction also feeds an op whose result nothing reads
        return out


def token_data(rows, vocab=6, length=5, counting=False):
    """Inputs and next-token targets: random ids, or runs counting up modulo vocab."""
    rng = np.random.default_rng(rows)
    ids = rng.integers(0, vocab, size=(rows, length + 1))
    if counting:
        ids = (ids[:, :1] + np.arange(length + 1)) % vocab
    ids = ids.astype(np.float32)
    return ids[:, :-1].copy(), ids[:, 1:].copy()


# A replay leaves the gradients that ops assign first unwritten instead of zeroing
# them; a trace starts from zeroed ones. GELU adds to its input's gradient, so
# what comes before it is zeroed; without it every gradient is left to its ops.
@pytest.mark.parametrize("gelu, echo", [(True, False), (False, False), (False, True)],
                         ids=["gelu", "listed-ops-only", "prediction-feeds-an-op"])
def test_replay_equals_a_fresh_trace_of_every_batch(gelu, echo):
    X, y = token_data(10)  # batches of 4, 4 and 2 rows: the last one changes every shape
    replayed = TinyLM(6, 4, 5, seed=7, gelu=gelu, echo=echo)
    graph = oc.JITGraph(replayed, oc.SGD(0.1), oc.SoftmaxCrossEntropyLoss(class_indices=True))
    loader = oc.DataLoader(X, y, 4, shuffle=False)
    graph.trace_batch(loader)
    total, count = graph.fast_loop(loader)
    assert count == 2

    fresh = TinyLM(6, 4, 5, seed=7, gelu=gelu, echo=echo)
    fresh_losses = []
    for start in range(0, 10, 4):
        batch = oc.DataLoader(X[start : start + 4], y[start : start + 4], 4, shuffle=False)
        loss = oc.SoftmaxCrossEntropyLoss(class_indices=True)
        fresh_losses.append(oc.JITGraph(fresh, oc.SGD(0.1), loss).trace_batch(batch))
    for name, tensor in replayed.named_parameters().items():
        np.testing.assert_array_equal(tensor.data, fresh.named_parameters()[name].data, err_msg=name)
    assert total == np.float32(fresh_losses[2]) + np.float32(fresh_losses[1])


def test_the_model_learns_and_predicts():
    X, y = token_data(64, counting=True)
    model = TinyLM(6, 8, 5, seed=1)
    graph = oc.JITGraph(model, oc.AdamW(0.02), oc.SoftmaxCrossEntropyLoss(class_indices=True))
    loader = oc.DataLoader(X, y, 16, shuffle=True)
    graph.trace_batch(loader)
    everything = oc.DataLoader(X, y, 64, shuffle=False)
    first = graph.evaluate(everything)
    loader.reset()
    graph.fast_fit(loader, epochs=40, verbose=False)
    everything.reset()
    assert graph.evaluate(everything) < 0.3 * first
    predicted = model.predict(X[:3])
    assert predicted.shape == (3, 5 * 6) and np.all(np.isfinite(predicted))
