"""A residual network against a plain one on scikit-learn's diabetes regression.

Both networks have the same layers: 10 measurements -> 32 units -> a hidden
block of 32 -> 1 value. The plain one feeds the block's output on; the residual
one adds it to the block's input with ostrel_core.add, a skip connection:

    plain:    h = block(relu(h))
    residual: h = h + block(relu(h))

The sum is recorded on the tape like any layer's op, so the training loop
replays it natively and sends the gradient down both paths. On 442 patients
one run's error moves with the seed by more than the two networks differ, so
each network trains from several seeds with the same optimiser, penalty and
early stopping, and the script compares the mean held-out errors.

    python examples/residual_diabetes.py [--epochs N] [--seeds N] [--max-ratio R]
"""

import argparse

import numpy as np
import numpy.typing as npt

import ostrel_core as oc
from regression_diabetes import load_data

Data = tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.float32], float]


class BlockRegressor(oc.Module):
    """10 -> 32 -> one hidden block of 32 -> 1, with or without the skip connection."""

    def __init__(self, residual: bool, width: int = 32) -> None:
        super().__init__()
        self.residual = residual
        self.stem = self.register_module("stem", oc.DenseLayer(10, width))
        self.act = self.register_module("act", oc.ReLULayer())
        self.block = self.register_module("block", oc.DenseLayer(width, width))
        self.out = self.register_module("out", oc.DenseLayer(width, 1))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        h = self.stem(x)
        branch = self.block(self.act(h))
        h = oc.add(h, branch) if self.residual else branch
        return self.out(self.act(h))


def held_out_mse(residual: bool, seed: int, epochs: int, data: Data) -> float:
    x_train, y_train, x_test, y_test, _ = data
    oc.set_seed(seed)  # both networks start from the same weights for a seed
    model = BlockRegressor(residual)
    train_loader = oc.DataLoader(x_train, y_train, batch_size=32, seed=seed)  # and see the same batches
    test_loader = oc.DataLoader(x_test, y_test, batch_size=len(x_test), shuffle=False)
    graph = oc.JITGraph(model, oc.SGD(0.01), oc.MSELoss(), oc.L2Regularizer(1e-3))
    graph.trace_batch(train_loader)
    graph.fast_fit(train_loader, test_loader, epochs=epochs, tol=1e-4, n_iter_no_change=30, verbose=False)
    return float(np.mean((model.predict(x_test) - y_test) ** 2))


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument(
        "--max-ratio", type=float, default=1.0, help="fail when the residual MSE exceeds this times the plain one"
    )
    args = parser.parse_args()

    data = load_data(seed=0)
    plain = float(np.mean([held_out_mse(False, seed, args.epochs, data) for seed in range(args.seeds)]))
    residual = float(np.mean([held_out_mse(True, seed, args.epochs, data) for seed in range(args.seeds)]))
    print(
        f"Mean held-out MSE over {args.seeds} seeds (standardised target): "
        f"plain {plain:.4f}, residual {residual:.4f}"
    )
    if not residual <= args.max_ratio * plain:
        raise SystemExit("the residual network did worse than the plain one")


if __name__ == "__main__":
    main()
