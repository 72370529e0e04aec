"""Pooling forward and backward: ostrel_core against PyTorch eager, one thread each.

Each system runs the same training step on the same batches: x + b (b a zero
tensor that requires a gradient, so the pooling's input gradient is computed),
2-D pooling, a mean-squared-error loss, and the backward pass. The step is timed
once with the pooling and once without it; the difference is the pooling's own
forward and backward time per batch. ostrel_core replays the step natively with
fast_loop; PyTorch runs it eagerly.

    python benchmarks/pooling.py [--quick] [--repeats N]
"""

import argparse
import time

import numpy as np

import ostrel_core as oc

# (name, pooling, channels, side, kernel_size, stride, pad)
CASES = [
    ("max 2x2", "max", 16, 28, 2, 2, 0),
    ("max 3x3 s2 p1", "max", 16, 28, 3, 2, 1),
    ("avg 2x2", "avg", 16, 28, 2, 2, 0),
    ("avg 3x3 s2 p1", "avg", 16, 28, 3, 2, 1),
]
BATCH = 64


class Step(oc.Module):
    def __init__(self, pool):
        super().__init__()
        self.pool = self.register_module("pool", pool) if pool is not None else None

    def forward(self, x):
        shift = oc.alloc_tensor(*x.data.shape)
        shift.data[...] = 0.0
        h = oc.add(x, shift)
        return self.pool(h) if self.pool is not None else h


def ostrel_seconds(case, with_pool, X, batches):
    _, kind, channels, side, k, s, p = case
    layer = (oc.MaxPool2dLayer if kind == "max" else oc.AvgPool2dLayer)(channels, side, side, k, s, p)
    model = Step(layer if with_pool else None)
    out_cols = model.predict(X[:1]).shape[1]
    targets = np.zeros((len(X), out_cols), np.float32)
    loader = oc.DataLoader(X, targets, BATCH, shuffle=False)
    graph = oc.JITGraph(model, oc.SGD(0.0), oc.MSELoss())
    graph.trace_batch(loader)
    graph.fast_loop(loader)  # warm
    loader.reset()
    start = time.perf_counter()
    _, count = graph.fast_loop(loader)
    return (time.perf_counter() - start) / count


def torch_seconds(torch, case, with_pool, X, batches):
    _, kind, channels, side, k, s, p = case
    pool = torch.nn.functional.max_pool2d if kind == "max" else torch.nn.functional.avg_pool2d
    data = torch.from_numpy(X).reshape(len(X), channels, side, side)
    shift = torch.zeros(1, channels, side, side, requires_grad=True)

    def step(batch):
        h = batch + shift
        y = pool(h, k, stride=s, padding=p) if with_pool else h
        loss = (y**2).sum() / y.shape[0]
        shift.grad = None
        loss.backward()

    for start in range(0, len(X), BATCH):  # warm
        step(data[start : start + BATCH])
    count = 0
    start_time = time.perf_counter()
    for start in range(0, len(X), BATCH):
        step(data[start : start + BATCH])
        count += 1
    return (time.perf_counter() - start_time) / count


def main():
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few batches")
    parser.add_argument("--repeats", type=int, default=3, help="best of N runs")
    args = parser.parse_args()
    import torch

    torch.set_num_threads(1)
    oc.set_num_threads(1)
    batches = 4 if args.quick else 40
    print(f"{'case':<16}{'ostrel step us':>16}{'torch step us':>16}{'ostrel pool us':>16}{'torch pool us':>16}{'ratio':>8}")
    for case in CASES:
        _, _, channels, side, *_ = case
        X = np.random.default_rng(0).normal(size=(BATCH * batches, channels * side * side)).astype(np.float32)
        times = {}
        for system in ("ostrel", "torch"):
            for with_pool in (True, False):
                run = (lambda: ostrel_seconds(case, with_pool, X, batches)) if system == "ostrel" else (
                    lambda: torch_seconds(torch, case, with_pool, X, batches)
                )
                times[system, with_pool] = min(run() for _ in range(args.repeats))
        pool_o = times["ostrel", True] - times["ostrel", False]
        pool_t = times["torch", True] - times["torch", False]
        print(
            f"{case[0]:<16}{times['ostrel', True] * 1e6:>16.0f}{times['torch', True] * 1e6:>16.0f}"
            f"{pool_o * 1e6:>16.0f}{pool_t * 1e6:>16.0f}{pool_o / pool_t:>8.2f}"
        )


if __name__ == "__main__":
    main()
