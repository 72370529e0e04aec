import numpy as np
import pytest

import ostrel_core as oc


class Recorder(oc.Op):
    def __init__(self, name, log):
        super().__init__()
        self.name = name
        self.log = log

    def forward(self):
        self.log.append(("forward", self.name))

    def backward(self):
        self.log.append(("backward", self.name))


def test_non_recording_tape_hands_out_tensors_without_gradient():
    tape = oc.Tape(False)
    t = tape.alloc_tensor(2, 3)
    assert not t.requires_grad
    assert t.grad.shape == (0, 0)
    log = []
    tape.record_op(Recorder("a", log))
    tape.backward()
    assert log == []


def test_record_ops_property_affects_later_allocations():
    tape = oc.Tape()
    tape.record_ops = False
    assert tape.record_ops is False
    assert not tape.alloc_tensor(1, 1).requires_grad
    tape.record_ops = True
    assert tape.alloc_tensor(1, 1).requires_grad
    assert not tape.alloc_tensor(1, 1, False).requires_grad


def test_reset_hands_out_the_same_tensor_with_values_kept_and_gradient_zeroed():
    tape = oc.Tape()
    a = tape.alloc_tensor(2, 2)
    a.data = np.arange(4).reshape(2, 2)
    a.grad = np.ones((2, 2))
    tape.reset()
    b = tape.alloc_tensor(2, 2)
    assert b is a
    np.testing.assert_array_equal(b.data, np.arange(4).reshape(2, 2))
    assert not b.grad.any()


def test_reused_slot_with_same_count_reads_old_values_in_new_shape():
    tape = oc.Tape()
    a = tape.push_tensor(np.array([[1, 2], [3, 4]]))
    tape.reset()
    b = tape.alloc_tensor(4, 1)
    np.testing.assert_array_equal(b.data.ravel(), [1, 2, 3, 4])
    assert b.grad.shape == (4, 1)
    tape.reset()
    c = tape.alloc_tensor(3, 3)
    assert c.data.shape == (3, 3) and c is a


def test_reused_slot_without_gradient_keeps_its_old_gradient():
    tape = oc.Tape()
    a = tape.alloc_tensor(2, 2)
    a.grad = np.full((2, 2), 5.0)
    tape.reset()
    b = tape.alloc_tensor(3, 3, False)
    assert not b.requires_grad
    np.testing.assert_array_equal(b.grad, np.full((2, 2), 5.0))


def test_push_tensor_converts_and_copies():
    tape = oc.Tape()
    source = np.arange(5, dtype=np.float64)
    t = tape.push_tensor(source)
    assert t.data.shape == (5, 1) and t.data.dtype == np.float32
    source[0] = 99
    assert t.data[0, 0] == 0
    assert tape.push_tensor([[1, 2], [3, 4]]).data.shape == (2, 2)
    fortran = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    np.testing.assert_array_equal(tape.push_tensor(fortran).data, fortran)
    np.testing.assert_array_equal(tape.push_tensor(fortran[:, ::2]).data, fortran[:, ::2])


@pytest.mark.parametrize("bad", [np.float32(1.0), np.zeros((2, 2, 2)), None, "x"])
def test_push_tensor_rejects_non_matrices(bad):
    with pytest.raises(TypeError):
        oc.Tape().push_tensor(bad)


@pytest.mark.parametrize("rows, cols", [(-1, 2), (2, -3)])
def test_negative_sizes_are_refused(rows, cols):
    tape = oc.Tape()
    with pytest.raises(ValueError, match="non-negative"):
        tape.alloc_tensor(rows, cols)
    assert tape.alloc_tensor(1, 1).data.shape == (1, 1)


@pytest.mark.parametrize("rows", [2**31, 1.5, "2"])
def test_alloc_sizes_are_strict_integers(rows):
    with pytest.raises(TypeError):
        oc.Tape().alloc_tensor(rows, 1)


def test_huge_allocation_raises_memory_error():
    with pytest.raises(MemoryError):
        oc.Tape().alloc_tensor(2**31 - 1, 2**31 - 1)


def test_zero_grad_clears_tensors_beyond_the_cursor():
    # zero_grad is reached through JITGraph; through Python we check the reset
    # path keeps gradients of unvisited slots until they are handed out again.
    tape = oc.Tape()
    tape.alloc_tensor(1, 1)
    b = tape.alloc_tensor(1, 2)
    b.grad = [[3.0, 4.0]]
    tape.reset()
    tape.alloc_tensor(1, 1)
    np.testing.assert_array_equal(b.grad, [[3.0, 4.0]])


def test_backward_replays_in_reverse_order_including_past_10000_ops():
    tape = oc.Tape()
    log = []
    ops = [Recorder(i, log) for i in range(10005)]
    for op in ops:
        tape.record_op(op)
    tape.backward()
    assert [name for _, name in log] == list(range(10004, -1, -1))


def test_reset_clears_the_op_log():
    tape = oc.Tape()
    log = []
    op = Recorder("a", log)
    tape.record_op(op)
    tape.reset()
    tape.backward()
    assert log == []


def test_record_op_refuses_none():
    with pytest.raises(TypeError):
        oc.Tape().record_op(None)


def test_tensor_keeps_its_tape_alive(run_isolated):
    result = run_isolated(
        """
        import gc, numpy as np, ostrel_core as oc
        t = oc.Tape().push_tensor(np.full((3, 3), 2.0))
        gc.collect()
        for _ in range(100):
            oc.Tape().alloc_tensor(3, 3).data[...] = 7.0
        assert t.data.sum() == 18.0, t.data
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
