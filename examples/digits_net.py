"""The digits model shared by the Ray examples, and the training run shared by
the convolutional examples.

Ray ships a task's Python code to its workers by pickling it: a function or a
model class defined in the script itself travels by value. The model lives in
this module because the tests and both Ray examples share it; the workers import
it by name, from the driver's own folder on this machine, or from the copy of
this folder that the examples hand to Ray on a cluster.
"""

import argparse
from collections.abc import Callable

import numpy as np
import numpy.typing as npt

import ostrel_core as oc
from learning_curve import save_learning_curve, train_epochs
from train_digits import accuracy, split_data

Array = npt.NDArray[np.float32]


class DigitsNet(oc.Module):
    """64 pixels -> width -> width -> 10 class scores, ReLU and dropout after each hidden layer.

    Every random object draws from a generator of its own, seeded from `seed`
    (seed ... seed + 4), so the same seed builds the same model on any worker,
    whatever else runs there.
    """

    def __init__(self, width: int, dropout: float, seed: int) -> None:
        super().__init__()
        self.fc1 = self.register_module("fc1", oc.DenseLayer(64, width, seed=seed))
        self.act1 = self.register_module("act1", oc.ReLULayer())
        self.drop1 = self.register_module("drop1", oc.DropoutLayer(dropout, seed=seed + 1))
        self.fc2 = self.register_module("fc2", oc.DenseLayer(width, width, seed=seed + 2))
        self.act2 = self.register_module("act2", oc.ReLULayer())
        self.drop2 = self.register_module("drop2", oc.DropoutLayer(dropout, seed=seed + 3))
        self.out = self.register_module("out", oc.DenseLayer(width, 10, seed=seed + 4))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        h = self.drop1(self.act1(self.fc1(x)))
        return self.out(self.drop2(self.act2(self.fc2(h))))


def train_image_classifier(
    make_model: Callable[[], oc.Module], description: str, name: str, epochs: int, min_accuracy: float, title: str
) -> None:
    """The main of a classifier that reads the digits as 1x8x8 images.

    Parses the command line (`name` is the default checkpoint base path and
    plot name; `epochs` and `min_accuracy` are the option defaults), trains the
    model that `make_model` builds after seeding, reports the held-out
    accuracy, saves a checkpoint and plots the learning curve under `title`.
    """
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--epochs", type=int, default=epochs)
    parser.add_argument("--out", default=name, help="checkpoint base path")
    parser.add_argument("--plot", default=f"{name}_curve.png", help="learning-curve PNG ('' for none)")
    parser.add_argument("--min-accuracy", type=float, default=min_accuracy, help="fail below this held-out accuracy")
    args = parser.parse_args()

    oc.set_seed(0)
    x_train, y_train, x_val, y_val, x_test, y_test = split_data(seed=0)

    model = make_model()
    train_loader = oc.DataLoader(x_train, y_train, batch_size=32)  # shuffles every epoch
    val_loader = oc.DataLoader(x_val, y_val, batch_size=128, shuffle=False)
    graph = oc.JITGraph(model, oc.Adam(0.002), oc.SoftmaxCrossEntropyLoss())

    # The convolutions spread each batch over the engine's threads
    # (oc.set_num_threads sets how many); the replay itself stays native. The
    # validation rows choose the epoch kept; the test rows only report.
    graph.trace_batch(train_loader)
    train_losses, val_losses = train_epochs(graph, model, train_loader, val_loader, args.epochs)

    held_out = accuracy(model, x_test, y_test)
    print(f"Held-out accuracy: {held_out:.2%} on {len(x_test)} images")
    graph.save_checkpoint(args.out)
    print(f"Saved {args.out}.weights.osw and {args.out}.opt.osw")

    if args.plot:
        save_learning_curve(args.plot, train_losses, val_losses, title)
    if held_out < args.min_accuracy:
        raise SystemExit("the trained model did not meet expectations")
