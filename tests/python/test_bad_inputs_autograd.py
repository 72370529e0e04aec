"""Bad inputs to set_seed, Tensor, Tape and Op: each case runs in a child interpreter (see bad_inputs.py)."""

from bad_inputs import bad_input_test, case, NOT_CONVERTIBLE, ACCEPTED_ARRAYS, REFUSED_MATRICES, refused_matrix

CASES = []

# set_seed ------------------------------------------------------------------------
CASES += [
    case(f"set_seed.{name}", f"oc.set_seed({arg})", TypeError,
         r"^set_seed: seed must be an integer from 0 to 4294967295 \(2\*\*32 - 1\), got ")
    for name, arg in {
        "none": "None",
        "str": "'1'",
        "float": "1.5",
        "nan": "float('nan')",
        "negative": "-1",
        "too_large": "2**32",
        "huge": "10**100",
    }.items()
]
CASES += [case("set_seed.limits", "oc.set_seed(0); oc.set_seed(2**32 - 1); oc.set_seed(True)")]

# Tensor --------------------------------------------------------------------------
for prop in ("data", "grad"):
    CASES += [
        case(f"Tensor.{prop}_refuses_{name}", f"t = tensor(); t.{prop} = {arg}", TypeError, refused_matrix(name))
        for name, arg in REFUSED_MATRICES.items()
    ]
    CASES += [
        case(
            f"Tensor.{prop}_accepts_{name}",
            f"""
            t = tensor(1, 1)
            array = {arg}
            t.{prop} = array
            assert same(t.{prop}, np.asarray(array, np.float32).reshape(4, 3)), t.{prop}
            assert t.{prop}.flags.c_contiguous and t.{prop}.dtype == np.float32
            """,
        )
        for name, arg in ACCEPTED_ARRAYS.items()
    ]
    CASES += [
        case(
            f"Tensor.{prop}_takes_{name}",
            f"""
            t = tensor()
            t.{prop} = {arg}
            assert t.{prop}.shape == {shape}, t.{prop}.shape
            repr(t)
            """,
        )
        for name, arg, shape in (
            ("zero_rows", "np.zeros((0, 3))", (0, 3)),
            ("zero_cols", "np.zeros((3, 0))", (3, 0)),
            ("one_d", "np.arange(5)", (5, 1)),
            ("empty_one_d", "np.zeros(0)", (0, 1)),
            ("huge_but_empty", "np.zeros((2**40, 0), np.float32)", (2**40, 0)),
        )
    ]
CASES += [
    case("Tensor.no_constructor", "oc.Tensor()", TypeError, "No constructor defined"),
    case("Tensor.no_new_attributes", "tensor().anything = 1", AttributeError),
    case("Tensor.requires_grad_none_is_false", "t = tensor(); t.requires_grad = None; assert not t.requires_grad"),
    case("Tensor.requires_grad_refuses_str", "tensor().requires_grad = 'yes'", TypeError, NOT_CONVERTIBLE),
    case(
        "Tensor.requires_grad_on_without_gradient_storage",
        """
        t = oc.Tape(False).alloc_tensor(2, 2)
        t.requires_grad = True
        assert t.grad.shape == (0, 0)
        """,
    ),
    case(
        "Tensor.views_survive_reallocation_and_owner",
        """
        t = tensor(3, 3)
        data, grad = t.data, t.grad
        t.data = np.ones((50, 50)); t.grad = np.ones((1, 1))
        del t; gc.collect()
        data[:] = 7; grad[:] = 8
        assert data.sum() == 63 and grad.sum() == 72
        """,
    ),
    case(
        "Tensor.repr_of_odd_values",
        """
        t = tensor()
        t.data = np.array([[np.nan, -np.inf], [1e38, -0.0]])
        assert repr(t).splitlines()[1:] == ["  nan  -inf", "1e+38    -0"], repr(t)
        """,
    ),
    case(
        "Tensor.tape_tensor_survives_reset_with_new_shape",
        """
        tape = oc.Tape()
        a = tape.alloc_tensor(2, 2)
        view = a.data
        tape.reset()
        b = tape.alloc_tensor(100, 100)
        assert b is a and a.data.shape == (100, 100)
        view[:] = 1
        """,
    ),
]

# Tape ----------------------------------------------------------------------------
CASES += [
    case("Tape.init_none_is_non_recording", "assert oc.Tape(None).record_ops is False"),
    case("Tape.init_refuses_str", "oc.Tape('no')", TypeError, NOT_CONVERTIBLE),
    case("Tape.record_ops_refuses_list", "oc.Tape().record_ops = []", TypeError),
    case("Tape.alloc_refuses_none", "oc.Tape().alloc_tensor(None, 2)", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_float", "oc.Tape().alloc_tensor(2.0, 2)", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_str", "oc.Tape().alloc_tensor(2, '2')", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_beyond_int", "oc.Tape().alloc_tensor(2**31, 1)", TypeError, NOT_CONVERTIBLE),
    case("Tape.alloc_refuses_negative_rows", "oc.Tape().alloc_tensor(-1, 2)", ValueError, "non-negative"),
    case("Tape.alloc_refuses_negative_cols", "oc.Tape().alloc_tensor(2, -5)", ValueError, "non-negative"),
    case("Tape.alloc_huge_is_memory_error", "oc.Tape().alloc_tensor(HUGE, HUGE)", MemoryError),
    case(
        "Tape.alloc_huge_leaves_the_tape_usable",
        """
        tape = oc.Tape()
        try:
            tape.alloc_tensor(HUGE, HUGE)
        except MemoryError:
            pass
        assert tape.alloc_tensor(2, 2).data.shape == (2, 2)
        """,
    ),
    case(
        "Tape.reused_slot_resized_to_huge_is_memory_error",
        """
        tape = oc.Tape()
        t = tape.alloc_tensor(2, 2)
        tape.reset()
        try:
            tape.alloc_tensor(HUGE, HUGE)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        tape.reset()
        assert tape.alloc_tensor(3, 3) is t
        """,
    ),
    case("Tape.alloc_empty", "assert oc.Tape().alloc_tensor(0, 0).grad.shape == (0, 0)"),
    case("Tape.alloc_requires_grad_none", "assert not oc.Tape().alloc_tensor(1, 1, None).requires_grad"),
    case("Tape.push_refuses_huge_rows", "oc.Tape().push_tensor(np.zeros((2**31, 0), np.float32))", MemoryError),
    case("Tape.missing_arguments", "oc.Tape().alloc_tensor(2)", TypeError, NOT_CONVERTIBLE),
    case("Tape.record_op_refuses_none", "oc.Tape().record_op(None)", TypeError, "None"),
    case("Tape.record_op_refuses_layer", "oc.Tape().record_op(oc.ReLULayer())", TypeError, NOT_CONVERTIBLE),
    case("Tape.record_op_refuses_class", "oc.Tape().record_op(oc.Op)", TypeError, NOT_CONVERTIBLE),
    case("Tape.backward_and_reset_on_empty_tape", "t = oc.Tape(); t.backward(); t.reset(); t.reset(); t.backward()"),
]
CASES += [
    case(f"Tape.push_refuses_{name}", f"oc.Tape().push_tensor({arg})", TypeError, refused_matrix(name))
    for name, arg in REFUSED_MATRICES.items()
]
CASES += [
    case(
        f"Tape.push_accepts_{name}",
        f"""
        array = {arg}
        t = oc.Tape().push_tensor(array)
        assert same(t.data, np.asarray(array, np.float32).reshape(4, 3))
        assert t.grad.shape == (4, 3) and not t.grad.any()
        """,
    )
    for name, arg in ACCEPTED_ARRAYS.items()
]

# Op ------------------------------------------------------------------------------
CASES += [
    case("Op.bare_forward", "oc.Op().forward()", RuntimeError, "Op::forward"),
    case("Op.bare_backward", "oc.Op().backward()", RuntimeError, "Op::backward"),
    case("Op.init_takes_no_arguments", "oc.Op(1)", TypeError, NOT_CONVERTIBLE),
    case(
        "Op.subclass_without_base_init",
        """
        class Bad(oc.Op):
            def __init__(self):
                pass
        Bad()
        """,
        TypeError,
        r"__init__\(\) must be called when overriding __init__",
    ),
    case(
        "Op.override_raises",
        """
        class Raises(oc.Op):
            def backward(self):
                raise KeyError("from backward")
        tape = oc.Tape(); op = Raises(); tape.record_op(op)
        tape.backward()
        """,
        KeyError,
        "from backward",
    ),
    case(
        "Op.override_returns_wrong_type",
        """
        calls = []
        class Returns(oc.Op):
            def forward(self):
                calls.append(1)
                return object()
            def backward(self):
                calls.append(2)
                return "not None"
        tape = oc.Tape(); op = Returns(); tape.record_op(op)
        op.forward(); tape.backward()
        assert calls == [1, 2]
        """,
    ),
    case(
        "Op.override_is_not_callable",
        """
        class NotCallable(oc.Op):
            backward = 3
        tape = oc.Tape(); op = NotCallable(); tape.record_op(op)
        tape.backward()
        """,
        TypeError,
        "is not an instance of 'function'",
    ),
    case(
        "Op.override_takes_wrong_arguments",
        """
        class Arity(oc.Op):
            def backward(self, extra):
                pass
        tape = oc.Tape(); op = Arity(); tape.record_op(op)
        tape.backward()
        """,
        TypeError,
        "extra",
    ),
    case(
        "Op.deleted_python_object",
        """
        class Backward(oc.Op):
            def backward(self):
                pass
        tape = oc.Tape(); tape.record_op(Backward()); gc.collect()
        tape.backward()
        """,
        RuntimeError,
        "Op::backward",
    ),
    case(
        "Op.records_while_replaying",
        """
        tape, ops = oc.Tape(), []
        class Grows(oc.Op):
            def backward(self):
                ops.append(Grows()); tape.record_op(ops[-1])
        ops.append(Grows()); tape.record_op(ops[-1])
        tape.backward(); tape.backward()
        assert len(ops) == 4
        """,
    ),
    case(
        "Op.replays_its_own_tape_without_end",
        """
        tape = oc.Tape()
        class Recurses(oc.Op):
            def backward(self):
                tape.backward()
        op = Recurses(); tape.record_op(op)
        tape.backward()
        """,
        RuntimeError,
        "^Tape.backward: called from inside a running backward pass of the same tape",
    ),
    case(
        "Op.writes_tensors_of_another_shape",
        """
        tape = oc.Tape()
        t = tape.alloc_tensor(2, 2)
        class Reshapes(oc.Op):
            def backward(self):
                t.grad = np.ones((9, 9))
                t.data = np.zeros((0, 1))
        op = Reshapes(); tape.record_op(op)
        tape.backward(); tape.reset()
        assert tape.alloc_tensor(2, 2) is t and t.grad.shape == (2, 2)
        """,
    ),
]


test_bad_input = bad_input_test(CASES)
