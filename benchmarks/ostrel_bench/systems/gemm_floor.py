"""The dense layers' matrix products alone: a floor under any training step."""

import numpy as np

from ..timing import Unavailable, warm_then_timed
from ..workloads import SEED, batch_sizes


class GemmFloorSystem:
    """The matrix products of the dense layers alone, through NumPy's BLAS (np.dot on
    float32, transposed operands as views, into preallocated outputs): per layer and
    batch the forward product and the weight-gradient product, and the input-gradient
    product for every layer but the first, whose input (the data) needs no gradient.
    A step does all of these and more, so this bounds it from below. For inference only
    the forward products."""

    name = "gemm floor"

    def load(self):
        return None

    def run(self, wl, data, init, epochs):
        if wl.has_conv:
            raise Unavailable("convolution workload")
        if wl.is_sequence:
            raise Unavailable("sequence workload")
        rng = np.random.default_rng(SEED)
        dims = wl.dense_dims
        work = {}
        for rows in set(batch_sizes(data.rows, wl.batch)):
            calls = []
            for index, (n_in, n_out) in enumerate(dims):
                x = rng.standard_normal((rows, n_in), dtype=np.float32)
                w = rng.standard_normal((n_in, n_out), dtype=np.float32)
                dy = rng.standard_normal((rows, n_out), dtype=np.float32)
                calls.append((x, w, np.empty((rows, n_out), np.float32)))
                if wl.inference:
                    continue
                calls.append((x.T, dy, np.empty((n_in, n_out), np.float32)))
                if index > 0:
                    calls.append((dy, w.T, np.empty((rows, n_in), np.float32)))
            work[rows] = calls
        plan = [work[rows] for rows in batch_sizes(data.rows, wl.batch)]
        dot = np.dot

        def one_epoch():
            for calls in plan:
                for a, b, out in calls:
                    dot(a, b, out=out)

        return warm_then_timed(one_epoch, epochs)
