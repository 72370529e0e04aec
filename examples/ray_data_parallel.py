"""One model trained over K Ray actors, each holding a shard of the digits.

Local SGD with periodic parameter averaging: every actor trains its own copy of
the model on its shard with `fast_loop` for E epochs; the driver then averages
the copies' parameters and sends the average back to every actor, which goes on
from there. The training rows are the digits with four shifted copies of each
image (one pixel up, down, left, right), five times the rows, so that an epoch
holds enough work to be worth spreading. The parameters travel as NumPy arrays of `named_parameters()`
through Ray's object store; nothing is written to disk. The same model is also
trained the ordinary way, in this process on all the rows, for the time per
epoch and the test accuracy to compare.

    python examples/ray_data_parallel.py [--actors K] [--epochs N] [--average-every E]
    python examples/ray_data_parallel.py --address auto        # the cluster this machine joined

Only what named_parameters() holds is averaged: the weights and biases (and
batch-normalisation statistics, for a model that has them). Each actor keeps its
own Adam moments: they are running statistics of its own shard's gradients,
which come from the same distribution as every other shard's, and moving them
too would triple the traffic (two moments per parameter).
"""

import argparse
import time
from pathlib import Path

import numpy as np
import ray

import ostrel_core as oc
from digits_net import Array, DigitsNet
from train_digits import accuracy, split_data

Parameters = dict[str, Array]
WIDTH, DROPOUT, LR, BATCH, SEED = 128, 0.1, 0.002, 32, 7


def parameters_of(model: oc.Module) -> Parameters:
    return {name: tensor.data.copy() for name, tensor in model.named_parameters().items()}


def load_parameters(model: oc.Module, parameters: Parameters) -> None:
    for name, tensor in model.named_parameters().items():
        tensor.data[...] = parameters[name]


def with_shifted_copies(x: Array, y: Array) -> tuple[Array, Array]:
    """The 8x8 images and copies moved by one pixel in each direction (zeros fill in)."""
    images = x.reshape(-1, 8, 8)
    copies = [images]
    for dy, dx in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        moved = np.zeros_like(images)
        moved[:, max(dy, 0):8 + min(dy, 0), max(dx, 0):8 + min(dx, 0)] = \
            images[:, max(-dy, 0):8 + min(-dy, 0), max(-dx, 0):8 + min(-dx, 0)]
        copies.append(moved)
    return np.concatenate(copies).reshape(-1, 64), np.concatenate([y] * len(copies))


def test_loss(model: oc.Module, x: Array, y: Array) -> float:
    """Mean softmax cross-entropy of the model's predictions."""
    scores = model.predict(x).astype(np.float64)
    scores -= scores.max(axis=1, keepdims=True)
    log_p = scores - np.log(np.exp(scores).sum(axis=1, keepdims=True))
    return float(-np.mean(np.sum(y * log_p, axis=1)))


def average(copies: list[Parameters]) -> Parameters:
    return {name: np.mean([c[name] for c in copies], axis=0, dtype=np.float32) for name in copies[0]}


@ray.remote(num_cpus=1)
class ShardTrainer:
    """One copy of the model, its optimiser and its shard of the training rows."""

    def __init__(self, shard: int, shards: int, x: Array, y: Array, start: Parameters) -> None:
        oc.set_num_threads(1)  # one CPU per actor, one engine thread
        rows = slice(shard, None, shards)  # every K-th row: shards of one distribution
        self.model = DigitsNet(WIDTH, DROPOUT, seed=SEED + 10 * (shard + 1))  # own dropout masks
        load_parameters(self.model, start)  # ... but the common starting point
        self.loader = oc.DataLoader(x[rows], y[rows], batch_size=BATCH, seed=SEED + 10 * (shard + 1) + 5)
        self.graph = oc.JITGraph(self.model, oc.Adam(LR), oc.SoftmaxCrossEntropyLoss())
        self.graph.trace_batch(self.loader)  # records the graph (and takes one step)
        load_parameters(self.model, start)  # undo that step: every copy starts equal

    def train(self, epochs: int) -> Parameters:
        for _ in range(epochs):
            self.loader.reset()
            self.graph.fast_loop(self.loader)
        return parameters_of(self.model)

    def load(self, parameters: Parameters) -> None:
        load_parameters(self.model, parameters)


def train_data_parallel(x: Array, y: Array, start: Parameters, actors: int, epochs: int,
                        average_every: int) -> tuple[Parameters, float]:
    """Trains over `actors` actors; returns the final averaged parameters and the
    seconds the training took (actors built and traced before the clock starts)."""
    trainers = [ShardTrainer.remote(k, actors, x, y, start) for k in range(actors)]  # type: ignore[attr-defined]
    ray.get([t.load.remote(start) for t in trainers])  # all built and traced
    begin = time.perf_counter()
    done, parameters = 0, start
    while done < epochs:
        round_epochs = min(average_every, epochs - done)
        copies = ray.get([t.train.remote(round_epochs) for t in trainers])  # the K copies come up
        parameters = average(copies)
        shared = ray.put(parameters)  # stored once, read by every actor
        ray.get([t.load.remote(shared) for t in trainers])
        done += round_epochs
    return parameters, time.perf_counter() - begin


def train_single(x: Array, y: Array, start: Parameters, epochs: int) -> tuple[DigitsNet, float]:
    """The same model trained in this process on all the rows, one engine thread."""
    oc.set_num_threads(1)
    model = DigitsNet(WIDTH, DROPOUT, seed=SEED + 10)
    loader = oc.DataLoader(x, y, batch_size=BATCH, seed=SEED + 15)
    graph = oc.JITGraph(model, oc.Adam(LR), oc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)
    load_parameters(model, start)
    begin = time.perf_counter()
    for _ in range(epochs):
        loader.reset()
        graph.fast_loop(loader)
    return model, time.perf_counter() - begin


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--address", default=None,
                        help="Ray cluster to join ('auto' or HOST:PORT); default: start a local instance")
    parser.add_argument("--actors", type=int, default=2)
    parser.add_argument("--epochs", type=int, default=20)
    parser.add_argument("--average-every", type=int, default=1, help="epochs between two averagings")
    parser.add_argument("--no-shifts", action="store_true", help="train on the plain digits only")
    parser.add_argument("--max-gap", type=float, default=1.0,
                        help="fail when the test accuracy falls more than this many points below single-process")
    args = parser.parse_args(argv)

    here = str(Path(__file__).resolve().parent)  # shipped to a cluster's nodes, for digits_net
    started = not ray.is_initialized()  # a caller may have started Ray already
    if started:
        ray.init(address=args.address, runtime_env={"working_dir": here} if args.address else None)

    x, y, x_val, y_val, x_test, y_test = split_data()
    x, y = np.concatenate([x, x_val]), np.concatenate([y, y_val])  # no early stopping here: all rows train
    if not args.no_shifts:
        x, y = with_shifted_copies(x, y)
    start = parameters_of(DigitsNet(WIDTH, DROPOUT, seed=SEED))
    count = sum(p.size for p in start.values())
    print(f"{len(x)} training rows, {count} parameters ({4 * count / 1024:.0f} KiB), {args.epochs} epochs")

    single, single_seconds = train_single(x, y, start, args.epochs)
    single_accuracy = accuracy(single, x_test, y_test)
    print(f"one process:      {1000 * single_seconds / args.epochs:6.1f} ms per epoch, "
          f"test accuracy {single_accuracy:.2%}, test loss {test_loss(single, x_test, y_test):.4f}")

    parameters, seconds = train_data_parallel(x, y, start, args.actors, args.epochs, args.average_every)
    model = DigitsNet(WIDTH, DROPOUT, seed=SEED)
    load_parameters(model, parameters)
    parallel_accuracy = accuracy(model, x_test, y_test)
    rounds = -(-args.epochs // args.average_every)
    print(f"{args.actors} actors:         {1000 * seconds / args.epochs:6.1f} ms per epoch, "
          f"test accuracy {parallel_accuracy:.2%}, test loss {test_loss(model, x_test, y_test):.4f} "
          f"(averaging every {args.average_every} epoch(s), {rounds} rounds)")
    # Per round each actor sends its copy up and reads the average back.
    print(f"object store traffic per averaging: {2 * args.actors} x {4 * count / 1024:.0f} KiB = "
          f"{2 * args.actors * 4 * count / 1024:.0f} KiB")
    print(f"speed-up per epoch: {single_seconds / seconds:.2f}x; accuracy gap: "
          f"{100 * (single_accuracy - parallel_accuracy):+.2f} points")
    if started:
        ray.shutdown()
    if parallel_accuracy < single_accuracy - args.max_gap / 100:
        raise SystemExit("data-parallel training fell too far below single-process accuracy")


if __name__ == "__main__":
    main()
