"""Arrays without numbers at every argument that takes a matrix: each case runs in a child interpreter (see bad_inputs.py)."""

from bad_inputs import bad_input_test, case, NON_NUMERIC_ARRAYS, non_numeric

# Every way an array enters the engine, as a statement taking it in place of {}.
MATRIX_ARGUMENTS = {
    "Tensor.data": "tensor(2, 1).data = {}",
    "Tensor.grad": "tensor(2, 1).grad = {}",
    "Tape.push_tensor": "oc.Tape().push_tensor({})",
    "DataLoader.X": "oc.DataLoader({}, values(2, 1), 1)",
    "DataLoader.y": "oc.DataLoader(values(2, 1), {}, 1)",
    "Module.predict": "mlp(n_in=1).predict({})",
}

CASES = [
    case(f"{argument}.refuses_{name}", use.format(array), TypeError, non_numeric(dtype))
    for argument, use in MATRIX_ARGUMENTS.items()
    for name, (array, dtype) in NON_NUMERIC_ARRAYS.items()
]
CASES += [
    case(
        f"Tensor.{prop}_unchanged_after_refusal",
        f"""
        t = tensor(2, 1)
        before = t.{prop}.copy()
        try:
            t.{prop} = np.array([['1.0'], ['2']])
        except TypeError:
            assert same(t.{prop}, before), t.{prop}
        else:
            raise AssertionError('accepted')
        """,
    )
    for prop in ("data", "grad")
]

test_bad_input = bad_input_test(CASES)
