#!/usr/bin/env python3
"""Many independent trainings at once: models per minute, side by side in one run.

A hyper-parameter sweep, an ensemble or cross-validation trains many small models
that do not depend on each other. This script trains the same set of digits
classifiers (64-128-64-10, ReLU, dropout 0.1, Adam 0.001, batch 32, each model from
seeds of its own) in several ways and reports how many models per minute each way
gets through:

- one at a time, with one thread (and, with --default-threads, with the default
  thread count: on a loaded machine many times slower, for both systems);
- on W Python threads at once (W = the cores available), one engine thread each;
- in W worker processes, one thread each;

for ostrel_core and, the same way, for PyTorch eager. Process pools are started and
warmed up (imports done) before the clock starts; their start-up is shown apart.

Beside the wall time it reports the CPU time each training's thread spent per
model. On a shared machine the wall time depends on how many cores the others
leave free; the CPU time does not. When the CPU time per model on W threads is
that of one at a time, the threads cost nothing extra, and W free cores train W
times as many models per minute.

    python3 benchmarks/many_models.py [--models 8] [--epochs 40] [--repeats 3] [--quick]

Run it with PYTHONPATH=build/dev to measure a development build of ostrel_core.
"""

import argparse
import concurrent.futures
import hashlib
import json
import multiprocessing
import os
import sys
import time

import numpy as np

HIDDEN = (128, 64)
DROPOUT = 0.1
BATCH = 32
LR = 0.001
GOAL = 1.8  # ostrel_core on threads over one at a time, on two cores

_data = None  # (X, y) of this process, loaded once


def digits():
    global _data
    if _data is None:
        from sklearn.datasets import load_digits

        X, labels = load_digits(return_X_y=True)
        X = ((X - X.mean(axis=0)) / (X.std(axis=0) + 1e-6)).astype(np.float32)
        _data = X, np.eye(10, dtype=np.float32)[labels]
    return _data


def digest(arrays):
    """A short fingerprint of a model's final parameters, to compare runs bit for bit."""
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:12]


# ---- one training per system; module level so that worker processes can run it --


def train_ostrel(job):
    """Trains model number `index` for `epochs` epochs; returns the final loss, the
    digest and the CPU seconds of the calling thread (which, with one engine
    thread, does all the work)."""
    import ostrel_core as oc

    cpu = time.thread_time()
    index, epochs = job
    X, y = digits()
    s = 10 * index  # every random object gets its own seed: repeatable on any thread

    class Net(oc.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", oc.DenseLayer(64, HIDDEN[0], seed=s))
            self.act1 = self.register_module("act1", oc.ReLULayer())
            self.drop = self.register_module("drop", oc.DropoutLayer(DROPOUT, seed=s + 1))
            self.fc2 = self.register_module("fc2", oc.DenseLayer(HIDDEN[0], HIDDEN[1], seed=s + 2))
            self.act2 = self.register_module("act2", oc.ReLULayer())
            self.out = self.register_module("out", oc.DenseLayer(HIDDEN[1], 10, seed=s + 3))

        def forward(self, x):
            return self.out(self.act2(self.fc2(self.drop(self.act1(self.fc1(x))))))

    model = Net()
    loader = oc.DataLoader(X, y, BATCH, seed=s + 4)
    graph = oc.JITGraph(model, oc.Adam(LR), oc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=epochs, n_iter_no_change=epochs + 1, verbose=False)
    params = model.named_parameters()
    loss = graph.evaluate(oc.DataLoader(X, y, 512, shuffle=False))
    return loss, digest(params[k].data for k in sorted(params)), time.thread_time() - cpu


def train_torch(job):
    import torch

    cpu = time.thread_time()
    index, epochs = job
    X, y = digits()
    torch.manual_seed(index)
    model = torch.nn.Sequential(
        torch.nn.Linear(64, HIDDEN[0]),
        torch.nn.ReLU(),
        torch.nn.Dropout(DROPOUT),
        torch.nn.Linear(HIDDEN[0], HIDDEN[1]),
        torch.nn.ReLU(),
        torch.nn.Linear(HIDDEN[1], 10),
    )
    optimizer = torch.optim.Adam(model.parameters(), lr=LR)
    loss_fn = torch.nn.CrossEntropyLoss()
    features, labels = torch.from_numpy(X), torch.from_numpy(y.argmax(axis=1))
    rng = np.random.default_rng(index)
    for _ in range(epochs):
        order = torch.from_numpy(rng.permutation(len(X)))
        xs, ys = features[order], labels[order]
        for start in range(0, len(X), BATCH):
            optimizer.zero_grad()
            loss = loss_fn(model(xs[start : start + BATCH]), ys[start : start + BATCH])
            loss.backward()
            optimizer.step()
    model.eval()
    with torch.no_grad():
        loss = float(loss_fn(model(features), labels))
    return loss, digest(p.detach().numpy() for p in model.parameters()), time.thread_time() - cpu


SYSTEMS = {"ostrel": train_ostrel, "torch": train_torch}


def set_threads(system, count, this_thread=False):
    if system == "ostrel":
        import ostrel_core as oc

        oc.set_num_threads(count, this_thread=this_thread)
    else:
        import torch

        # PyTorch's intra-op count is process-wide; its threads then run one op each.
        torch.set_num_threads(count)


def default_threads(system):
    if system == "ostrel":
        import ostrel_core as oc

        return oc.get_num_threads()
    import torch

    return torch.get_num_threads()


def worker_start(system):
    """Initialiser of a pool's workers: imports, data and one thread each."""
    set_threads(system, 1, this_thread=True)
    digits()


# ---- the ways of running a batch of jobs ----------------------------------------


def one_at_a_time(system, jobs, threads):
    set_threads(system, threads)
    return [SYSTEMS[system](job) for job in jobs]


def on_threads(system, jobs, workers):
    with concurrent.futures.ThreadPoolExecutor(workers, initializer=worker_start, initargs=(system,)) as pool:
        return list(pool.map(SYSTEMS[system], jobs))


def in_processes(pool, system, jobs):
    return pool.map(SYSTEMS[system], jobs)


def best_of(repeats, run):
    """Shortest wall time over the repeats (the least disturbed by the machine's other
    work) and the results of that run."""
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        results = run()
        seconds = time.perf_counter() - start
        if best is None or seconds < best[0]:
            best = (seconds, results)
    return best


def measure(system, args, workers):
    jobs = [(i, args.epochs) for i in range(args.models)]
    default = default_threads(system)
    SYSTEMS[system]((0, 1))  # warm: imports, data and the first trace done
    rows = []
    for threads in sorted({default, 1} if args.default_threads else {1}, reverse=True):
        label = f"one at a time, {threads} thread{'s' if threads > 1 else ''}"
        rows.append((label, *best_of(args.repeats, lambda: one_at_a_time(system, jobs, threads))))
    set_threads(system, default)
    rows.append((f"{workers} threads, 1 thread each", *best_of(args.repeats, lambda: on_threads(system, jobs, workers))))
    start = time.perf_counter()
    context = multiprocessing.get_context("spawn")
    with context.Pool(workers, initializer=worker_start, initargs=(system,)) as pool:
        pool.map(SYSTEMS[system], [(0, 1)] * workers)  # warm: imports and first trace done
        startup = time.perf_counter() - start
        label = f"{workers} processes, 1 thread each"
        rows.append((label, *best_of(args.repeats, lambda: in_processes(pool, system, jobs))))
    return rows, startup


def spin(_):
    start = time.perf_counter()
    total = 0
    for i in range(3_000_000):
        total += i
    return time.perf_counter() - start


def free_cores(workers):
    """How many cores' worth of time the machine gives right now: W busy loops in
    W processes against one. A shared machine can give fewer than it has."""
    context = multiprocessing.get_context("spawn")
    with context.Pool(workers) as pool:
        pool.map(spin, range(workers))  # started and warm
        one = min(pool.map(spin, [0]) for _ in range(3))[0]
        start = time.perf_counter()
        pool.map(spin, range(workers), chunksize=1)
        together = time.perf_counter() - start
    return workers * one / together


def report(system, rows, startup, models):
    sequential = min(seconds for label, seconds, _ in rows if label.startswith("one at a time"))
    reference = [results for label, _, results in rows if label.startswith("one at a time, 1 thread")][0]
    print(f"\n{system}: {models} models")
    print(f"  {'how':32} {'wall s':>8} {'models/min':>11} {'x one at a time':>16} {'cpu s/model':>12} "
          f"{'mean loss':>10}  same models")
    table = {}
    for label, seconds, results in rows:
        losses = [loss for loss, _, _ in results]
        cpu = sum(seconds for _, _, seconds in results) / models
        same = "yes" if [d for _, d, _ in results] == [d for _, d, _ in reference] else "no"
        table[label] = {
            "seconds": seconds,
            "models_per_minute": 60 * models / seconds,
            "speedup": sequential / seconds,
            "cpu_per_model": cpu,
            "mean_loss": float(np.mean(losses)),
            "same_models": same == "yes",
        }
        print(
            f"  {label:32} {seconds:8.2f} {60 * models / seconds:11.1f} {sequential / seconds:16.2f} "
            f"{cpu:12.3f} {np.mean(losses):10.4f}  {same}"
        )
    print(f"  (process pool start-up, not counted: {startup:.1f} s)")
    return table


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=8, help="models per batch (default 8)")
    parser.add_argument("--epochs", type=int, default=40, help="epochs per model (default 40)")
    parser.add_argument("--repeats", type=int, default=3, help="runs per way, best kept (default 3)")
    parser.add_argument("--systems", default="ostrel,torch", help="comma-separated: ostrel,torch")
    parser.add_argument("--quick", action="store_true",
                        help="4 models, 2 epochs, 1 repeat, no machine check: a smoke run")
    parser.add_argument("--default-threads", action="store_true",
                        help="also time one at a time with each system's default thread count")
    parser.add_argument("--json", metavar="PATH", help="also write the results to this JSON file")
    args = parser.parse_args(argv)
    if args.quick:
        args.models, args.epochs, args.repeats = 4, 2, 1
    args.systems = [s for s in args.systems.split(",") if s]
    unknown = set(args.systems) - set(SYSTEMS)
    if unknown:
        parser.error(f"unknown systems: {', '.join(sorted(unknown))}")
    return args


def main(argv=None):
    args = parse_args(argv)
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    print(f"{workers} cores; {args.models} models of 64-{HIDDEN[0]}-{HIDDEN[1]}-10 on the digits, "
          f"{args.epochs} epochs each, batch {BATCH}; best of {args.repeats}")
    if not args.quick:
        print(f"machine now: {free_cores(workers):.2f} cores' worth of time free (busy loops in {workers} processes)")
    results = {}
    for system in args.systems:
        try:
            __import__("ostrel_core" if system == "ostrel" else system)
        except ImportError as e:
            print(f"\n{system}: n/a ({e})")
            continue
        rows, startup = measure(system, args, workers)
        results[system] = report(system, rows, startup, args.models)
    if "ostrel" in results and workers >= 2:
        speedup = results["ostrel"][f"{workers} threads, 1 thread each"]["speedup"]
        verdict = "met" if speedup >= GOAL else "MISSED"
        print(f"\ngoal: ostrel_core on threads >= {GOAL}x one at a time: {speedup:.2f}x, {verdict}")
    if not args.quick:
        print(f"machine now: {free_cores(workers):.2f} cores' worth of time free")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"workers": workers, "models": args.models, "epochs": args.epochs, "systems": results}, f,
                      indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
