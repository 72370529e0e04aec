"""Stop training, save a checkpoint, and resume later exactly where it stopped.

A checkpoint is three files: <base>.weights.osw (the model's named parameters),
<base>.opt.osw (the optimiser's state: for Adam its step count and both moment
estimates) and <base>.resume.osw (where fast_fit stands: the epochs done, the
early-stopping state, the learning rate and scheduler steps, the generators'
states and the loaders' order). Resuming takes four steps, in this order:

1. build the same model, optimiser, scheduler and loaders again, and a JITGraph;
2. trace_batch(loader, step=False): records the graph without training on it;
3. load_checkpoint(base, dataloaders=[...]): puts back the weights, the optimiser
   state and everything the resume file holds, over whatever the trace changed;
4. fast_fit with the run's total number of epochs: it goes on with the next one.

To show that nothing is lost, this script trains once straight through and once
with a checkpoint in the middle, with a shuffled loader, dropout and a step
schedule, and compares the final weights.

    python examples/resume_training.py [--epochs N] [--resume-after K] [--out PATH]
"""

import argparse

import numpy as np
import numpy.typing as npt

import ostrel_core as oc
from train_digits import load_data

Array = npt.NDArray[np.float32]


class DropoutMLP(oc.Module):
    """64 pixels -> 128 -> 10 class scores, with ReLU and dropout between."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.register_module("hidden", oc.DenseLayer(64, 128))
        self.act = self.register_module("act", oc.ReLULayer())
        self.drop = self.register_module("drop", oc.DropoutLayer(0.2))
        self.out = self.register_module("out", oc.DenseLayer(128, 10))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        return self.out(self.drop(self.act(self.hidden(x))))


def new_run(x: Array, y: Array) -> tuple[DropoutMLP, oc.JITGraph, oc.DataLoader]:
    """Model, graph and shuffling loader as a fresh process would build them."""
    oc.set_seed(0)  # same initial weights every time
    model = DropoutMLP()
    optimizer = oc.Adam(0.001)
    graph = oc.JITGraph(model, optimizer, oc.SoftmaxCrossEntropyLoss())
    graph.set_scheduler(oc.StepLR(optimizer, step_size=2, gamma=0.5))
    return model, graph, oc.DataLoader(x, y, batch_size=64, shuffle=True)


def fit(graph: oc.JITGraph, loader: oc.DataLoader, epochs: int) -> None:
    # tol=-inf: every epoch counts as an improvement, so fast_fit ends on the
    # last epoch's parameters rather than returning to an earlier best one.
    graph.fast_fit(loader, epochs=epochs, tol=float("-inf"), verbose=False)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=6, help="epochs in total")
    parser.add_argument("--resume-after", type=int, default=3, help="epochs before the checkpoint")
    parser.add_argument("--out", default="digits_resume", help="checkpoint base path")
    args = parser.parse_args()
    x_train, y_train, x_test, y_test = load_data(seed=0)

    # Reference: all epochs in one go.
    straight, graph, loader = new_run(x_train, y_train)
    graph.trace_batch(loader)
    fit(graph, loader, args.epochs)

    # First session: train part of the way, save a checkpoint, and "exit".
    _, graph, loader = new_run(x_train, y_train)
    graph.trace_batch(loader)
    fit(graph, loader, args.resume_after)
    graph.save_checkpoint(args.out, dataloaders=[loader])
    print(f"Saved {args.out}.weights.osw, .opt.osw and .resume.osw after {args.resume_after} epochs")
    del graph, loader

    # Second session: rebuild, trace without a step, load, and go on.
    resumed, graph, loader = new_run(x_train, y_train)
    graph.trace_batch(loader, step=False)
    graph.load_checkpoint(args.out, dataloaders=[loader])
    fit(graph, loader, args.epochs)

    same = all(
        np.array_equal(a.data, b.data)
        for a, b in zip(straight.named_parameters().values(), resumed.named_parameters().values())
    )
    accuracy = float(np.mean(resumed.predict(x_test).argmax(axis=1) == y_test.argmax(axis=1)))
    print(f"Resumed model after {args.epochs} epochs: held-out accuracy {accuracy:.2%}")
    print(f"Resumed weights equal the uninterrupted run's bit for bit: {same}")
    if not same:
        raise SystemExit("resuming from the checkpoint changed the training")


if __name__ == "__main__":
    main()
