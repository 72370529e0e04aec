"""Write your own differentiable operation in Python, as a subclass of Op.

An op holds the tensors it reads and writes, computes its output in
`forward`, and in `backward` adds its share to the gradients of its inputs
(add, never overwrite: another op may feed the same input). The tape records
ops and replays their `backward` last recorded first, which is the chain rule.

Here a tanh op is applied twice, y = tanh(tanh(x)), on a tape we create
ourselves, and the gradient the tape computes is checked against NumPy: once
against the derivative written out by hand, once by central differences.

Then the same op runs inside a model's forward: `oc.alloc_tensor` takes its
output from the tape the trace installed, and `oc.record` runs the op and
records it, so the training loop replays it with every batch like an engine
op (taking the interpreter lock for its calls).

    python examples/custom_op.py [--rows N] [--cols N] [--epochs N]
"""

import argparse

import numpy as np
import numpy.typing as npt

import ostrel_core as oc


class TanhOp(oc.Op):
    """out = tanh(x), elementwise; d out / d x = 1 - out**2."""

    def __init__(self, x: oc.Tensor, out: oc.Tensor) -> None:
        super().__init__()  # required: it creates the engine side of the op
        self.x = x
        self.out = out

    def forward(self) -> None:
        # Like an engine op, follow the input's shape: in training the last batch
        # of an epoch may have fewer rows than the traced one.
        if self.out.data.shape != self.x.data.shape:
            self.out.data = np.empty_like(self.x.data)
            self.out.grad = np.zeros_like(self.x.data)
        # Tensor.data is a writeable NumPy view of the engine's storage.
        np.tanh(self.x.data, out=self.out.data)

    def backward(self) -> None:
        self.x.grad[...] += (1.0 - self.out.data**2) * self.out.grad


class TanhNet(oc.Module):
    """2 inputs -> 16 units -> the Python tanh op -> 1 value."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.register_module("hidden", oc.DenseLayer(2, 16))
        self.out = self.register_module("out", oc.DenseLayer(16, 1))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        h = self.hidden(x)
        activated = oc.alloc_tensor(*h.data.shape)  # from the active tape, like a layer's output
        oc.record(TanhOp(h, activated))  # runs forward now; the tape keeps the op for the replays
        return self.out(activated)


def train_with_the_op(epochs: int) -> tuple[float, float]:
    """Mean batch loss of the first and the last epoch of a fit of y = x0 * x1."""
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, size=(250, 2)).astype(np.float32)
    y = (x[:, :1] * x[:, 1:]).astype(np.float32)
    oc.set_seed(0)
    model = TanhNet()
    loader = oc.DataLoader(x, y, batch_size=32)  # 7 full batches and one of 26 rows
    graph = oc.JITGraph(model, oc.Adam(0.02), oc.MSELoss())
    graph.trace_batch(loader)  # the only time TanhNet.forward runs
    losses = []
    for _ in range(epochs):
        total, batches = graph.fast_loop(loader)
        losses.append(total / max(batches, 1))
        loader.reset()
    return losses[0], losses[-1]


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rows", type=int, default=3)
    parser.add_argument("--cols", type=int, default=4)
    parser.add_argument("--epochs", type=int, default=40, help="epochs of the model with the op inside")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x_values = rng.normal(size=(args.rows, args.cols)).astype(np.float32)
    upstream = rng.normal(size=(args.rows, args.cols)).astype(np.float32)  # d loss / d y

    tape = oc.Tape()  # records ops; its tensors get zero-filled gradients
    x = tape.push_tensor(x_values)  # copies the array into a tape-owned tensor
    h = tape.alloc_tensor(args.rows, args.cols)
    y = tape.alloc_tensor(args.rows, args.cols)
    # Keep the Python op objects alive for as long as the tape may replay them.
    ops = [TanhOp(x, h), TanhOp(h, y)]
    for op in ops:
        op.forward()  # compute now, as a layer does...
        tape.record_op(op)  # ...and record for the backward replay

    y.grad[...] = upstream  # seed the output gradient (a loss does this in training)
    tape.backward()  # runs ops[1].backward, then ops[0].backward

    # The derivative by hand: dy/dx = (1 - y**2) * (1 - h**2).
    h_ref = np.tanh(x_values.astype(np.float64))
    y_ref = np.tanh(h_ref)
    analytic = upstream * (1.0 - y_ref**2) * (1.0 - h_ref**2)
    forward_ok = bool(np.allclose(y.data, y_ref, atol=1e-6))
    gradient_ok = bool(np.allclose(x.grad, analytic, atol=1e-5))
    print(f"forward matches NumPy: {forward_ok}")
    print(f"gradient matches the derivative: {gradient_ok}")

    # Central differences on the engine itself: nudge one input, replay forward.
    def loss_at(values: npt.NDArray[np.float32]) -> float:
        x.data[...] = values
        for op in ops:
            op.forward()
        return float(np.sum(upstream.astype(np.float64) * y.data))

    step = 1e-2
    numeric = np.zeros_like(analytic)
    for index in np.ndindex(*x_values.shape):
        plus, minus = x_values.copy(), x_values.copy()
        plus[index] += step
        minus[index] -= step
        numeric[index] = (loss_at(plus) - loss_at(minus)) / (2 * step)
    worst = float(np.max(np.abs(numeric - x.grad)))
    print(f"gradient matches central differences: {worst < 1e-3} (largest gap {worst:.1e})")
    if not (forward_ok and gradient_ok and worst < 1e-3):
        raise SystemExit("the custom op does not match NumPy")

    first, last = train_with_the_op(args.epochs)
    print(
        f"trained with the op inside the model: mean batch loss {first:.4f} in the first epoch, "
        f"{last:.4f} in the last"
    )
    if not last < first:
        raise SystemExit("the model with the custom op did not learn")


if __name__ == "__main__":
    main()
