"""The command line: read the options, set the thread budget, run, print.

Nothing numeric is imported before `main` has put the thread budget in the
environment: NumPy, OpenBLAS, OpenMP and PyTorch read it when they load.
"""

import argparse
import json
import os
import sys

from .systems import DEFAULT_SYSTEMS, SYSTEM_NAMES
from .workloads import WORKLOADS, batch_sizes, predict_twin

THREAD_VARIABLES = (
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
)

DESCRIPTION = "Training speed of ostrel_core beside the tools a user would otherwise pick."


def parse_args(argv):
    parser = argparse.ArgumentParser(description=DESCRIPTION)
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="comma-separated workload keys (default: %(default)s)")
    parser.add_argument("--systems", default=",".join(DEFAULT_SYSTEMS),
                        help="comma-separated systems (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=None,
                        help="interleaved repeats, median reported (default 3, or 1 with --quick)")
    parser.add_argument("--threads", type=int, default=1, help="thread budget of every system (default 1)")
    parser.add_argument("--quick", action="store_true", help="few epochs and rows: a smoke run")
    parser.add_argument("--json", metavar="PATH", help="also write the results to this JSON file")
    parser.add_argument("--load", action="store_true",
                        help="run one CPU-bound competing process for the whole run (started and stopped here)")
    parser.add_argument("--predict", action="store_true",
                        help="time predict over all rows of each workload's model instead of training it")
    parser.add_argument("--instructions", action="store_true",
                        help="instead of timing, count ostrel_core's instructions for a short fixed run "
                             "of each workload under valgrind's callgrind")
    args = parser.parse_args(argv)
    args.workloads = [key.strip().upper() for key in args.workloads.split(",") if key.strip()]
    args.systems = [key.strip().lower() for key in args.systems.split(",") if key.strip()]
    for key in args.workloads:
        if key not in WORKLOADS:
            parser.error(f"unknown workload {key!r}; choose from {', '.join(WORKLOADS)}")
    for key in args.systems:
        if key not in SYSTEM_NAMES:
            parser.error(f"unknown system {key!r}; choose from {', '.join(SYSTEM_NAMES)}")
    if args.repeats is None:
        args.repeats = 1 if args.quick else 3
    if args.repeats < 1 or args.threads < 1:
        parser.error("--repeats and --threads must be at least 1")
    return args


def limit_threads_in_environment(threads):
    for variable in THREAD_VARIABLES:
        os.environ[variable] = str(threads)


def load_systems(chosen, threads):
    """Import each chosen system; one that cannot load is reported as n/a."""
    from .timing import Unavailable
    from .systems import system_classes

    wanted = {SYSTEM_NAMES[key] for key in chosen}
    loaded, notes, missing = [], [], {}
    for cls in system_classes():
        if cls.name not in wanted:
            continue
        system = cls()
        try:
            note = system.load()
        except Unavailable as error:
            missing[system.name] = str(error)
            continue
        except ImportError as error:
            missing[system.name] = f"not importable ({error.name or error})"
            continue
        if hasattr(system, "set_threads"):
            system.set_threads(threads)
        loaded.append(system)
        if note and note not in notes:
            notes.append(note)
    return loaded, notes, missing


def thread_report(threads):
    """Apply the budget to every native thread pool loaded so far and describe them."""
    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        return None, "threadpoolctl not installed"
    limiter = threadpool_limits(limits=threads)
    pools = []
    for pool in threadpool_info():
        # Name each pool's library and kernel: NumPy's BLAS and the engine's may differ.
        detail = " ".join(str(pool[k]) for k in ("version", "architecture") if pool.get(k))
        where = os.path.basename(pool["filepath"])
        pools.append(f"{pool['internal_api']} {detail} ({where})={pool['num_threads']}".replace("  ", " "))
    return limiter, "pools " + ", ".join(sorted(set(pools)))


def run_workload(wl, systems, args):
    """Interleaved repeats of every system on one workload; name -> summary dict or note."""
    from .data import initial_weights, make_data
    from .report import summarise
    from .timing import Unavailable

    epochs = wl.quick_epochs if args.quick else wl.epochs
    data = make_data(wl, args.quick)
    init = initial_weights(wl)
    steps = len(batch_sizes(data.rows, wl.batch))
    runs = {system.name: [] for system in systems}
    failures = {}
    for repeat in range(args.repeats):
        for system in systems:
            if system.name in failures:
                continue
            print(f"  {wl.key} {system.name}: repeat {repeat + 1}/{args.repeats}", file=sys.stderr, flush=True)
            try:
                runs[system.name].append(system.run(wl, data, init, epochs))
            except Unavailable as error:
                failures[system.name] = f"n/a: {error}"
            except Exception as error:  # one broken system must not hide the others
                failures[system.name] = f"failed: {type(error).__name__}: {error}"
    results = {name: summarise(r, steps) for name, r in runs.items() if r}
    results.update(failures)
    return results, epochs, data.rows, steps


def chosen_workloads(args):
    return [predict_twin(WORKLOADS[key]) if args.predict else WORKLOADS[key] for key in args.workloads]


def report_instructions(args):
    from .instructions import counted_work, measure
    from .report import print_table

    workloads = chosen_workloads(args)
    print("ostrel_core instruction counts under callgrind (one thread, synthetic data of each workload's shape)")
    counts = measure(workloads, args.predict)
    if isinstance(counts, str):
        print(f"n/a: {counts}")
        return 1
    rows = [[wl.key, counted_work(wl), f"{counts[wl.key]:,}"] for wl in workloads]
    print()
    print_table(rows, header=["wl", "counted work", "instructions"], numeric=(2,))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"instructions": counts, "predict": args.predict}, out, indent=2)
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    limit_threads_in_environment(args.threads)
    if args.instructions:
        return report_instructions(args)
    import numpy as np

    from .report import print_header, print_table

    systems, notes, missing = load_systems(args.systems, args.threads)
    limiter, pools = thread_report(args.threads)
    notes.insert(0, f"numpy {np.__version__}")
    chosen = {SYSTEM_NAMES[key] for key in args.systems}
    names = [name for name in SYSTEM_NAMES.values() if name in chosen]
    print_header(args, pools, notes, missing)

    competitor = start_competitor() if args.load else None
    try:
        rows, report = run_all(args, systems, names, missing)
    finally:
        if competitor is not None:
            competitor.kill()
            competitor.wait()
    print()
    print_table(rows)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=2)
    if limiter is not None:
        limiter.restore_original_limits()
    return 0


def start_competitor():
    """One process that keeps a core busy, as another training beside this one would."""
    import subprocess

    print("load: one competing CPU-bound process runs throughout")
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def run_all(args, systems, names, missing):
    from .report import workload_rows

    rows, report = [], {"threads": args.threads, "repeats": args.repeats, "quick": args.quick,
                        "load": args.load, "workloads": {}}
    for wl in chosen_workloads(args):
        key = wl.key
        try:
            results, epochs, data_rows, steps = run_workload(wl, systems, args)
        except ImportError as error:
            print(f"{key}: {wl.title}: n/a, its data needs {error.name}")
            continue
        print(f"{key}: {wl.title}; {data_rows} rows used, batch {wl.batch}, {wl.optimizer_text}, "
              f"1 + {epochs} epochs of {steps} steps")
        report["workloads"][key] = {"epochs": epochs, "rows": data_rows, "steps": steps, "systems": results}
        rows += workload_rows(wl, names, results, missing, args.threads, args.load)
    return rows, report
