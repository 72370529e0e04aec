import gc

import numpy as np
import pytest

import ostrel_core as oc


def test_tensor_cannot_be_constructed():
    with pytest.raises(TypeError, match="No constructor defined!"):
        oc.Tensor()


@pytest.mark.parametrize("rows, cols", [(3, 4), (0, 5), (0, 0)])
def test_gradient_follows_value_shape(rows, cols):
    t = oc.Tape().alloc_tensor(rows, cols)
    assert t.requires_grad
    assert t.grad.shape == (rows, cols)
    assert not t.grad.any()


def test_views_are_writeable_c_contiguous_and_shared():
    t = oc.Tape().alloc_tensor(2, 3)
    view = t.data
    assert view.dtype == np.float32 and view.flags.c_contiguous and view.flags.writeable
    view[...] = 0
    view[0, 0] = 5
    assert t.data[0, 0] == 5
    t.grad[1, 2] = 7
    assert t.grad[1, 2] == 7


def test_view_keeps_tensor_object_alive():
    tape = oc.Tape()
    t = tape.alloc_tensor(2, 2)
    view = t.data
    del t, tape
    gc.collect()
    view[...] = 3.0
    assert view.sum() == 12.0


def test_setters_take_the_argument_shape():
    t = oc.Tape().alloc_tensor(3, 4)
    t.data = np.zeros((2, 7))
    assert t.data.shape == (2, 7)
    assert t.grad.shape == (3, 4)
    t.grad = [[1.0, 2.0]]
    assert t.grad.shape == (1, 2)
    assert t.requires_grad


def test_setter_rejects_bad_input_and_leaves_tensor_unchanged():
    t = oc.Tape().push_tensor(np.ones((2, 2)))
    for bad in (np.zeros((2, 2, 2)), 3.0, "abc", None):
        with pytest.raises(TypeError):
            t.data = bad
    np.testing.assert_array_equal(t.data, np.ones((2, 2)))


def test_requires_grad_setter_never_allocates():
    t = oc.Tape().alloc_tensor(2, 2, False)
    assert t.grad.shape == (0, 0)
    t.requires_grad = True
    assert t.requires_grad and t.grad.shape == (0, 0)


def test_view_survives_reallocation_of_storage():
    t = oc.Tape().push_tensor(np.full((2, 2), 4.0))
    old = t.data
    t.data = np.zeros((50, 50))  # new element count: new storage
    big = [np.ones(10000) for _ in range(50)]  # churn the allocator
    old[...] = 9.0  # writes to the old buffer, still owned by the view
    assert old.sum() == 36.0
    assert not t.data.any()
    del big


@pytest.mark.parametrize(
    "values, requires_grad, expected",
    [
        ([[0.5, -1], [10, 2]], True, "Tensor(shape=(2, 2), requires_grad=True)\n0.5  -1\n 10   2"),
        ([[1, 2, 3]], False, "Tensor(shape=(1, 3), requires_grad=False)\n1 2 3"),
        (np.zeros((2, 0)), False, "Tensor(shape=(2, 0), requires_grad=False)\n"),
        ([[1e-7, 1234567], [-2, 0]], False, "Tensor(shape=(2, 2), requires_grad=False)\n      1e-07 1.23457e+06\n         -2           0"),
    ],
)
def test_repr(values, requires_grad, expected):
    t = oc.Tape().push_tensor(np.asarray(values, dtype=np.float32), requires_grad)
    assert repr(t) == expected
