"""Stop training, save a checkpoint, and resume later exactly where it stopped.

A checkpoint is two files: <base>.weights.osw (the model's named parameters)
and <base>.opt.osw (the optimiser's state: for Adam its step count and both
moment estimates). Resuming takes three steps, in this order:

1. build the same model, optimiser and loss again, and a JITGraph over them;
2. trace_batch: records the graph and registers the parameters with the
   optimiser, which resets Adam's moments and takes one step;
3. load_checkpoint: overwrites the weights and the optimiser state, undoing
   that step. Loading before the trace would be wiped out by the trace.

To show that nothing is lost, this script trains once straight through and
once with a checkpoint in the middle, and compares the final weights. The
loaders do not shuffle here: a checkpoint does not hold the shuffled order of
the rows, so a shuffled run resumes just as well but draws other batches.

    python examples/resume_training.py [--epochs N] [--resume-after K] [--out PATH]
"""

import argparse

import numpy as np
import numpy.typing as npt

import ostrel_core as oc
from train_digits import DigitsMLP, load_data

Array = npt.NDArray[np.float32]


def new_run(x: Array, y: Array) -> tuple[DigitsMLP, oc.JITGraph, oc.DataLoader]:
    """Model, graph and loader as a fresh process would build them, already traced."""
    oc.set_seed(0)  # same initial weights every time
    model = DigitsMLP()
    loader = oc.DataLoader(x, y, batch_size=64, shuffle=False)
    graph = oc.JITGraph(model, oc.Adam(0.001), oc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)
    return model, graph, loader


def train(graph: oc.JITGraph, loader: oc.DataLoader, epochs: int) -> None:
    # Plain passes over the data. (fast_fit would also do, but it returns to
    # the parameters of its best epoch, which makes the comparison less plain.)
    for _ in range(epochs):
        loader.reset()
        graph.fast_loop(loader)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=6, help="epochs in total")
    parser.add_argument("--resume-after", type=int, default=3, help="epochs before the checkpoint")
    parser.add_argument("--out", default="digits_resume", help="checkpoint base path")
    args = parser.parse_args()
    x_train, y_train, x_test, y_test = load_data(seed=0)

    # Reference: all epochs in one go.
    straight, graph, loader = new_run(x_train, y_train)
    train(graph, loader, args.epochs)

    # First session: train part of the way, save a checkpoint, and "exit".
    _, graph, loader = new_run(x_train, y_train)
    train(graph, loader, args.resume_after)
    graph.save_checkpoint(args.out)
    print(f"Saved {args.out}.weights.osw and {args.out}.opt.osw after {args.resume_after} epochs")
    del graph, loader

    # Second session: rebuild, trace, then load (in that order), and go on.
    resumed, graph, loader = new_run(x_train, y_train)
    graph.load_checkpoint(args.out)
    train(graph, loader, args.epochs - args.resume_after)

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
