"""Bad inputs to the layers and Module: each case runs in a child interpreter (see bad_inputs.py)."""

import re
import subprocess
import sys

import pytest

from bad_inputs import bad_input_test, OK, case, said, NOT_CONVERTIBLE, NO_TAPE, PURE_MODULE

CASES = []

# Layers: construction ------------------------------------------------------------
CASES += [
    case("Layer.no_constructor", "oc.Layer()", TypeError, "No constructor defined"),
    case("DenseLayer.none", "oc.DenseLayer(2, None)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.float", "oc.DenseLayer(2.0, 2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.str", "oc.DenseLayer('2', 2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.keywords", "assert oc.DenseLayer(input_dim=2, output_dim=3).get_weights().shape == (2, 3)"),
    case("DenseLayer.one_argument", "oc.DenseLayer(2)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.beyond_int", "oc.DenseLayer(2**31, 1)", TypeError, NOT_CONVERTIBLE),
    case("DenseLayer.huge", "oc.DenseLayer(HUGE, HUGE)", MemoryError),
    case("ReLULayer.argument", "oc.ReLULayer(1)", TypeError, NOT_CONVERTIBLE),
    case("LeakyReLULayer.none", "oc.LeakyReLULayer(None)", TypeError, NOT_CONVERTIBLE),
    case("LeakyReLULayer.str", "oc.LeakyReLULayer('0.1')", TypeError, NOT_CONVERTIBLE),
    case("LeakyReLULayer.unknown_keyword", "oc.LeakyReLULayer(slope=0.1)", TypeError, NOT_CONVERTIBLE),
    case("DropoutLayer.none", "oc.DropoutLayer(None)", TypeError, NOT_CONVERTIBLE),
    case("DropoutLayer.list", "oc.DropoutLayer([0.5])", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.none", "oc.BatchNorm1dLayer(None)", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.float", "oc.BatchNorm1dLayer(3.0)", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.beyond_int", "oc.BatchNorm1dLayer(2**31)", TypeError, NOT_CONVERTIBLE),
    case("BatchNorm1dLayer.eps_none", "oc.BatchNorm1dLayer(3, eps=None)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.none", "oc.Conv2dLayer(None, 1, 3, 3, 3)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.missing", "oc.Conv2dLayer(1, 1, 3, 3)", TypeError, r"Conv2dLayer\(\) missing required argument 'kernel_size'"),
    case("Conv2dLayer.float", "oc.Conv2dLayer(1, 1, 3.0, 3, 3)", TypeError, NOT_CONVERTIBLE),
    case("Conv2dLayer.beyond_int", "oc.Conv2dLayer(1, 1, 2**31, 3, 3)", TypeError, NOT_CONVERTIBLE),
]
CASES += [
    case(f"Conv2dLayer.{name}", f"oc.Conv2dLayer({args})", ValueError, match)
    for name, args, match in (
        ("zero_in_channels", "0, 1, 3, 3, 3", "in_channels must be at least 1"),
        ("negative_out_channels", "1, -1, 3, 3, 3", "out_channels must be at least 1"),
        ("zero_height", "1, 1, 0, 3, 1", "in_h must be at least 1"),
        ("negative_width", "1, 1, 3, -3, 1", "in_w must be at least 1"),
        ("zero_kernel", "1, 1, 3, 3, 0", "kernel_size must be at least 1"),
        ("zero_stride", "1, 1, 3, 3, 3, 0", "stride must be at least 1"),
        ("negative_stride", "1, 1, 3, 3, 3, -1", "stride must be at least 1"),
        ("negative_pad", "1, 1, 3, 3, 3, 1, -1", "pad must be at least 0"),
        ("kernel_larger_than_image", "1, 1, 3, 3, 5", "does not fit"),
        ("huge_pad", "1, 1, 3, 3, 3, 1, HUGE", "exceeds"),
        ("huge_image", "HUGE, 1, HUGE, HUGE, 1", "exceeds"),
        ("huge_filter", "HUGE, 1, 3, 3, 3", "exceeds"),
        ("huge_output", "HUGE, HUGE, 3, 3, 3", "exceeds"),
    )
]
CASES += [
    case(
        f"{cls}.edge_{name}",
        f"""
        layer = oc.{cls}({args})
        model = Seq(oc.DenseLayer(3, 3), layer)
        out = model.predict(values(4, 3))
        g = traced(Seq(oc.DenseLayer(3, 3), oc.{cls}({args}), oc.DenseLayer(3, 2)))
        g.fast_loop(loader())
        g.evaluate(loader())
        """,
    )
    for cls, name, args in (
        ("LeakyReLULayer", "negative_alpha", "-3.0"),
        ("DropoutLayer", "p_zero", "0.0"),
        ("DropoutLayer", "p_one", "1.0"),
        ("BatchNorm1dLayer", "zero_eps_and_momentum", "3, eps=0.0, momentum=0.0"),
        ("BatchNorm1dLayer", "momentum_one", "3, momentum=1.0"),
    )
]
# Values that can only be mistakes: refused, naming the argument and its range.
CASES += [
    case(f"{cls}.refuses_{name}", f"oc.{cls}({args})", ValueError, "^" + re.escape(message) + "$")
    for cls, name, args, message in (
        ("DenseLayer", "zero_input", "0, 5", "DenseLayer: input_dim must be at least 1, got 0"),
        ("DenseLayer", "zero_output", "5, 0", "DenseLayer: output_dim must be at least 1, got 0"),
        ("DenseLayer", "negative_input", "-1, 2", "DenseLayer: input_dim must be at least 1, got -1"),
        ("DenseLayer", "negative_output", "2, -3", "DenseLayer: output_dim must be at least 1, got -3"),
        ("LeakyReLULayer", "nan_alpha", "float('nan')", "LeakyReLULayer: alpha must be a finite number, got nan"),
        ("LeakyReLULayer", "infinite_alpha", "-float('inf')", "LeakyReLULayer: alpha must be a finite number, got -inf"),
        ("DropoutLayer", "p_above_one", "1.5", "DropoutLayer: p must be in [0, 1], got 1.5"),
        ("DropoutLayer", "p_negative", "-0.25", "DropoutLayer: p must be in [0, 1], got -0.25"),
        ("DropoutLayer", "p_nan", "float('nan')", "DropoutLayer: p must be in [0, 1], got nan"),
        ("BatchNorm1dLayer", "zero_features", "0", "BatchNorm1dLayer: num_features must be at least 1, got 0"),
        ("BatchNorm1dLayer", "negative_features", "-1", "BatchNorm1dLayer: num_features must be at least 1, got -1"),
        ("BatchNorm1dLayer", "negative_eps", "3, eps=-1.0", "BatchNorm1dLayer: eps must be a finite number >= 0, got -1"),
        ("BatchNorm1dLayer", "nan_eps", "3, eps=float('nan')", "BatchNorm1dLayer: eps must be a finite number >= 0, got nan"),
        ("BatchNorm1dLayer", "momentum_above_one", "3, momentum=float('inf')", "BatchNorm1dLayer: momentum must be in [0, 1], got inf"),
        ("BatchNorm1dLayer", "negative_momentum", "3, momentum=-2.0", "BatchNorm1dLayer: momentum must be in [0, 1], got -2"),
        ("EmbeddingLayer", "zero_ids", "0, 4", "EmbeddingLayer: num_embeddings must be at least 1, got 0"),
        ("EmbeddingLayer", "zero_width", "5, 0", "EmbeddingLayer: embedding_dim must be at least 1, got 0"),
        ("EmbeddingLayer", "negative_positions", "5, 4, max_positions=-1", "EmbeddingLayer: max_positions must be at least 0, got -1"),
        ("LayerNormLayer", "zero_size", "0", "LayerNormLayer: normalized_size must be at least 1, got 0"),
        ("LayerNormLayer", "negative_eps", "3, eps=-1.0", "LayerNormLayer: eps must be a finite number >= 0, got -1"),
        ("MultiHeadAttentionLayer", "zero_width", "0, 1", "MultiHeadAttentionLayer: embed_dim must be at least 1, got 0"),
        ("MultiHeadAttentionLayer", "zero_heads", "4, 0", "MultiHeadAttentionLayer: num_heads must be at least 1, got 0"),
        ("MultiHeadAttentionLayer", "heads_not_dividing", "6, 4", "MultiHeadAttentionLayer: num_heads must divide embed_dim, got embed_dim 6 and num_heads 4"),
    )
]
CASES += [
    case("EmbeddingLayer.huge", "oc.EmbeddingLayer(HUGE, HUGE)", MemoryError),
    case("MultiHeadAttentionLayer.huge", "oc.MultiHeadAttentionLayer(HUGE - 1, 1)", MemoryError),
    case("LayerNormLayer.float", "oc.LayerNormLayer(3.0)", TypeError, NOT_CONVERTIBLE),
    case("EmbeddingLayer.positions_positional", "oc.EmbeddingLayer(5, 4, 3)", TypeError, NOT_CONVERTIBLE),
]

# Layers: calls ---------------------------------------------------------------------
LAYERS = {
    "DenseLayer": "oc.DenseLayer(3, 2)",
    "ReLULayer": "oc.ReLULayer()",
    "LeakyReLULayer": "oc.LeakyReLULayer()",
    "DropoutLayer": "oc.DropoutLayer()",
    "BatchNorm1dLayer": "oc.BatchNorm1dLayer(3)",
    "Conv2dLayer": "oc.Conv2dLayer(1, 1, 1, 3, 1)",
    "EmbeddingLayer": "oc.EmbeddingLayer(5, 3)",
    "LayerNormLayer": "oc.LayerNormLayer(3)",
    "MultiHeadAttentionLayer": "oc.MultiHeadAttentionLayer(3, 1)",
    "Module": "oc.Module()",
}
for cls, make in LAYERS.items():
    CASES += [
        case(f"{cls}.forward_outside_a_tape", f"{make}.forward(tensor(2, 3))", RuntimeError, NO_TAPE),
        case(f"{cls}.call_outside_a_tape", f"{make}(tensor(2, 3))", RuntimeError, NO_TAPE),
        case(f"{cls}.forward_none_outside_a_tape", f"{make}(None)", RuntimeError, NO_TAPE),
        case(
            f"{cls}.forward_none_inside_a_model",
            f"Calls(lambda self, x: self.layer(None), layer={make}).predict(values(2, 3))",
            TypeError,
            "got None",
        ),
        case(
            f"{cls}.forward_str_inside_a_model",
            f"Calls(lambda self, x: self.layer('x'), layer={make}).predict(values(2, 3))",
            TypeError,
            rf"^{cls}\.forward: expected a Tensor, got str$",
        ),
        case(
            f"{cls}.forward_foreign_tensor_inside_a_model",
            f"Calls(lambda self, x: self.layer(tensor(2, 3)), layer={make}).predict(values(2, 3))",
            ValueError,
            "does not belong to the active tape",
        ),
        case(
            f"{cls}.forward_parameter_inside_a_model",
            f"""
            other = oc.DenseLayer(2, 3)
            Calls(lambda self, x: self.layer(other.parameters()[0]), layer={make}).predict(values(2, 3))
            """,
            ValueError,
            "does not belong to the active tape",
        ),
        case(f"{cls}.train_refuses_str", f"{make}.train('no')", TypeError, NOT_CONVERTIBLE),
        case(f"{cls}.eval_takes_no_arguments", f"{make}.eval(True)", TypeError, NOT_CONVERTIBLE),
        case(f"{cls}.train_none_and_parameters", f"layer = {make}; layer.train(None); layer.parameters(); layer.eval()"),
        case(f"{cls}.no_new_attributes", f"{make}.anything = 1", AttributeError),
    ]
CASES += [
    case(
        f"{cls}.input_of_wrong_width",
        f"Seq({make}).predict(values(2, 5))",
        ValueError,
        f"{cls}.forward: input has 5 columns, expected 3",
    )
    for cls, make in LAYERS.items()
    if cls in ("DenseLayer", "BatchNorm1dLayer", "Conv2dLayer")
]
CASES += [
    case(
        f"{cls}.input_reshaped_to_huge_rows",
        f"""
        def forward(self, x):
            x.data = np.zeros((2**31, 0), np.float32)
            return self.layer(x)
        Calls(forward, layer={make}).predict(values(2, 3))
        """,
        MemoryError,
    )
    for cls, make in (
        ("DenseLayer", "no_input_columns(oc.DenseLayer(1, 2))"),
        ("ReLULayer", "oc.ReLULayer()"),
        ("LeakyReLULayer", "oc.LeakyReLULayer()"),
        ("DropoutLayer", "oc.DropoutLayer()"),
        ("BatchNorm1dLayer", "no_input_columns(oc.BatchNorm1dLayer(1))"),
    )
]
CASES += [
    case(
        f"{cls}.input_reshaped_to_empty",
        f"""
        def forward(self, x):
            x.data = np.zeros((0, 3), np.float32)
            return self.layer(x)
        g = traced(Calls(forward, layer={make}, head=oc.DenseLayer({width}, 2)))
        """,
        (ValueError, OK),
    )
    for cls, make, width in (
        ("DenseLayer", "oc.DenseLayer(3, 2)", 2),
        ("BatchNorm1dLayer", "oc.BatchNorm1dLayer(3)", 3),
        ("DropoutLayer", "oc.DropoutLayer()", 3),
    )
]
CASES += [
    case(
        "DenseLayer.bias_reshaped_from_python",
        """
        layer = oc.DenseLayer(3, 2)
        layer.parameters()[1].data = np.zeros((3, 3))
        assert layer.get_bias().shape == (3, 3)
        Seq(layer).predict(values(2, 3))
        """,
        ValueError,
        r"DenseLayer\.forward: bias is 3 x 3, expected 1 x 2",
    ),
    case(
        "DenseLayer.weight_reshaped_from_python",
        """
        layer = oc.DenseLayer(3, 2)
        layer.parameters()[0].data = np.zeros((5, 7))
        Seq(layer).predict(values(2, 3))
        """,
        ValueError,
        "input has 3 columns, expected 5",
    ),
    case(
        "BatchNorm1dLayer.statistics_reshaped_from_python",
        """
        model = Seq(oc.BatchNorm1dLayer(3))
        model.named_parameters()["l0.running_var"].data = np.zeros((2, 2))
        model.predict(values(2, 3))
        """,
        ValueError,
    ),
    case(
        "BatchNorm1dLayer.one_and_zero_row_batches",
        """
        layer = oc.BatchNorm1dLayer(3)
        g = traced(Seq(layer, oc.DenseLayer(3, 2)), data=loader(rows=1, batch=1))
        g.fast_loop(loader(rows=3, batch=1))
        Seq(layer).predict(np.zeros((0, 3)))
        """,
    ),
    case(
        "Conv2dLayer.weight_reshaped_from_python",
        """
        layer = oc.Conv2dLayer(1, 2, 1, 3, 1)
        layer.parameters()[0].data = np.zeros((1, 1))
        Seq(layer).predict(values(2, 3))
        """,
        ValueError,
        "weight is 1 x 1, expected 2 x 1",
    ),
]

# Module ---------------------------------------------------------------------------
CASES += [
    case("Module.init_takes_no_arguments", "oc.Module(1)", TypeError, NOT_CONVERTIBLE),
    case(
        "Module.subclass_without_base_init",
        """
        class Bad(oc.Module):
            def __init__(self):
                pass
        Bad()
        """,
        TypeError,
        r"__init__\(\) must be called when overriding __init__",
    ),
    case("Module.predict_without_forward", "oc.Module().predict(values(2, 2))", RuntimeError, PURE_MODULE),
    case("Module.predict_missing_argument", "mlp().predict()", TypeError,
         said("model.predict: X is missing; it must be a 2-D array with one sample per row")),
    case("Module.predict_empty_batch", "assert mlp().predict(np.zeros((0, 3))).shape == (0, 2)"),
    case("Module.predict_zero_columns", "mlp().predict(np.zeros((4, 0)))", ValueError, "input has 0 columns, expected 3"),
    case("Module.predict_one_d_is_a_column", "mlp().predict(np.zeros(3))", ValueError, "input has 1 columns"),
    case(
        "Module.predict_huge_empty_batch",
        # As one batch: the tape's row count is what overflows.
        "Seq(no_input_columns(oc.DenseLayer(1, 2))).predict(np.zeros((2**31, 0), np.float32), batch_size=2**31)",
        MemoryError,
    ),
    case(
        "Module.predict_nan_and_inf",
        """
        out = mlp().predict(np.array([[np.nan, np.inf, -np.inf]] * 2, np.float32))
        assert out.shape == (2, 2)
        """,
    ),
    case(
        "Module.forward_raises",
        "Calls(lambda self, x: {}['missing']).predict(values(2, 2))",
        KeyError,
        "missing",
    ),
    case(
        "Module.forward_returns_none",
        "Calls(lambda self, x: None).predict(values(2, 2))",
        TypeError,
        "got None",
    ),
    case(
        "Module.forward_returns_int",
        "Calls(lambda self, x: 5).predict(values(2, 2))",
        TypeError,
        "forward must return a Tensor, got int",
    ),
    case(
        "Module.forward_returns_array",
        "Calls(lambda self, x: x.data).predict(values(2, 2))",
        TypeError,
        "forward must return a Tensor, got ndarray",
    ),
    case(
        "Module.forward_returns_foreign_tensor",
        "Calls(lambda self, x: tensor()).predict(values(2, 2))",
        ValueError,
        "does not belong to the active tape",
    ),
    case(
        "Module.forward_returns_parameter",
        "Calls(lambda self, x: self.fc.parameters()[0], fc=oc.DenseLayer(2, 2)).predict(values(2, 2))",
        ValueError,
        "does not belong to the active tape",
    ),
    case(
        "Module.forward_returns_its_input",
        "assert same(Calls(lambda self, x: x).predict(values(2, 2)), values(2, 2))",
    ),
    case(
        "Module.forward_is_not_callable",
        """
        class NotCallable(oc.Module):
            forward = 5
        NotCallable().predict(values(2, 2))
        """,
        TypeError,
        "is not an instance of 'function'",
    ),
    case(
        "Module.forward_takes_wrong_arguments",
        """
        class Arity(oc.Module):
            def forward(self):
                pass
        Arity().predict(values(2, 2))
        """,
        TypeError,
        "positional argument",
    ),
    case(
        "Module.forward_predicts_itself_without_end",
        """
        class Recurses(oc.Module):
            def forward(self, x):
                return self.predict(values(1, 1))
        Recurses().predict(values(1, 1))
        """,
        RuntimeError,
        "^Module.forward: forward called its own model",
    ),
    case(
        "Module.forward_keeps_its_tensors",
        """
        kept = []
        def forward(self, x):
            kept.append(x); out = self.fc(x); kept.append(out); return out
        Calls(forward, fc=oc.DenseLayer(2, 3)).predict(values(4, 2))
        gc.collect()
        assert kept[1].data.shape == (4, 3)
        kept[0].data = np.zeros((9, 9)); kept[1].grad = np.zeros((1, 1))
        """,
    ),
    case(
        "Module.python_model_held_only_by_a_graph",
        """
        g = oc.JITGraph(Calls(lambda self, x: self.d(x), d=oc.DenseLayer(3, 2)), oc.SGD(), oc.MSELoss()); gc.collect()
        g.trace_batch(loader())
        g.fast_fit(loader(), epochs=2, verbose=False)
        """,
    ),
    case("Module.register_name_none", "oc.Module().register_module(None, oc.ReLULayer())", TypeError, NOT_CONVERTIBLE),
    case("Module.register_layer_none", "oc.Module().register_module('a', None)", TypeError, "got NoneType"),
    case("Module.register_layer_str", "oc.Module().register_module('a', 'relu')", TypeError, "got str"),
    case("Module.register_op", "oc.Module().register_module('a', oc.Op())", TypeError, "got Op"),
    case("Module.register_layer_class", "oc.Module().register_module('a', oc.ReLULayer)", TypeError),
    case(
        "Module.register_itself",
        "m = oc.Module(); m.register_module('self', m)",
        ValueError,
        "cannot be registered inside itself",
    ),
    case(
        "Module.register_a_cycle",
        "a, b = oc.Module(), oc.Module(); a.register_module('b', b); b.register_module('a', a)",
        ValueError,
        "cannot be registered inside itself",
    ),
    case(
        "Module.register_bytes_and_odd_names",
        """
        m = oc.Module()
        for name in (b"raw", "", ".", "a.b", "\\x00"):
            m.register_module(name, oc.DenseLayer(1, 1))
        assert len(m.parameters()) == 10 and len(m.named_parameters()) == 10
        """,
    ),
    case(
        "Module.non_utf8_name",
        "m = oc.Module(); m.register_module(b'\\xff', oc.DenseLayer(1, 1)); m.named_parameters()",
        UnicodeDecodeError,
    ),
]
for method in ("save_weights", "load_weights"):
    CASES += [
        case(f"Module.{method}_none", f"mlp().{method}(None)", TypeError, NOT_CONVERTIBLE),
        case(f"Module.{method}_int", f"mlp().{method}(3)", TypeError, NOT_CONVERTIBLE),
        case(f"Module.{method}_missing_argument", f"mlp().{method}()", TypeError, NOT_CONVERTIBLE),
    ]
CASES += [
    case(f"Module.save_weights_{name}", f"mlp().save_weights({path})", RuntimeError, match)
    for name, path, match in (
        ("empty_path", "''", "^Cannot open file for writing: $"),
        ("directory", "TMP", "Cannot open file for writing"),
        ("missing_directory", "os.path.join(TMP, 'missing', 'w')", "Cannot open file for writing"),
        ("nul_in_path", "os.path.join(TMP, 'a\\x00b')", "Cannot open file for writing"),
        ("full_device", "'/dev/full'", "^Failed to write weights file: /dev/full$"),
    )
]
CASES += [
    case(f"Module.load_weights_{name}", f"mlp().load_weights({path})", RuntimeError, match)
    for name, path, match in (
        ("empty_path", "''", "^Cannot open file for reading: $"),
        ("missing_file", "os.path.join(TMP, 'missing')", "Cannot open file for reading"),
        ("directory", "TMP", "Cannot open file for reading"),
        ("nul_in_path", "os.path.join(TMP, 'a\\x00b')", "Cannot open file for reading"),
        ("null_device", "'/dev/null'", "Malformed weights file"),
        ("zero_device", "'/dev/zero'", "weights file"),
        ("empty_file", "write('empty', b'')", "Malformed weights file"),
        ("short_count", "write('short', b'\\x01\\x00')", "Malformed weights file"),
        ("count_beyond_file", "write('count', weights_file(count=2**64 - 1))", "Malformed weights file"),
        ("name_length_beyond_file", "write('name', struct.pack('<QQ', 1, 2**63) + bytes(40))",
         "name length 9223372036854775808 exceeds the 40 bytes"),
        ("values_truncated", "write('trunc', weights_file(entry(b'l0.bias', 1, 4, floats=2)))", "Malformed"),
        ("value_bytes_wrap", "write('wrap', weights_file(entry(b'l0.bias', 2**62, 4, floats=4)))", "Malformed"),
        ("negative_shape", "write('neg', weights_file(entry(b'l0.bias', -1, -4, floats=4)))", "Malformed"),
        ("shape_mismatch", "write('shape', weights_file(entry(b'l0.weight', 4, 3)))",
         "^Tensor shape mismatch in saved weights for layer: l0.weight$"),
    )
]
CASES += [
    case(
        "Module.refused_weights_file_changes_nothing",
        """
        model = mlp()
        before = {k: v.data.copy() for k, v in model.named_parameters().items()}
        path = write('bad', weights_file(entry(b'l0.bias', 1, 4, floats=4), entry(b'l2.bias', 1, 2, floats=1)))
        try:
            model.load_weights(path)
        except RuntimeError as e:
            assert "Malformed" in str(e)
        else:
            raise AssertionError("accepted")
        assert all(same(before[k], v.data) for k, v in model.named_parameters().items())
        """,
    ),
    case(
        "Module.weights_written_read_and_written_again_are_identical",
        """
        a, b = mlp(), mlp()
        a.save_weights(os.path.join(TMP, 'a')); b.load_weights(os.path.join(TMP, 'a'))
        b.save_weights(os.path.join(TMP, 'b'))
        assert open(os.path.join(TMP, 'a'), 'rb').read() == open(os.path.join(TMP, 'b'), 'rb').read()
        """,
    ),
    case(
        "Module.files_cut_short_as_a_failed_save_leaves_them",
        """
        path = os.path.join(TMP, 'w')
        model = mlp(); model.save_weights(path)
        whole = open(path, 'rb').read()
        before = {k: v.data.copy() for k, v in model.named_parameters().items()}
        for cut in range(len(whole)):
            try:
                model.load_weights(write('cut', whole[:cut]))
            except RuntimeError as e:
                assert 'Malformed weights file' in str(e), e
            else:
                raise AssertionError(f'{cut} bytes accepted')
        assert all(same(before[k], v.data) for k, v in model.named_parameters().items())
        """,
    ),
]


test_bad_input = bad_input_test(CASES)


# A size too large to allocate must fail before anything smaller is zeroed: a
# dense layer's bias and its gradient of 2^31 - 1 values are 16 GiB, which the
# kernel may grant and then kill the process for touching.
@pytest.mark.parametrize(
    "code", ["oc.DenseLayer(HUGE, HUGE)", "oc.EmbeddingLayer(HUGE, HUGE)", "oc.MultiHeadAttentionLayer(HUGE - 1, 1)"]
)
def test_a_layer_too_large_to_allocate_touches_no_memory_first(code):
    # The growth of the child's peak, not the peak itself: a sanitizer's runtime
    # alone holds about a GiB.
    child = f"""
import resource
import ostrel_core as oc
HUGE = 2**31 - 1
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    {code}
except MemoryError:
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    growth_kib = int(subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True).stdout)
    assert growth_kib < 1 << 20, f"{code} touched {growth_kib >> 10} MiB before raising"
