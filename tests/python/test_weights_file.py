import os
import re
import struct
from pathlib import Path

import numpy as np
import pytest

import ostrel_core as oc


def model_of(**layers):
    """A module with the given children (no forward: only its tensors matter here)."""
    model = oc.Module()
    for name, layer in layers.items():
        model.register_module(name, layer)
    return model


def entry(name, values):
    values = np.asarray(values, dtype="<f4")
    raw = name if isinstance(name, bytes) else name.encode()
    return struct.pack("<Q", len(raw)) + raw + struct.pack("<qq", *values.shape) + values.tobytes()


def weights_file(*entries, count=None):
    return struct.pack("<Q", len(entries) if count is None else count) + b"".join(entries)


def values_of(model):
    return {name: tensor.data.copy() for name, tensor in model.named_parameters().items()}


def test_dense_layer_file_is_byte_exact(tmp_path):
    layer = oc.DenseLayer(1, 2)
    weight, bias = layer.parameters()
    weight.data = [[1.5, -2.0]]
    bias.data = [[0.25, 3.0]]
    path = tmp_path / "d.osw"
    model_of(d=layer).save_weights(str(path))
    expected = (
        struct.pack("<Q", 2)
        + struct.pack("<Q", 6) + b"d.bias" + struct.pack("<qq", 1, 2) + struct.pack("<2f", 0.25, 3.0)
        + struct.pack("<Q", 8) + b"d.weight" + struct.pack("<qq", 1, 2) + struct.pack("<2f", 1.5, -2.0)
    )  # fmt: skip
    assert len(expected) == 86
    assert path.read_bytes() == expected


def test_model_without_tensors_writes_and_reads_an_empty_table(tmp_path):
    path = tmp_path / "empty.osw"
    oc.Module().save_weights(str(path))
    assert path.read_bytes() == bytes(8)
    model = model_of(d=oc.DenseLayer(2, 2))
    before = values_of(model)
    with pytest.warns(UserWarning, match=r"Missing from the file \(left unchanged\): d\.bias, d\.weight\. Check"):
        model.load_weights(str(path))
    for name, value in values_of(model).items():
        np.testing.assert_array_equal(value, before[name])


def test_round_trip_is_bit_exact_and_leaves_gradients_alone(tmp_path):
    def build():
        inner = model_of(fc=oc.DenseLayer(3, 4))
        return model_of(block=inner, head=oc.DenseLayer(4, 2))

    oc.set_seed(1)
    source = build()
    path = str(tmp_path / "model.osw")
    source.save_weights(path)
    oc.set_seed(2)
    target = build()
    views = {name: tensor.data for name, tensor in target.named_parameters().items()}
    target.load_weights(path)
    expected = values_of(source)
    assert list(expected) == ["block.fc.bias", "block.fc.weight", "head.bias", "head.weight"]
    for name, tensor in target.named_parameters().items():
        assert tensor.data.tobytes() == expected[name].tobytes()
        assert not tensor.grad.any()
        # Values are written into the existing storage: earlier views see them.
        np.testing.assert_array_equal(views[name], expected[name])


def test_unknown_entries_are_skipped_and_missing_ones_left_alone(tmp_path):
    path = tmp_path / "w.osw"
    path.write_bytes(
        weights_file(
            entry("head.weight", np.ones((7, 9))),
            entry("fc.weight", [[1, 2, 3]]),
            entry("zz", np.zeros((0, 3))),
        )
    )
    model = model_of(fc=oc.DenseLayer(1, 3))
    with pytest.warns(UserWarning, match=r"Missing from the file \(left unchanged\): fc\.bias\. "
                                         r"In the file but not in the model \(skipped\): head\.weight, zz\."):
        model.load_weights(str(path))
    np.testing.assert_array_equal(model.named_parameters()["fc.weight"].data, [[1, 2, 3]])
    np.testing.assert_array_equal(model.named_parameters()["fc.bias"].data, [[0, 0, 0]])


def test_shape_mismatch_changes_nothing(tmp_path):
    path = tmp_path / "w.osw"
    path.write_bytes(
        weights_file(
            entry("fc1.bias", np.full((1, 8), 4.0)),
            entry("fc1.weight", np.ones((4, 16))),
            entry("fc2.bias", np.full((1, 8), 5.0)),
        )
    )
    model = model_of(fc1=oc.DenseLayer(4, 8), fc2=oc.DenseLayer(8, 8))
    before = values_of(model)
    with pytest.raises(RuntimeError, match="^Tensor shape mismatch in saved weights for layer: fc1.weight$"):
        model.load_weights(str(path))
    after = values_of(model)
    for name in ("fc1.bias", "fc1.weight", "fc2.bias"):
        np.testing.assert_array_equal(after[name], before[name])


def test_duplicate_children_save_and_load_the_later_one(tmp_path):
    first, second = oc.DenseLayer(1, 2), oc.DenseLayer(1, 2)
    second.parameters()[0].data = [[8.0, 9.0]]
    path = str(tmp_path / "w.osw")
    model_of(d=first).save_weights(path)
    model = oc.Module()
    model.register_module("d", first)
    model.register_module("d", second)
    model.save_weights(path)
    assert os.path.getsize(path) == 86
    first.parameters()[0].data = [[0.0, 0.0]]
    second.parameters()[0].data = [[0.0, 0.0]]
    model.load_weights(path)
    np.testing.assert_array_equal(second.get_weights(), [[8.0, 9.0]])
    np.testing.assert_array_equal(first.get_weights(), [[0.0, 0.0]])


def test_names_are_bytes(tmp_path):
    path = tmp_path / "w.osw"
    source = model_of()
    source.register_module(b"\xff", oc.DenseLayer(1, 2))
    source.save_weights(str(path))
    assert entry(b"\xff.bias", np.zeros((1, 2))) in path.read_bytes()

    same = oc.Module()
    same.register_module(b"\xff", oc.DenseLayer(1, 2))
    same.load_weights(str(path))
    np.testing.assert_array_equal(same.parameters()[0].data, source.parameters()[0].data)

    # The mismatch message would have to show the name as str.
    other = oc.Module()
    other.register_module(b"\xff", oc.DenseLayer(2, 2))
    with pytest.raises(UnicodeDecodeError):
        other.load_weights(str(path))


def test_unopenable_files(tmp_path):
    missing = str(tmp_path / "missing.osw")
    with pytest.raises(RuntimeError, match=f"^Cannot open file for reading: {re.escape(str(missing))}$"):
        model_of(d=oc.DenseLayer(1, 1)).load_weights(missing)
    with pytest.raises(RuntimeError, match=f"^Cannot open file for reading: {re.escape(str(tmp_path))}$"):
        oc.Module().load_weights(str(tmp_path))
    nowhere = str(tmp_path / "no" / "such" / "dir.osw")
    with pytest.raises(RuntimeError, match=f"^Cannot open file for writing: {re.escape(str(nowhere))}$"):
        oc.Module().save_weights(nowhere)
    with pytest.raises(RuntimeError, match=f"^Cannot open file for writing: {re.escape(str(tmp_path))}$"):
        oc.Module().save_weights(str(tmp_path))
    assert not os.path.exists(nowhere)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    with pytest.raises(RuntimeError, match="^Failed to write weights file: /dev/full$"):
        model_of(d=oc.DenseLayer(3, 3)).save_weights("/dev/full")


GOOD = entry("fc.bias", [[1.0, 2.0]])


def header(name, rows, cols):
    """An entry's fields up to its values."""
    return struct.pack("<Q", len(name)) + name + struct.pack("<qq", rows, cols)


TWO_ENTRIES = weights_file(GOOD, entry("fc.weight", [[1.0, 2.0]]))


@pytest.mark.parametrize(
    "content, detail",
    [
        (b"", "the file ends inside the entry count"),
        (b"\x01\x00\x00", "the file ends inside the entry count"),
        (weights_file(GOOD, count=2), "entry count 2 exceeds the 39 bytes that follow"),
        (weights_file(count=2**64 - 1), "entry count 18446744073709551615 exceeds"),
        (weights_file(GOOD, struct.pack("<Q", 2**63) + b"x" * 16), "entry 1: name length 9223372036854775808 exceeds"),
        (weights_file(GOOD, header(b"fc.x", -1, 2)), "entry 1: negative shape -1 x 2"),
        (weights_file(GOOD, header(b"fc.x", 2**62, 4)), "entry 1: 4611686018427387904 x 4 values exceed"),
        (TWO_ENTRIES[:-1], "entry 1: 1 x 2 values exceed the 7 bytes"),
        (TWO_ENTRIES[:-10], "the file ends inside entry 1"),
    ],
    ids=["empty", "short-count", "count", "huge-count", "name-length", "negative", "overflow", "values", "header"],
)
def test_malformed_file_is_refused_before_anything_loads(tmp_path, content, detail):
    path = tmp_path / "bad.osw"
    path.write_bytes(content)
    model = model_of(fc=oc.DenseLayer(1, 2))
    before = values_of(model)
    with pytest.raises(RuntimeError, match=f"^Malformed weights file: {re.escape(str(path))} \\(") as caught:
        model.load_weights(str(path))
    assert detail in str(caught.value)
    for name, value in values_of(model).items():
        np.testing.assert_array_equal(value, before[name])


def test_trailing_bytes_after_the_last_entry_are_ignored(tmp_path):
    path = tmp_path / "w.osw"
    path.write_bytes(weights_file(GOOD) + b"\x00" * 3)
    model = model_of(fc=oc.DenseLayer(1, 2))
    with pytest.warns(UserWarning, match="fc.weight"):  # GOOD holds fc.bias only
        model.load_weights(str(path))
    np.testing.assert_array_equal(model.named_parameters()["fc.bias"].data, [[1.0, 2.0]])


class TestStrictLoad:
    """strict=True loads only a file that names exactly the model's tensors, each with its shape."""

    @staticmethod
    def model():
        return model_of(fc1=oc.DenseLayer(2, 3), fc2=oc.DenseLayer(3, 1))

    @staticmethod
    def file_of(tmp_path, *entries):
        path = tmp_path / "w.osw"
        path.write_bytes(weights_file(*entries))
        return str(path)

    def test_a_matching_file_loads_like_the_tolerant_load(self, tmp_path):
        source = self.model()
        for tensor in source.parameters():
            tensor.data = np.arange(tensor.data.size, dtype=np.float32).reshape(tensor.data.shape) + 1
        path = str(tmp_path / "w.osw")
        source.save_weights(path)
        target = self.model()
        target.load_weights(path, strict=True)
        for name, value in values_of(target).items():
            assert value.tobytes() == values_of(source)[name].tobytes()

    @pytest.mark.parametrize(
        "entries, missing, unexpected, mismatched",
        [
            # fc2.bias left out of the file.
            (["fc1.bias", "fc1.weight", "fc2.weight"], "fc2.bias", "none", "none"),
            # An entry of another model beside the full set.
            (["fc1.bias", "fc1.weight", "fc2.bias", "fc2.weight", "head.weight"], "none", "head.weight", "none"),
            # fc1.weight saved 3 x 2 instead of 2 x 3.
            (
                ["fc1.bias", "fc1.weight:3x2", "fc2.bias", "fc2.weight"],
                "none",
                "none",
                "fc1.weight (file 3 x 2, model 2 x 3)",
            ),
            # All three at once: every difference is listed, in one message.
            (
                ["fc1.weight:3x2", "fc2.bias", "zz.a", "zz.b"],
                "fc1.bias, fc2.weight",
                "zz.a, zz.b",
                "fc1.weight (file 3 x 2, model 2 x 3)",
            ),
        ],
        ids=["missing", "unexpected", "shape", "all-three"],
    )
    def test_a_differing_file_is_refused_with_every_difference_and_changes_nothing(
        self, tmp_path, entries, missing, unexpected, mismatched
    ):
        model = self.model()
        shapes = {name: tensor.data.shape for name, tensor in model.named_parameters().items()}
        written = []
        for described in entries:
            name, _, shape = described.partition(":")
            rows, cols = map(int, shape.split("x")) if shape else shapes.get(name, (1, 1))
            written.append(entry(name, np.full((rows, cols), 7.0)))
        path = self.file_of(tmp_path, *written)
        before = values_of(model)
        message = (
            f"Weights file does not match the model: {path} (missing from the file: {missing}; "
            f"unexpected in the file: {unexpected}; shape mismatches: {mismatched})"
        )
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            model.load_weights(path, strict=True)
        for name, value in values_of(model).items():
            np.testing.assert_array_equal(value, before[name])

    def test_the_default_load_stays_tolerant(self, tmp_path):
        # fc2 missing and an unknown entry: the tolerant load takes what it knows.
        path = self.file_of(tmp_path, entry("fc1.bias", [[1.0, 2.0, 3.0]]), entry("head.weight", [[9.0]]))
        model = self.model()
        with pytest.warns(UserWarning, match=r"\(left unchanged\): fc1\.weight, fc2\.bias, fc2\.weight\. .*head"):
            model.load_weights(path)
        np.testing.assert_array_equal(model.named_parameters()["fc1.bias"].data, [[1.0, 2.0, 3.0]])
        with pytest.warns(UserWarning):
            model.load_weights(path, strict=False)
        with pytest.raises(ValueError, match="^Weights file does not match the model: "):
            model.load_weights(path, strict=True)

    def test_a_checkpoint_loads_tolerantly(self, tmp_path):
        # The checkpoint of a smaller model (fc1 only) restores fc1 and leaves fc2 alone.
        base = str(tmp_path / "ck")
        small = model_of(fc1=oc.DenseLayer(2, 3))
        small.named_parameters()["fc1.bias"].data = [[1.0, 2.0, 3.0]]
        small.save_weights(base + ".weights.osw")
        model = self.model()
        fc2_before = model.named_parameters()["fc2.weight"].data.copy()
        graph = oc.JITGraph(model, oc.SGD(0.1), oc.MSELoss())
        with pytest.warns(UserWarning, match=r"\(left unchanged\): fc2\.bias, fc2\.weight\. Check"):
            graph.load_checkpoint(base)
        np.testing.assert_array_equal(model.named_parameters()["fc1.bias"].data, [[1.0, 2.0, 3.0]])
        np.testing.assert_array_equal(model.named_parameters()["fc2.weight"].data, fc2_before)

    def test_a_malformed_file_is_still_a_runtime_error(self, tmp_path):
        path = self.file_of(tmp_path, entry("fc1.bias", [[1.0, 2.0, 3.0]]))
        Path(path).write_bytes(Path(path).read_bytes()[:-1])
        with pytest.raises(RuntimeError, match="^Malformed weights file: "):
            self.model().load_weights(path, strict=True)
