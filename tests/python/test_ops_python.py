import textwrap

import numpy as np
import pytest

import ostrel_core as oc

FORWARD_MSG = 'Tried to call pure virtual function "varnik::autograd::Op::forward"'
BACKWARD_MSG = 'Tried to call pure virtual function "varnik::autograd::Op::backward"'


class Scale(oc.Op):
    """out = 3 * x, as a Python op."""

    def __init__(self, x, out):
        super().__init__()
        self.x, self.out = x, out

    def forward(self):
        self.out.data = 3.0 * self.x.data

    def backward(self):
        self.x.grad = self.x.grad + 3.0 * self.out.grad


def test_bare_op_is_pure_virtual():
    with pytest.raises(RuntimeError, match=FORWARD_MSG):
        oc.Op().forward()
    with pytest.raises(RuntimeError, match=BACKWARD_MSG):
        oc.Op().backward()


def test_python_op_backward_runs_through_the_tape():
    tape = oc.Tape()
    x = tape.push_tensor(np.array([[1.0, 2.0]]))
    out = tape.alloc_tensor(1, 2)
    op = Scale(x, out)
    op.forward()
    tape.record_op(op)
    np.testing.assert_array_equal(out.data, [[3.0, 6.0]])
    out.grad = np.ones((1, 2))
    tape.backward()
    tape.backward()
    np.testing.assert_array_equal(x.grad, [[6.0, 6.0]])


def test_op_without_backward_raises_pure_virtual_from_replay():
    class OnlyForward(oc.Op):
        def forward(self):
            pass

    tape = oc.Tape()
    op = OnlyForward()
    tape.record_op(op)
    with pytest.raises(RuntimeError, match=BACKWARD_MSG):
        tape.backward()
    with pytest.raises(RuntimeError, match=BACKWARD_MSG):
        op.backward()


def test_exception_in_python_backward_keeps_its_type():
    class Failing(oc.Op):
        def forward(self):
            pass

        def backward(self):
            raise KeyError("boom")

    tape = oc.Tape()
    op = Failing()
    tape.record_op(op)
    with pytest.raises(KeyError, match="boom"):
        tape.backward()


def test_super_call_finds_no_override():
    class CallsBase(oc.Op):
        def forward(self):
            super().forward()

    with pytest.raises(RuntimeError, match=FORWARD_MSG):
        CallsBase().forward()


def test_subclass_must_call_base_init():
    class NoInit(oc.Op):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        NoInit()


def test_deleted_python_op_makes_replay_raise(run_isolated):
    result = run_isolated(
        """
        import gc, ostrel_core as oc
        class Op(oc.Op):
            def forward(self): pass
            def backward(self): pass
        tape = oc.Tape()
        op = Op()
        tape.record_op(op)
        tape.backward()
        del op
        gc.collect()
        try:
            tape.backward()
        except RuntimeError as e:
            print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == 'Tried to call pure virtual function "varnik::autograd::Op::backward"'


def test_op_that_resets_its_tape_during_replay_is_safe(run_isolated):
    result = run_isolated(
        """
        import ostrel_core as oc
        tape = oc.Tape()
        class Resetter(oc.Op):
            def forward(self): pass
            def backward(self):
                tape.reset()
                for _ in range(20000):
                    tape.record_op(oc.Op())
                tape.reset()
        ops = [Resetter() for _ in range(3)]
        for op in ops:
            tape.record_op(op)
        tape.backward()
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# An op's backward that replays a tape, in a fresh interpreter each: replaying its
# own tape used to end in the pure-virtual error.

REPLAY_PRELUDE = """
import numpy as np
import ostrel_core as oc

class Replays(oc.Op):
    def __init__(self, tape):
        super().__init__()
        self.tape = tape
        self.runs = 0

    def forward(self):
        pass

    def backward(self):
        self.runs += 1
        self.tape.backward()

class Counts(oc.Op):
    runs = 0

    def forward(self):
        pass

    def backward(self):
        self.runs += 1
"""


@pytest.mark.parametrize(
    "body",
    [
        # its own tape: refused, and the tape replays again once the op is gone.
        """
        tape = oc.Tape()
        counts, replays = Counts(), Replays(tape)
        tape.record_op(counts)
        tape.record_op(replays)
        try:
            tape.backward()
        except RuntimeError as e:
            assert str(e) == ("Tape.backward: called from inside a running backward pass of the same tape "
                              "(an op's backward must not replay its own tape)"), str(e)
        else:
            raise AssertionError("no error")
        assert (replays.runs, counts.runs) == (1, 0)
        tape.reset()
        tape.record_op(counts)
        tape.backward()
        assert counts.runs == 1
        """,
        # another tape: allowed.
        """
        inner = oc.Tape()
        counts = Counts()
        inner.record_op(counts)
        outer = oc.Tape()
        replays = Replays(inner)
        outer.record_op(replays)
        outer.backward()
        outer.backward()
        assert (replays.runs, counts.runs) == (2, 2)
        """,
    ],
    ids=["own_tape", "other_tape"],
)
def test_backward_replaying_a_tape(run_isolated, body):
    result = run_isolated(REPLAY_PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
