"""Hyper-parameter search on the digits with Ray: one trial per Ray task.

Each trial trains a digits classifier with `fast_fit` for one configuration of
learning rate, hidden width and dropout, and reports its validation loss. Trials
run side by side, one per CPU that Ray offers, on this machine or on a whole
cluster. The best configuration is then trained again on the training and
validation rows together, checked on held-out test rows, and saved.

    python examples/ray_sweep.py [--trials N] [--epochs E] [--out BASE]   # a local Ray instance
    python examples/ray_sweep.py --address auto                          # the cluster this machine joined

A trial is a plain Ray task: Ray schedules it on a free CPU and retries it once
on another worker if its worker process dies. A trial that still fails is
reported and the sweep goes on with the others (`--crash-trial K` shows this by
making trial K's worker die). Every object of a trial has a seed of its own, so
a trial's result does not depend on where or beside what it runs.
"""

import argparse
import json
import math
import os
import socket
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import ray

import ostrel_core as oc
from digits_net import Array, DigitsNet
from train_digits import accuracy, split_data

Data = tuple[Array, Array, Array, Array]  # training and validation features and targets

WIDTHS = (32, 64, 128, 256)
DROPOUTS = (0.0, 0.1, 0.2, 0.3)
LR_RANGE = (1e-4, 3e-2)  # sampled log-uniformly


@dataclass(frozen=True)
class Config:
    lr: float
    width: int
    dropout: float

    def __str__(self) -> str:
        return f"lr={self.lr:.2e} width={self.width:3d} dropout={self.dropout:.1f}"


def sample_configs(count: int, seed: int) -> list[Config]:
    """`count` random configurations; the same seed gives the same list."""
    rng = np.random.default_rng(seed)
    low, high = math.log(LR_RANGE[0]), math.log(LR_RANGE[1])
    return [
        Config(
            lr=float(math.exp(rng.uniform(low, high))),
            width=int(rng.choice(WIDTHS)),
            dropout=float(rng.choice(DROPOUTS)),
        )
        for _ in range(count)
    ]


def fit(config: Config, seed: int, x: Array, y: Array, epochs: int,
        val: tuple[Array, Array] | None = None) -> tuple[DigitsNet, oc.JITGraph]:
    """Trains a fresh model with `fast_fit`. With validation rows, fast_fit stops
    early on them and keeps the epoch with the lowest validation loss."""
    model = DigitsNet(config.width, config.dropout, seed)
    loader = oc.DataLoader(x, y, batch_size=32, seed=seed + 5)
    graph = oc.JITGraph(model, oc.Adam(config.lr), oc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)
    val_loader = None if val is None else oc.DataLoader(val[0], val[1], batch_size=256, shuffle=False)
    graph.fast_fit(loader, val_loader, epochs=epochs, verbose=False)
    return model, graph


# One CPU per trial, and one engine thread: trials fill the CPUs, not the threads.
# If the worker process dies (a crash, an out-of-memory kill, a lost node), Ray
# runs the trial once more on another worker.
@ray.remote(num_cpus=1, max_retries=1)
def run_trial(index: int, config: Config, data: Data, epochs: int, crash: bool = False) -> dict[str, Any]:
    if crash:
        os._exit(1)  # the worker process dies without a word, as in a hard crash
    oc.set_num_threads(1)
    start, cpu = time.perf_counter(), time.thread_time()
    x, y, x_val, y_val = data
    model, graph = fit(config, seed=1000 * index, x=x, y=y, epochs=epochs, val=(x_val, y_val))
    val_loader = oc.DataLoader(x_val, y_val, batch_size=256, shuffle=False)
    return {
        "index": index,
        "config": asdict(config),
        "val_loss": graph.evaluate(val_loader),
        "val_accuracy": accuracy(model, x_val, y_val),
        "seconds": time.perf_counter() - start,
        "cpu_seconds": time.thread_time() - cpu,  # the trial's own work, whatever else the machine runs
        "node": socket.gethostname(),
    }


def run_sweep(configs: list[Config], data: Data, epochs: int,
              crash_trial: int | None = None) -> tuple[list[dict[str, Any]], list[tuple[int, str]]]:
    """Runs one trial per configuration and reports each as it finishes.

    Returns the finished trials' results and the failed trials' (index, error).
    The data go to Ray's object store once and every trial reads them there."""
    data_ref = ray.put(data)
    pending = {
        run_trial.remote(i, config, data_ref, epochs, crash=(i == crash_trial)): i
        for i, config in enumerate(configs)
    }
    results: list[dict[str, Any]] = []
    failures: list[tuple[int, str]] = []
    while pending:
        ready, _ = ray.wait(list(pending), num_returns=1)
        index = pending.pop(ready[0])
        done = len(configs) - len(pending)
        try:
            result = ray.get(ready[0])
        except ray.exceptions.RayError as error:
            reason = type(error).__name__
            failures.append((index, reason))
            print(f"[{done:3d}/{len(configs)}] trial {index:3d} FAILED ({reason}); the sweep goes on", flush=True)
            continue
        results.append(result)
        print(
            f"[{done:3d}/{len(configs)}] trial {index:3d} {configs[index]}  val loss {result['val_loss']:.4f}  "
            f"val acc {result['val_accuracy']:.2%}  {result['seconds']:.1f} s on {result['node']}",
            flush=True,
        )
    return results, failures


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--address", default=None,
                        help="Ray cluster to join ('auto' or HOST:PORT); default: start a local instance")
    parser.add_argument("--trials", type=int, default=32)
    parser.add_argument("--epochs", type=int, default=60)
    parser.add_argument("--seed", type=int, default=0, help="seed of the configuration sampler")
    parser.add_argument("--out", default="ray_sweep_best", help="base path of the saved best model")
    parser.add_argument("--crash-trial", type=int, default=None, help="make this trial's worker die (a demo)")
    parser.add_argument("--min-accuracy", type=float, default=0.9, help="fail below this test accuracy")
    args = parser.parse_args(argv)

    # On a cluster, Ray copies this folder to every node, so that workers can import
    # digits_net; ostrel_core itself must be installed on every node.
    here = str(Path(__file__).resolve().parent)
    started = not ray.is_initialized()  # a caller may have started Ray already
    if started:
        ray.init(address=args.address, runtime_env={"working_dir": here} if args.address else None)
    print(f"Ray: {ray.cluster_resources().get('CPU', 0):.0f} CPUs")

    x, y, x_val, y_val, x_test, y_test = split_data()
    data = (x, y, x_val, y_val)
    configs = sample_configs(args.trials, args.seed)
    start = time.perf_counter()
    results, failures = run_sweep(configs, data, args.epochs, args.crash_trial)
    seconds = time.perf_counter() - start
    cpu = sum(r["cpu_seconds"] for r in results) / max(len(results), 1)
    print(f"{len(results)} of {len(configs)} trials finished, {len(failures)} failed, in {seconds:.1f} s "
          f"({60 * len(results) / seconds:.0f} trials per minute; {cpu:.2f} CPU s per trial)")
    if not results:
        raise SystemExit("no trial finished")

    ranked = sorted(results, key=lambda r: r["val_loss"])
    print("Best trials:")
    for r in ranked[:5]:
        print(f"  trial {r['index']:3d} {Config(**r['config'])}  val loss {r['val_loss']:.4f}")

    # The best configuration, trained again on training and validation rows together.
    best = Config(**ranked[0]["config"])
    model, _ = fit(best, seed=1000 * ranked[0]["index"], x=np.concatenate([x, x_val]),
                   y=np.concatenate([y, y_val]), epochs=args.epochs)
    test_accuracy = accuracy(model, x_test, y_test)
    model.save_weights(args.out + ".weights.osw")
    with open(args.out + ".json", "w") as f:
        json.dump({"config": asdict(best), "val_loss": ranked[0]["val_loss"], "test_accuracy": test_accuracy}, f)
    print(f"Best configuration {best}: test accuracy {test_accuracy:.2%} on {len(x_test)} images; "
          f"saved {args.out}.weights.osw and {args.out}.json")
    if started:
        ray.shutdown()
    if test_accuracy < args.min_accuracy:
        raise SystemExit("the best model did not meet expectations")


if __name__ == "__main__":
    main()
