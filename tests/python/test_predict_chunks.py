"""predict(X, *, batch_size=None): a large input goes through forward in chunks,
so its intermediates stay within a bound, with the whole-batch results."""

import numpy as np
import pytest

import ostrel_core as oc
from parked import on_thread
from sequential import Seq

CHUNK_BYTES = 64 << 20  # the documented bound on a chunk's intermediates
PROBE_ROWS = 64


class Recording(oc.Module):
    """Runs its layers in order and records the rows of every forward call."""

    def __init__(self, *layers):
        super().__init__()
        self.layers = [self.register_module(f"l{i}", layer) for i, layer in enumerate(layers)]
        self.rows = []

    def forward(self, x):
        self.rows.append(x.data.shape[0])
        for layer in self.layers:
            x = layer(x)
        return x


def conv_model():
    oc.set_seed(4)
    return Seq(oc.Conv2dLayer(1, 8, 28, 28, 3, pad=1), oc.ReLULayer(), oc.DenseLayer(8 * 28 * 28, 10))


def mlp():
    oc.set_seed(4)
    return Seq(oc.DenseLayer(20, 64), oc.BatchNorm1dLayer(64), oc.DropoutLayer(0.5), oc.DenseLayer(64, 3))


@pytest.mark.parametrize(
    "make_model, features, rows",
    [(mlp, 20, 1000), (conv_model, 28 * 28, 700)],
    ids=["mlp_batchnorm_dropout", "conv"],
)
def test_chunked_predictions_equal_the_whole_batch(make_model, features, rows):
    model = make_model()
    X = np.random.default_rng(0).standard_normal((rows, features)).astype(np.float32)
    whole = model.predict(X, batch_size=rows)
    for batch_size in (None, 7, rows - 1, rows + 5):
        chunked = model.predict(X, batch_size=batch_size)
        assert chunked.shape == whole.shape
        np.testing.assert_allclose(chunked, whole, rtol=1e-5, atol=1e-5, err_msg=str(batch_size))


def test_default_chunks_keep_the_intermediates_within_the_bound():
    # Per row: the input (100 floats) and the layer's output (20000 floats).
    per_row = (100 + 20_000) * 4
    model = Recording(oc.DenseLayer(100, 20_000))
    X = np.ones((2_000, 100), np.float32)
    out = model.predict(X)
    assert out.shape == (2_000, 20_000)
    assert model.rows[0] == PROBE_ROWS and sum(model.rows) == 2_000
    # Sized from the first chunk: as large as the bound allows, never beyond it.
    assert all(rows * per_row <= CHUNK_BYTES for rows in model.rows)
    assert max(model.rows) * per_row > CHUNK_BYTES // 2

    model.rows.clear()
    model.predict(X, batch_size=300)
    assert model.rows == [300] * 6 + [200]
    model.rows.clear()
    model.predict(X[:PROBE_ROWS])  # a short input runs as one batch
    assert model.rows == [PROBE_ROWS]


def test_a_model_without_one_output_row_per_input_row_needs_one_batch():
    class Pooled(oc.Module):
        def __init__(self):
            super().__init__()
            self.fc = self.register_module("fc", oc.DenseLayer(3, 2))

        def forward(self, x):
            self.fc(x)
            return oc.alloc_tensor(1, 2)

    model = Pooled()
    X = np.ones((100, 3), np.float32)
    with pytest.raises(ValueError, match=r"^Module.predict: forward returned 1 rows for 64 input rows, so the input "
                                         r"cannot be predicted in chunks; pass batch_size=len\(X\)"):
        model.predict(X)
    assert model.predict(X, batch_size=100).shape == (1, 2)


@pytest.mark.parametrize("batch_size", [0, -3])
def test_a_batch_size_below_one_is_refused(batch_size):
    with pytest.raises(ValueError, match=f"^Module.predict: batch_size must be at least 1 or None, got {batch_size}$"):
        mlp().predict(np.ones((4, 20), np.float32), batch_size=batch_size)


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("batch_size", [None, 2_999, 777])
def test_large_inputs_copied_in_blocks_of_rows_reach_the_model_whole(threads, batch_size):
    # Wide enough that the copy into the tape and the activation are shared out
    # among the engine threads; an odd row count and chunks that start at odd rows.
    X = np.random.default_rng(5).standard_normal((3_001, 97)).astype(np.float32)
    X[::7, ::5] = np.nan
    model = Seq(oc.ReLULayer())

    def predict():
        oc.set_num_threads(threads, this_thread=True)
        return model.predict(np.asfortranarray(X), batch_size=batch_size)

    out = on_thread(predict)
    expected = np.where(np.isnan(X) | (X > 0), X, np.float32(0))
    np.testing.assert_array_equal(out, expected)
