"""Bad inputs to members that take no arguments, and instances made without __init__: each case runs in a child interpreter (see bad_inputs.py)."""

from bad_inputs import bad_input_test, case, NOT_CONVERTIBLE

CASES = []

# Members that take no arguments, called with one ---------------------------------
CASES += [
    case(f"{member.split('.')[0]}.{member.split('.')[1]}_takes_no_arguments", f"{make}.{member.split('.')[1]}(1)",
         TypeError, NOT_CONVERTIBLE)
    for member, make in (
        ("Tape.backward", "oc.Tape()"),
        ("Tape.reset", "oc.Tape()"),
        ("Op.forward", "oc.Op()"),
        ("Layer.parameters", "oc.ReLULayer()"),
        ("Module.parameters", "mlp()"),
        ("Module.named_parameters", "mlp()"),
        ("DenseLayer.get_weights", "oc.DenseLayer(2, 2)"),
        ("DenseLayer.get_bias", "oc.DenseLayer(2, 2)"),
        ("Tensor.__repr__", "tensor()"),
    )
]
CASES += [
    case(
        "JITGraph.checkpoint_before_trace",
        """
        base = os.path.join(TMP, 'c')
        g = graph(optimizer=oc.Adam())
        g.save_checkpoint(base); g.load_checkpoint(base)
        g.trace_batch(loader()); g.fast_loop(loader())
        """,
    ),
    case(
        "JITGraph.forward_returns_its_input",
        """
        g = traced(Calls(lambda self, x: x), data=loader(targets=3))
        g.fast_loop(loader(targets=3)); g.evaluate(loader(targets=3))
        g.fast_fit(loader(targets=3), epochs=2, verbose=False)
        """,
    ),
    case(
        "Conv2dLayer.empty_batches",
        """
        model = Seq(oc.Conv2dLayer(1, 2, 3, 3, 3, pad=1), oc.DenseLayer(18, 2))
        assert model.predict(np.zeros((0, 9))).shape == (0, 2)
        g = traced(model, data=loader(features=9))
        g.evaluate(loader(rows=0, features=9))
        """,
    ),
]


# Instances made by __new__ without __init__ ----------------------------------------
UNINITIALISED = "created without calling __init__"
CASES += [
    case(f"{cls}.used_without_init", f"o = oc.{cls}.__new__(oc.{cls})\n{use}", raises, match)
    for cls, use, raises, match in (
        ("Tensor", "o.data", TypeError, UNINITIALISED),
        ("Op", "o.forward()", TypeError, UNINITIALISED),
        ("SoftmaxCrossEntropyLoss", "repr(o); o.forward(tensor(), tensor())", TypeError, UNINITIALISED),
        ("Tape", "o.alloc_tensor(1, 1)", TypeError, UNINITIALISED),
        ("Layer", "o.parameters()", TypeError, UNINITIALISED),
        ("Module", "o.predict(values(1, 1))", TypeError, UNINITIALISED),
        ("DataLoader", "o.reset()", TypeError, UNINITIALISED),
        ("MSELoss", "o.forward(tensor(), tensor())", TypeError, UNINITIALISED),
        ("StepLR", "o.step()", TypeError, UNINITIALISED),
        ("DenseLayer", "o.get_weights()", TypeError, UNINITIALISED),
        ("Conv2dLayer", "Seq(oc.ReLULayer()).register_module('c', o)", RuntimeError, "non-held to held"),
        ("Adam", "graph(optimizer=o)", RuntimeError, "non-held to held"),
        ("L2Regularizer", "graph(regularizer=o)", RuntimeError, "non-held to held"),
        ("JITGraph", "o.fast_loop(loader())", TypeError, UNINITIALISED),
    )
]


test_bad_input = bad_input_test(CASES)
