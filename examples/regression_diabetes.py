"""Regression with ostrel_core: disease progression from scikit-learn's diabetes data.

442 patients, 10 numeric measurements each, and one target: a measure of
disease progression one year later. We standardise features and target, train
a small network with the mean-squared-error loss plus an L2 weight penalty,
and compare its held-out error with the trivial "predict the mean" baseline.

    python examples/regression_diabetes.py [--epochs N] [--l2 STRENGTH]
"""

import argparse

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_diabetes

import ostrel_core as oc

Array = npt.NDArray[np.float32]


class Regressor(oc.Module):
    """10 measurements -> 32 hidden units -> 1 value."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.register_module("hidden", oc.DenseLayer(10, 32))
        self.act = self.register_module("act", oc.ReLULayer())
        self.out = self.register_module("out", oc.DenseLayer(32, 1))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        return self.out(self.act(self.hidden(x)))


def load_data(seed: int) -> tuple[Array, Array, Array, Array, float]:
    """Standardised features and targets (targets as one column), an 80/20 split.

    Returns the four arrays and the target's standard deviation, which turns an
    error in standard units back into the data's own units.
    """
    data = load_diabetes()
    x = data.data.astype(np.float32)
    y = data.target.astype(np.float32).reshape(-1, 1)  # targets are a matrix too: one column
    order = np.random.default_rng(seed).permutation(len(x))
    split = len(x) * 4 // 5
    train, test = order[:split], order[split:]
    # Scale with the statistics of the training rows only.
    x_mean, x_std = x[train].mean(axis=0), x[train].std(axis=0)
    y_mean, y_std = y[train].mean(), y[train].std()
    x = (x - x_mean) / x_std
    y = (y - y_mean) / y_std
    return x[train], y[train], x[test], y[test], float(y_std)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--l2", type=float, default=1e-3, help="L2 penalty strength")
    parser.add_argument("--out", default="diabetes_regressor.weights.osw", help="weights file")
    args = parser.parse_args()

    oc.set_seed(0)
    x_train, y_train, x_test, y_test, y_std = load_data(seed=0)

    model = Regressor()
    train_loader = oc.DataLoader(x_train, y_train, batch_size=32)
    test_loader = oc.DataLoader(x_test, y_test, batch_size=len(x_test), shuffle=False)
    # MSELoss sums the squared errors of a row and averages over rows. The
    # regulariser adds (l2 / 2) * (sum of the squares of every trainable value,
    # biases included) to each batch loss, and its gradient l2 * w to the
    # parameters' gradients before the optimiser steps.
    graph = oc.JITGraph(model, oc.SGD(0.01), oc.MSELoss(), oc.L2Regularizer(args.l2))

    graph.trace_batch(train_loader)
    # fast_fit prints a progress line every tenth of the run, stops when the
    # validation loss has not improved by `tol` for `n_iter_no_change` epochs,
    # and leaves the model with the parameters of its best epoch.
    graph.fast_fit(train_loader, test_loader, epochs=args.epochs, tol=1e-4, n_iter_no_change=30)

    # Errors in the data's own units (the target's standard deviation is y_std).
    predictions = model.predict(x_test)
    rmse = float(np.sqrt(np.mean((predictions - y_test) ** 2))) * y_std
    baseline = float(np.sqrt(np.mean(y_test**2))) * y_std  # always predicting the training mean (0)
    print(f"Held-out RMSE: {rmse:.1f} (predicting the mean: {baseline:.1f})")

    model.save_weights(args.out)
    print(f"Saved {args.out}")
    if not rmse < baseline:
        raise SystemExit("the model did not beat the mean predictor")


if __name__ == "__main__":
    main()
