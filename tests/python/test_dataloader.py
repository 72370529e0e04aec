import re
import sys

import numpy as np
import pytest

import ostrel_core as oc

def test_python_sees_only_construction_and_reset():
    loader = oc.DataLoader(np.zeros((4, 2), np.float32), np.zeros((4, 1), np.float32), 2)
    for name in ("has_next", "next_batch", "batch_size", "cursor"):
        assert not hasattr(loader, name)
    with pytest.raises(AttributeError):
        loader.extra = 1


@pytest.mark.parametrize(
    "X, y, kwargs",
    [
        (np.arange(30, dtype=np.float32).reshape(10, 3), np.arange(10, dtype=np.float32).reshape(10, 1), {}),
        (np.arange(12.0).reshape(6, 2), [1, 2, 3, 4, 5, 6], {"shuffle": False}),
        ([[1, 2], [3, 4]], [[0], [1]], {"shuffle": True, "drop_last": True}),
        (np.zeros((0, 4), np.float32), np.zeros((0, 2), np.float32), {}),
        (np.ones((1, 1), np.float32), np.ones((1, 1), np.float32), {"shuffle": True}),
    ],
)
def test_construction_and_repeated_reset(X, y, kwargs):
    loader = oc.DataLoader(X, y, batch_size=4, **kwargs)
    assert loader.reset() is None
    loader.reset()


def test_mismatched_row_counts_are_refused():
    with pytest.raises(RuntimeError, match=re.escape("Features and Targets must have same row count.")):
        oc.DataLoader(np.zeros((5, 2), np.float32), np.zeros((4, 1), np.float32), 2)


def test_zero_batch_size_is_refused():
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        oc.DataLoader(np.zeros((5, 2), np.float32), np.zeros((5, 1), np.float32), 0)


@pytest.mark.parametrize("batch_size", [-1, 2**64, 1.0, "2", None])
def test_batch_size_must_be_an_unsigned_64_bit_integer(batch_size):
    with pytest.raises(TypeError):
        oc.DataLoader(np.zeros((5, 2), np.float32), np.zeros((5, 1), np.float32), batch_size)


def test_largest_batch_size_is_accepted():
    oc.DataLoader(np.zeros((5, 2), np.float32), np.zeros((5, 1), np.float32), 2**64 - 1, drop_last=True)


@pytest.mark.parametrize("bad", [np.zeros((2, 2, 2)), 3.0, "abc", None])
def test_matrices_must_be_one_or_two_dimensional_arrays(bad):
    with pytest.raises(TypeError):
        oc.DataLoader(bad, np.zeros((2, 1)), 1)
    with pytest.raises(TypeError):
        oc.DataLoader(np.zeros((2, 1)), bad, 1)


def test_more_rows_than_32_bit_indices_are_refused():
    # No columns: the arrays hold no data, only the row count is large.
    rows = 2**31
    with pytest.raises(ValueError, match="2147483648 rows"):
        oc.DataLoader(np.empty((rows, 0), np.float32), np.empty((rows, 0), np.float32), 1)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_a_loader_holds_one_copy_of_its_data(run_isolated):
    # A fresh process, so that nothing freed earlier is reused for the copy.
    result = run_isolated(
        """
        import numpy as np, ostrel_core as oc

        def rss():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS"):
                    return int(line.split()[1]) * 1024

        X, y = np.ones((100_000, 70), np.float32), np.ones((100_000, 4), np.float32)
        before = rss()
        loader = oc.DataLoader(X, y, batch_size=64, shuffle=True)
        loader.reset()
        print((rss() - before) / (X.nbytes + y.nbytes))
        """
    )
    assert result.returncode == 0, result.stderr
    # One copy, plus the row order and its scratch (13 bytes a row): two would be 2.0.
    assert 1.0 <= float(result.stdout) < 1.2
