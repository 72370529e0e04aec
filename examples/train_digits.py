"""Train a handwritten-digit classifier with ostrel_core.

The data set is scikit-learn's digits: 1797 grey 8x8 images of the digits 0-9.
We split them three ways: a small multi-layer perceptron trains on 60 % of them,
the validation loss on 20 % picks the best epoch, and the last 20 %, which
played no part in training or in that choice, gives the held-out accuracy.
Then we save a checkpoint, reload it into a freshly built model to show that
the saved weights reproduce the predictions exactly, and draw the learning
curve (when matplotlib is installed).

    python examples/train_digits.py [--epochs N] [--out PATH] [--plot PNG]
"""

import argparse

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_digits

import ostrel_core as oc
from learning_curve import save_learning_curve, train_epochs

Array = npt.NDArray[np.float32]


class DigitsMLP(oc.Module):
    """64 pixels -> 128 -> 64 -> 10 class scores, with ReLU between the layers."""

    def __init__(self) -> None:
        super().__init__()  # a Module subclass must call the base __init__
        # register_module hands the layer back, so it can be kept as an attribute.
        self.fc1 = self.register_module("fc1", oc.DenseLayer(64, 128))
        self.act1 = self.register_module("act1", oc.ReLULayer())
        self.fc2 = self.register_module("fc2", oc.DenseLayer(128, 64))
        self.act2 = self.register_module("act2", oc.ReLULayer())
        self.fc3 = self.register_module("fc3", oc.DenseLayer(64, 10))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        # Runs once, while the graph is traced; later batches replay natively.
        return self.fc3(self.act2(self.fc2(self.act1(self.fc1(x)))))


def load_data(seed: int) -> tuple[Array, Array, Array, Array]:
    """Pixels scaled to 0..1 (one image per row), one-hot targets, an 80/20 split."""
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # pixel values 0..16 -> 0..1
    y = np.eye(10, dtype=np.float32)[digits.target]  # one-hot rows
    order = np.random.default_rng(seed).permutation(len(x))
    split = len(x) * 4 // 5
    train, test = order[:split], order[split:]
    return x[train], y[train], x[test], y[test]


def split_data(seed: int = 0) -> tuple[Array, Array, Array, Array, Array, Array]:
    """Training, validation and test rows (features, one-hot targets) of the digits.

    The 80/20 split of load_data; the last quarter of the 80 % becomes the
    validation rows, so the three parts hold 1077, 360 and 360 images."""
    x, y, x_test, y_test = load_data(seed)
    cut = len(x) * 3 // 4
    return x[:cut], y[:cut], x[cut:], y[cut:], x_test, y_test


def accuracy(model: oc.Module, x: Array, y: Array) -> float:
    return float(np.mean(model.predict(x).argmax(axis=1) == y.argmax(axis=1)))


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--out", default="digits_mlp", help="checkpoint base path")
    parser.add_argument("--plot", default="digits_mlp_curve.png", help="learning-curve PNG ('' for none)")
    parser.add_argument("--min-accuracy", type=float, default=0.9, help="fail below this held-out accuracy")
    args = parser.parse_args()

    oc.set_seed(0)  # initial weights and shuffling repeat from run to run
    x_train, y_train, x_val, y_val, x_test, y_test = split_data(seed=0)

    model = DigitsMLP()
    train_loader = oc.DataLoader(x_train, y_train, batch_size=32, shuffle=True)
    val_loader = oc.DataLoader(x_val, y_val, batch_size=128, shuffle=False)
    graph = oc.JITGraph(model, oc.Adam(0.001), oc.SoftmaxCrossEntropyLoss())

    graph.trace_batch(train_loader)  # runs forward once, records the ops, takes one step
    # Prints "Epoch e | Train Loss: ... | Val Loss: ..." lines; keeps the epoch with
    # the lowest validation loss. The test rows stay unseen until the end: an epoch
    # chosen by its score on them would make that score look better than it is.
    train_losses, val_losses = train_epochs(graph, model, train_loader, val_loader, args.epochs)

    held_out = accuracy(model, x_test, y_test)
    print(f"Held-out accuracy: {held_out:.2%} on {len(x_test)} images")

    graph.save_checkpoint(args.out)  # writes <out>.weights.osw and <out>.opt.osw
    restored = DigitsMLP()
    restored.load_weights(args.out + ".weights.osw")
    same = np.array_equal(model.predict(x_test), restored.predict(x_test))
    print(f"Saved {args.out}.weights.osw; reloaded model predicts identically: {same}")

    if args.plot:
        save_learning_curve(args.plot, train_losses, val_losses, "Digits MLP: softmax cross-entropy")
    if not same or held_out < args.min_accuracy:
        raise SystemExit("the trained model did not meet expectations")


if __name__ == "__main__":
    main()
