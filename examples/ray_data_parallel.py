"""One model trained by K Ray Train workers that average their weights among themselves.

Each worker reads its own shard of the training rows from Ray Data
(`ray.train.get_dataset_shard`), trains its copy of the model on it with
`fast_loop`, and after every E epochs the workers all-reduce their parameters
(sum, then divide by K) directly with each other, through the collective group
that Ray Train sets up between them (torch.distributed with its gloo backend,
which runs on CPUs). No parameter and no training row passes through the
driver. At the end every worker holds the same weights; each saves them into
the run's checkpoint, and the driver checks that they agree and measures the
test accuracy.

    python examples/ray_data_parallel.py [--workers K] [--epochs N] [--average-every E]
    python examples/ray_data_parallel.py --address auto     # the cluster this machine joined

The training rows are the digits with four shifted copies of each image (one
pixel up, down, left, right): five times the rows, so that an epoch holds enough
work to be worth spreading. Ray Data tasks make them (on a cluster they would
read files: `ray.data.read_parquet` and the like) and leave them in Ray's object
store in blocks; each worker pulls only the blocks of its shard. The run is made
once with one worker and once with K, for the speed-up and the accuracies to
compare (`--no-baseline` skips the one-worker run).

Only what named_parameters() holds is averaged: the weights and biases (and
batch-normalisation statistics, for a model that has them). Each worker keeps
its own Adam moments: they are running statistics of its own shard's gradients,
which come from the same distribution as every other shard's, and averaging
them too would triple the traffic (two moments per parameter).

torch is needed on the workers for the collective group only (`pip install
torch`, CPU build); the model is ostrel_core's, and the arrays reach
torch.distributed as NumPy arrays wrapped without a copy.
"""

import argparse
import os
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import ray
import ray.data
import ray.train
from ray.train.torch import TorchConfig, TorchTrainer

import ostrel_core as oc
from digits_net import Array, DigitsNet
from train_digits import accuracy, split_data

WIDTH, DROPOUT, LR, BATCH, SEED = 128, 0.1, 0.002, 32, 7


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


def training_rows() -> tuple[Array, Array]:
    """All training rows: the training and validation digits (no early stopping
    here) with their shifted copies."""
    x, y, x_val, y_val, _, _ = split_data()
    return with_shifted_copies(np.concatenate([x, x_val]), np.concatenate([y, y_val]))


def make_rows(batch: dict[str, Any]) -> dict[str, Any]:
    """Ray Data map: a block of row ids to those rows' pixels and one-hot targets
    (built from scikit-learn's copy of the digits, as a file reader would read them).

    Row ids index a fixed shuffle of the rows, so that every block, and so every
    worker's shard, is a sample of all the digits and all the shifts, not one
    shifted copy."""
    x, y = training_rows()
    rows = np.random.default_rng(SEED).permutation(len(x))[batch["id"]]
    return {"x": x[rows], "y": y[rows]}


def training_dataset() -> ray.data.Dataset:
    """The training rows as a Ray Dataset, made by Ray Data tasks and kept in the
    object store: built before training starts, so that the workers' CPUs are
    all theirs while they train."""
    rows = len(training_rows()[0])
    dataset: ray.data.Dataset = ray.data.range(rows, override_num_blocks=4).map_batches(make_rows).materialize()
    return dataset


def read_shard(shard: ray.data.DataIterator) -> tuple[Array, Array]:
    """This worker's rows: the blocks of its shard, pulled from the object store."""
    batches = list(shard.iter_batches(batch_size=1024, batch_format="numpy"))
    x = np.concatenate([b["x"] for b in batches]).astype(np.float32)
    y = np.concatenate([b["y"] for b in batches]).astype(np.float32)
    return x, y


def flat_parameters(model: oc.Module) -> Array:
    return np.concatenate([t.data.ravel() for t in model.named_parameters().values()])


def load_flat(model: oc.Module, flat: Array) -> None:
    start = 0
    for tensor in model.named_parameters().values():
        view = tensor.data
        view[...] = flat[start:start + view.size].reshape(view.shape)
        start += view.size


def train_worker(config: dict[str, Any]) -> None:
    """One worker: its shard, its copy of the model, all-reduce with the others."""
    import torch
    import torch.distributed as dist

    oc.set_num_threads(1)  # one CPU per worker, one engine thread
    rank = ray.train.get_context().get_world_rank()
    workers = ray.train.get_context().get_world_size()
    x, y = read_shard(ray.train.get_dataset_shard("train"))

    model = DigitsNet(WIDTH, DROPOUT, seed=SEED + 10 * rank)  # dropout masks of its own ...
    loader = oc.DataLoader(x, y, batch_size=BATCH, seed=SEED + 10 * rank + 5)
    graph = oc.JITGraph(model, oc.Adam(LR), oc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader, step=False)  # records the graph, trains nothing

    # ... but one starting point: rank 0's weights. The broadcast is also where
    # the workers meet before the clock starts.
    flat = flat_parameters(model)
    dist.broadcast(torch.from_numpy(flat), src=0)  # the tensor shares the array's memory
    load_flat(model, flat)

    start, cpu_start = time.perf_counter(), time.process_time()
    epochs, every = config["epochs"], config["average_every"]
    losses = []
    for epoch in range(epochs):
        loader.reset()
        loss_sum, batches = graph.fast_loop(loader)
        losses.append(loss_sum / batches)
        if (epoch + 1) % every == 0 or epoch + 1 == epochs:
            flat = flat_parameters(model)
            dist.all_reduce(torch.from_numpy(flat), op=dist.ReduceOp.SUM)
            load_flat(model, flat / np.float32(workers))
    seconds = time.perf_counter() - start  # the last all-reduce waited for every worker
    # The process's CPU time (gloo's threads included) does not depend on what
    # else the machine runs: on a loaded machine it shows the speed-up better.
    cpu_seconds = time.process_time() - cpu_start

    shards: list[Any] = [None] * workers
    dist.all_gather_object(shards, (len(x), cpu_seconds))
    with tempfile.TemporaryDirectory() as folder:
        # Every worker's file lands in the same checkpoint folder.
        model.save_weights(os.path.join(folder, f"rank{rank}.weights.osw"))
        ray.train.report({"seconds": seconds, "shard_rows": [rows for rows, _ in shards],
                          "cpu_seconds": max(cpu for _, cpu in shards), "train_loss": losses[-1]},
                         checkpoint=ray.train.Checkpoint.from_directory(folder))


def train_data_parallel(workers: int, epochs: int, average_every: int, storage: str) -> ray.train.Result:
    trainer = TorchTrainer(
        train_worker,
        train_loop_config={"epochs": epochs, "average_every": average_every},
        torch_config=TorchConfig(backend="gloo"),
        scaling_config=ray.train.ScalingConfig(num_workers=workers, use_gpu=False),
        datasets={"train": training_dataset()},  # split into one shard per worker
        run_config=ray.train.RunConfig(name=f"digits_{workers}_workers", storage_path=storage),
    )
    return trainer.fit()


def worker_models(result: ray.train.Result, workers: int) -> list[DigitsNet]:
    """Each worker's final model, read from the run's checkpoint."""
    assert result.checkpoint is not None
    models = []
    with result.checkpoint.as_directory() as folder:
        for rank in range(workers):
            model = DigitsNet(WIDTH, DROPOUT, seed=SEED)
            model.load_weights(os.path.join(folder, f"rank{rank}.weights.osw"))
            models.append(model)
    return models


def report(workers: int, args: argparse.Namespace, storage: str) -> tuple[float, float, float]:
    """Runs the training over `workers` workers and prints what it gave; returns
    the seconds per epoch, the busiest worker's CPU seconds per epoch and the
    test accuracy."""
    result = train_data_parallel(workers, args.epochs, args.average_every, storage)
    assert result.metrics is not None
    models = worker_models(result, workers)
    same = all(np.array_equal(flat_parameters(m), flat_parameters(models[0])) for m in models)
    *_, x_test, y_test = split_data()
    test_accuracy = accuracy(models[0], x_test, y_test)
    per_epoch = result.metrics["seconds"] / args.epochs
    cpu_per_epoch = result.metrics["cpu_seconds"] / args.epochs
    print(f"{workers} worker(s): shards of {result.metrics['shard_rows']} rows, {1000 * per_epoch:6.1f} ms per "
          f"epoch ({1000 * cpu_per_epoch:.1f} CPU ms in the busiest worker), final training loss {result.metrics['train_loss']:.4f}, test accuracy {test_accuracy:.2%}; "
          f"workers hold identical weights: {same}")
    if not same:
        raise SystemExit("the workers' weights differ after the last all-reduce")
    return per_epoch, cpu_per_epoch, test_accuracy


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--address", default=None,
                        help="Ray cluster to join ('auto' or HOST:PORT); default: start a local instance")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--epochs", type=int, default=20)
    parser.add_argument("--average-every", type=int, default=1, help="epochs between two all-reduces")
    parser.add_argument("--no-baseline", action="store_true", help="skip the one-worker run")
    parser.add_argument("--storage", default="ray_results", help="folder of Ray Train's runs and checkpoints")
    parser.add_argument("--min-accuracy", type=float, default=0.97, help="fail below this test accuracy")
    args = parser.parse_args(argv)

    here = str(Path(__file__).resolve().parent)  # shipped to a cluster's nodes, for digits_net
    started = not ray.is_initialized()  # a caller may have started Ray already
    if started:
        ray.init(address=args.address, runtime_env={"working_dir": here} if args.address else None)
    ray.data.DataContext.get_current().enable_progress_bars = False
    storage = str(Path(args.storage).resolve())

    rows = len(training_rows()[0])
    count = DigitsNet(WIDTH, DROPOUT, seed=SEED).num_parameters()
    print(f"{rows} training rows, {count} parameters ({4 * count / 1024:.0f} KiB), {args.epochs} epochs, "
          f"all-reduce every {args.average_every} epoch(s)")
    seconds, cpu, parallel_accuracy = report(args.workers, args, storage)
    if not args.no_baseline:
        one_seconds, one_cpu, one_accuracy = report(1, args, storage)
        print(f"speed-up per epoch, {args.workers} workers against 1: {one_seconds / seconds:.2f}x in wall time, "
              f"{one_cpu / cpu:.2f}x in the busiest worker's CPU time; "
              f"accuracy {100 * (parallel_accuracy - one_accuracy):+.2f} points")
    if started:
        ray.shutdown()
    if parallel_accuracy < args.min_accuracy:
        raise SystemExit("data-parallel training fell below the expected test accuracy")


if __name__ == "__main__":
    main()
