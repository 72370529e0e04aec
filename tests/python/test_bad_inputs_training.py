"""Bad inputs to DataLoader, the losses, the optimisers and JITGraph: each case runs in a child interpreter (see bad_inputs.py)."""

import re

from bad_inputs import (
    bad_input_test, OK, case, said, refused_matrix, NOT_CONVERTIBLE, PURE_MODULE, ACCEPTED_ARRAYS, REFUSED_MATRICES,
)

CASES = []

# DataLoader ------------------------------------------------------------------------
CASES += [
    case("DataLoader.x_none", "oc.DataLoader(None, values(4, 1), 2)", TypeError,
         said("DataLoader: X must be a 2-D array with one sample per row, got None")),
    case("DataLoader.y_none", "oc.DataLoader(values(4, 1), None, 2)", TypeError,
         said("DataLoader: y must be a 2-D array with one target row per sample, got None")),
    case("DataLoader.batch_none", "oc.DataLoader(values(4, 1), values(4, 1), None)", TypeError,
         said("DataLoader: batch_size must be a positive integer (rows per batch), got None")),
    case("DataLoader.batch_zero", "loader(batch=0)", ValueError, "batch_size must be at least 1"),
    case("DataLoader.batch_negative", "loader(batch=-1)", TypeError, said("DataLoader: batch_size must be a positive integer (rows per batch), got -1")),
    case("DataLoader.batch_float", "loader(batch=2.0)", TypeError, said("DataLoader: batch_size must be a positive integer (rows per batch), got 2.0")),
    case("DataLoader.batch_beyond_64_bits", "loader(batch=2**64)", TypeError, said("DataLoader: batch_size must be a positive integer (rows per batch), got 18446744073709551616")),
    case("DataLoader.shuffle_str", "loader(shuffle='yes')", TypeError,
         said("DataLoader: shuffle must be True or False, got 'yes'")),
    case("DataLoader.unknown_keyword", "loader(batchsize=2)", TypeError,
         said("unknown keyword batchsize; did you mean batch_size?")),
    case("DataLoader.missing_arguments", "oc.DataLoader(values(4, 1), values(4, 1))", TypeError,
         said("DataLoader: batch_size is missing; it must be a positive integer (rows per batch)")),
    case(
        "DataLoader.row_mismatch",
        "oc.DataLoader(values(4, 1), values(5, 1), 2)",
        RuntimeError,
        r"^Features and Targets must have same row count\.$",
    ),
    case(
        "DataLoader.more_rows_than_indices",
        "oc.DataLoader(np.zeros((2**31, 0), np.float32), np.zeros((2**31, 0), np.float32), 1)",
        ValueError,
        "rows",
    ),
    case(
        "DataLoader.edge_shapes",
        """
        for X, y in ((np.zeros((0, 3)), np.zeros((0, 2))), (np.zeros((4, 0)), np.zeros((4, 0))),
                     (np.arange(4), np.arange(4)), (values(1, 3), values(1, 2))):
            for shuffle in (True, False, None):
                for drop_last in (True, False):
                    d = oc.DataLoader(X, y, 2**64 - 1, shuffle, drop_last); d.reset(); d.reset()
        """,
    ),
    case("DataLoader.reset_takes_no_arguments", "loader().reset(True)", TypeError, NOT_CONVERTIBLE),
    case("DataLoader.no_new_attributes", "loader().anything = 1", AttributeError),
]
CASES += [
    case(f"DataLoader.x_{name}", f"oc.DataLoader({arg}, values(2, 1), 1)", TypeError,
         refused_matrix(name, "^DataLoader: X must be a 2-D array with one sample per row, got "))
    for name, arg in REFUSED_MATRICES.items()
    if name != "none"
]
CASES += [
    case(
        f"DataLoader.accepts_{name}",
        f"""
        d = oc.DataLoader({arg}, {arg}, 3)
        g = traced(Seq(oc.DenseLayer(3, 3)), data=d)
        g.fast_loop(d); d.reset(); g.evaluate(d)
        """,
    )
    for name, arg in ACCEPTED_ARRAYS.items()
]

# Losses and regularizer ----------------------------------------------------------
LOSSES = ("MSELoss", "SoftmaxCrossEntropyLoss")
CASES += [
    case("Loss.no_constructor", "oc.Loss()", TypeError, "No constructor defined"),
    case("Regularizer.no_constructor", "oc.Regularizer()", TypeError, "No constructor defined"),
    case("L2Regularizer.none", "oc.L2Regularizer(None)", TypeError, NOT_CONVERTIBLE),
    case("L2Regularizer.str", "oc.L2Regularizer('0.1')", TypeError, NOT_CONVERTIBLE),
    case("L2Regularizer.zero_and_large_values", "[oc.L2Regularizer(v) for v in (0.0, 1e30)]"),
]
for loss in LOSSES:
    CASES += [
        case(f"{loss}.takes_no_arguments", f"oc.{loss}(1)", TypeError, NOT_CONVERTIBLE),
        case(f"{loss}.predictions_none", f"oc.{loss}().forward(None, tensor())", TypeError, "predictions is None"),
        case(f"{loss}.targets_none", f"oc.{loss}().forward(tensor(), None)", TypeError, "targets is None"),
        case(f"{loss}.array_instead_of_tensor", f"oc.{loss}().forward(values(2, 3), tensor())", TypeError),
        case(f"{loss}.missing_argument", f"oc.{loss}().forward(tensor())", TypeError, NOT_CONVERTIBLE),
        case(
            f"{loss}.shape_mismatch",
            f"oc.{loss}().forward(tensor(2, 3), tensor(3, 2))",
            ValueError,
            r"Loss\.forward: targets is 3 x 2, expected 2 x 3",
        ),
        case(
            f"{loss}.empty_and_non_finite",
            f"""
            loss = oc.{loss}()
            assert loss.forward(tensor(0, 3), tensor(0, 3)) == 0.0
            assert isinstance(loss.forward(tensor(3, 0), tensor(3, 0)), float)
            p, t = tensor(), tensor()
            p.data = np.array([[np.nan, np.inf, -np.inf]] * 2)
            assert np.isnan(loss.forward(p, t))
            """,
        ),
        case(
            f"{loss}.tensor_reshaped_after_binding",
            f"""
            loss = oc.{loss}()
            p, t = tensor(), tensor()
            loss.forward(p, t)
            t.data = np.zeros((7, 7))
            g = traced(loss=loss)
            """,
        ),
    ]

# Optimizers and scheduler --------------------------------------------------------
CASES += [
    case("SGD.none", "oc.SGD(None)", TypeError, said("SGD: learning_rate must be a non-negative float, got None")),
    case("SGD.str", "oc.SGD('0.1')", TypeError, said("SGD: learning_rate must be a non-negative float, got '0.1'")),
    case("Adam.none", "oc.Adam(None)", TypeError, said("Adam: learning_rate must be a non-negative float, got None")),
    case("Adam.complex", "oc.Adam(1j)", TypeError, said("Adam: learning_rate must be a non-negative float, got 1j")),
    case(
        "SGD.extreme_rates_train_without_crashing",
        """
        for rate in (1e30, 0.0):
            for opt in (oc.SGD(rate), oc.Adam(rate)):
                traced(optimizer=opt).fast_loop(loader())
        """,
    ),
    case("StepLR.optimizer_none", "oc.StepLR(None, 1)", TypeError, "optimizer is None"),
    case("StepLR.optimizer_str", "oc.StepLR('sgd', 1)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.optimizer_loss", "oc.StepLR(oc.MSELoss(), 1)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.step_size_none", "oc.StepLR(oc.SGD(), None)", TypeError, NOT_CONVERTIBLE),
    case("StepLR.gamma_str", "oc.StepLR(oc.SGD(), 1, '0.5')", TypeError, NOT_CONVERTIBLE),
    case("StepLR.missing_step_size", "oc.StepLR(oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case("StepLR.step_takes_no_arguments", "oc.StepLR(oc.SGD(), 1).step(1)", TypeError, NOT_CONVERTIBLE),
    case(
        "StepLR.any_step_size_steps",
        """
        for size in (0, -1, -2**31, 2**31 - 1):
            for gamma in (0.0, 1.0, 3e38):
                s = oc.StepLR(oc.Adam(), size, gamma)
                for _ in range(3):
                    s.step()
        """,
    ),
]

# Values that can only be mistakes: refused, naming the argument and its range.
CASES += [
    case(f"{cls}.refuses_{name}", f"oc.{cls}({args})", ValueError, "^" + re.escape(message) + "$")
    for cls, name, args, message in (
        ("SGD", "negative_rate", "-1.0", "SGD: learning_rate must be a finite number >= 0, got -1"),
        ("SGD", "infinite_rate", "float('inf')", "SGD: learning_rate must be a finite number >= 0, got inf"),
        ("Adam", "negative_rate", "-1.0", "Adam: learning_rate must be a finite number >= 0, got -1"),
        ("Adam", "nan_rate", "float('nan')", "Adam: learning_rate must be a finite number >= 0, got nan"),
        ("Adam", "rate_beyond_float", "learning_rate=1e300", "Adam: learning_rate must be a finite number >= 0, got inf"),
        ("L2Regularizer", "negative", "-1.0", "L2Regularizer: l2 must be a finite number >= 0, got -1"),
        ("L2Regularizer", "nan", "float('nan')", "L2Regularizer: l2 must be a finite number >= 0, got nan"),
        ("StepLR", "negative_gamma", "oc.SGD(), 1, -1.0", "StepLR: gamma must be a finite number >= 0, got -1"),
        ("StepLR", "nan_gamma", "oc.SGD(), 0, float('nan')", "StepLR: gamma must be a finite number >= 0, got nan"),
    )
]

# JITGraph ------------------------------------------------------------------------
CASES += [
    case("JITGraph.model_str", "oc.JITGraph('mlp', oc.SGD(), oc.MSELoss())", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.optimizer_swapped", "oc.JITGraph(mlp(), oc.MSELoss(), oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.regularizer_str", "oc.JITGraph(mlp(), oc.SGD(), oc.MSELoss(), 'l2')", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.missing_arguments", "oc.JITGraph(mlp(), oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case(
        "JITGraph.any_layer_as_model",
        """
        traced(oc.DenseLayer(3, 2)).fast_loop(loader())
        traced(oc.ReLULayer(), data=loader(features=2)).fast_loop(loader(features=2))
        g = traced(oc.DenseLayer(3, 2)); g.save_checkpoint(os.path.join(TMP, 'c')); g.load_checkpoint(os.path.join(TMP, 'c'))
        """,
    ),
    case("JITGraph.bare_module_as_model", "traced(oc.Module())", RuntimeError, PURE_MODULE),
    case("JITGraph.trace_str", "graph().trace_batch('data')", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.trace_empty_loader", "assert graph().trace_batch(loader(rows=0)) == 0.0"),
    case(
        "JITGraph.trace_exhausted_then_replay",
        "g = graph(); g.trace_batch(loader(rows=0)); g.fast_loop(loader())",
        RuntimeError,
        "has not been traced",
    ),
]
for method, args in (("fast_loop", "loader()"), ("evaluate", "loader()"), ("fast_fit", "loader(), epochs=1")):
    CASES += [
        case(f"JITGraph.{method}_before_trace", f"graph().{method}({args})", RuntimeError, "call trace_batch first"),
        case(f"JITGraph.{method}_str", f"traced().{method}('data')", TypeError, NOT_CONVERTIBLE),
        case(
            f"JITGraph.{method}_loader_of_other_width",
            f"traced().{method}(loader(features=4){', epochs=1' if method == 'fast_fit' else ''})",
            ValueError,
            "loader has 4 feature and 2 target columns, the graph was traced with 3 and 2",
        ),
        case(
            f"JITGraph.{method}_after_failed_trace",
            f"""
            g = graph()
            try:
                g.trace_batch(loader(targets=3))
            except ValueError:
                pass
            g.{method}({args})
            """,
            RuntimeError,
            "call trace_batch first",
        ),
        case(
            f"JITGraph.{method}_after_parameter_reshape",
            f"""
            model = mlp(); g = traced(model)
            model.parameters()[2].data = np.zeros((1, 1))
            g.{method}({args})
            """,
            ValueError,
        ),
    ]
CASES += [
    case(
        "JITGraph.trace_model_of_other_width",
        "traced(data=loader(features=5))",
        ValueError,
        "DenseLayer.forward: input has 5 columns, expected 3",
    ),
    case(
        "JITGraph.trace_targets_of_other_width",
        "traced(data=loader(targets=3))",
        ValueError,
        r"Loss\.forward: targets is 4 x 3, expected 4 x 2",
    ),
    case(
        "JITGraph.fast_fit_bad_arguments",
        """
        g = traced()
        for kwargs in ({}, {'epochs': None}, {'epochs': 1.5}, {'epochs': 1, 'tol': 'x'},
                       {'epochs': 1, 'val_dataloader': 'x'}, {'epochs': 1, 'n_iter_no_change': None}):
            try:
                g.fast_fit(loader(), **kwargs)
            except TypeError:
                pass
            else:
                raise AssertionError(kwargs)
        """,
    ),
    case(
        "JITGraph.fast_fit_val_loader_of_other_width",
        "traced().fast_fit(loader(), loader(targets=1), epochs=1)",
        ValueError,
        "1 target columns",
    ),
    case(
        "JITGraph.fast_fit_unchecked_values",
        """
        g = traced()
        for epochs in (0, -1, -2**31):
            g.fast_fit(loader(), epochs=epochs)
        for tol in (float('nan'), float('inf')):
            for patience in (0, -1, -2**31, 2**31 - 1):
                g.fast_fit(loader(), loader(), epochs=3, tol=tol, n_iter_no_change=patience, verbose=None)
        """,
    ),
    case(
        "JITGraph.non_finite_data",
        """
        data = oc.DataLoader(np.full((8, 3), np.nan, np.float32), np.full((8, 2), np.inf, np.float32), 3)
        for loss in (oc.MSELoss(), oc.SoftmaxCrossEntropyLoss()):
            data.reset()
            g = traced(loss=loss, optimizer=oc.Adam(), regularizer=oc.L2Regularizer(), data=data)
            g.fast_fit(data, data, epochs=3, verbose=False)
        """,
    ),
    case(
        "JITGraph.forward_reenters_the_graph",
        """
        holder = {}
        def forward(self, x):
            holder['g'].fast_loop(holder['d'])
            return self.fc(x)
        holder['d'] = loader()
        holder['g'] = graph(Calls(forward, fc=oc.DenseLayer(3, 2)))
        holder['g'].trace_batch(loader())
        """,
        RuntimeError,
        "already running",
    ),
    case(
        "JITGraph.forward_switches_on_input_gradient",
        """
        def forward(self, x):
            x.requires_grad = True
            return self.fc(x)
        g = traced(Calls(forward, fc=oc.DenseLayer(3, 2)))
        g.fast_loop(loader())
        """,
        (ValueError, OK),
    ),
    case(
        "JITGraph.tensors_kept_from_the_trace_reshaped",
        """
        kept = []
        def forward(self, x):
            out = self.fc(x); kept.extend([x, out]); return out
        g = traced(Calls(forward, fc=oc.DenseLayer(3, 2)))
        kept[0].data = np.zeros((1, 7)); kept[1].data = np.zeros((5, 5)); kept[1].grad = np.zeros((0, 0))
        g.fast_loop(loader()); g.evaluate(loader())
        assert kept[0].data.shape == (4, 3) and kept[1].data.shape == (4, 2)
        del g; gc.collect()
        kept[1].data[:] = 1
        """,
    ),
    case(
        "JITGraph.parameter_gradient_reshaped",
        """
        model = mlp(); g = traced(model)
        model.parameters()[0].grad = np.zeros((0, 0))
        g.fast_loop(loader())
        """,
        ValueError,
        "gradient",
    ),
    case(
        "JITGraph.parameter_gradient_switched_off",
        """
        model = mlp(); g = traced(model)
        for p in model.parameters():
            p.requires_grad = False
        g.fast_loop(loader()); g.evaluate(loader())
        """,
    ),
    case(
        "JITGraph.python_op_in_a_traced_model",
        """
        class Scale(oc.Op):
            def __init__(self, t):
                super().__init__(); self.t = t
            def forward(self):
                self.t.data[:] *= 1.0
            def backward(self):
                raise ValueError("from a Python op")
        class WithOp(oc.Module):
            def __init__(self):
                super().__init__()
                self.fc = self.register_module('fc', oc.DenseLayer(3, 2))
            def forward(self, x):
                out = self.fc(x)
                Scale(out).forward()
                return out
        traced(WithOp()).fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.optimizer_taken_over_by_a_freed_graph",
        """
        for opt in (oc.SGD(0.1), oc.Adam(0.1)):
            model = mlp()
            g = traced(model, optimizer=opt)
            other = traced(optimizer=opt)
            del other; KEEP.clear(); gc.collect()
            for step in (lambda: g.fast_loop(loader()), lambda: g.fast_fit(loader(), epochs=1)):
                try:
                    step()
                except RuntimeError as e:
                    assert "call trace_batch again" in str(e), e
                else:
                    raise AssertionError("stepped another graph's parameters")
            g.evaluate(loader())
            g.trace_batch(loader())
            g.fast_loop(loader())
        """,
    ),
    case("JITGraph.save_checkpoint_none", "traced().save_checkpoint(None)", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.load_checkpoint_none", "traced().load_checkpoint(None)", TypeError, NOT_CONVERTIBLE),
    case(
        "JITGraph.save_checkpoint_unwritable",
        "traced().save_checkpoint(os.path.join(TMP, 'missing', 'c'))",
        RuntimeError,
        "Cannot open file for writing",
    ),
    case(
        "JITGraph.load_checkpoint_missing",
        "traced().load_checkpoint(os.path.join(TMP, 'missing'))",
        RuntimeError,
        "Cannot open file for reading",
    ),
    case(
        "JITGraph.load_checkpoint_truncated_optimizer_state",
        """
        base = os.path.join(TMP, 'c')
        g = traced(optimizer=oc.Adam()); g.save_checkpoint(base)
        state = open(base + '.opt.osw', 'rb').read()
        write('c.opt.osw', state[:-3])
        try:
            g.load_checkpoint(base)
        except RuntimeError as e:
            assert 'the file ends inside second moment' in str(e), e
        else:
            raise AssertionError('accepted')
        g.fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.load_checkpoint_of_another_model_refuses_the_step",
        """
        base = os.path.join(TMP, 'c')
        traced(mlp(3, 2), optimizer=oc.Adam()).save_checkpoint(base)
        write('c.weights.osw', weights_file())
        g = traced(Seq(oc.DenseLayer(3, 2)), optimizer=oc.Adam())
        g.load_checkpoint(base)
        g.fast_loop(loader())
        """,
        RuntimeError,
        "loaded optimizer state holds 4 moment pairs but 2 parameters are registered",
    ),
    case(
        "JITGraph.load_checkpoint_optimizer_state_is_a_directory",
        """
        base = os.path.join(TMP, 'c')
        g = traced(optimizer=oc.Adam()); g.save_checkpoint(base)
        os.remove(base + '.opt.osw'); os.mkdir(base + '.opt.osw')
        g.load_checkpoint(base)
        """,
        RuntimeError,
        "^Cannot open file for reading: .*c.opt.osw$",
    ),
    case(
        "JITGraph.save_checkpoint_to_a_full_device",
        """
        base = os.path.join(TMP, 'c')
        os.symlink('/dev/full', base + '.opt.osw')
        traced(optimizer=oc.Adam()).save_checkpoint(base)
        """,
        RuntimeError,
        "^Failed to write optimizer state file: .*c.opt.osw$",
    ),
    case(
        "JITGraph.save_checkpoint_weights_to_a_full_device",
        """
        base = os.path.join(TMP, 'c')
        os.symlink('/dev/full', base + '.weights.osw')
        traced().save_checkpoint(base)
        """,
        RuntimeError,
        "^Failed to write weights file: .*c.weights.osw$",
    ),
    case("JITGraph.set_scheduler_none", "traced().set_scheduler(None)"),
    case("JITGraph.set_scheduler_str", "traced().set_scheduler('steplr')", TypeError, NOT_CONVERTIBLE),
    case("JITGraph.set_scheduler_optimizer", "traced().set_scheduler(oc.SGD())", TypeError, NOT_CONVERTIBLE),
    case(
        "JITGraph.scheduler_of_another_optimizer",
        "g = traced(); g.set_scheduler(oc.StepLR(oc.Adam(), 1)); g.fast_fit(loader(), epochs=2, verbose=False)",
    ),
]


test_bad_input = bad_input_test(CASES)
