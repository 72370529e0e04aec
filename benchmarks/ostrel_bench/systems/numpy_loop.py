"""The hand-written NumPy training loop."""

import numpy as np

from ..numpy_net import NumpyNet, NumpyOptimizer
from ..timing import Unavailable, warm_then_timed
from ..workloads import SEED


class NumpySystem:
    """A hand-written NumPy training loop (float32): one shuffle per epoch, contiguous
    batch slices, backward and Adam/SGD (with momentum or decoupled decay) by hand."""

    name = "numpy loop"

    def load(self):
        return None

    def run(self, wl, data, init, epochs):
        if wl.has_conv:
            raise Unavailable("no hand-written convolution")
        if wl.is_sequence:
            raise Unavailable("no hand-written attention")
        rng = np.random.default_rng(SEED)
        net = NumpyNet(wl.layers, init, rng)
        optimizer = NumpyOptimizer(wl.optimizer, wl.lr, net.params, net.grads, wl.momentum, wl.weight_decay)
        rows, batch = data.rows, wl.batch
        targets = data.labels if wl.loss == "ce" else data.y
        if wl.inference:
            def one_pass():
                net.forward(data.x)

            return warm_then_timed(one_pass, epochs)

        def one_epoch():
            order = rng.permutation(rows)
            xe, te = data.x[order], targets[order]
            total, count = 0.0, 0
            for start in range(0, rows, batch):
                out = net.forward(xe[start:start + batch])
                tb = te[start:start + batch]
                if wl.loss == "ce":
                    loss, grad = NumpyNet.softmax_cross_entropy(out, tb)
                else:
                    loss, grad = NumpyNet.mse(out, tb)
                net.backward(grad)
                optimizer.step()
                total += loss
                count += 1
            return total / count

        return warm_then_timed(one_epoch, epochs)
