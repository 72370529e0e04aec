"""The printed table: medians, ratios to ostrel_core, spreads and goals."""

import statistics

from .workloads import RatioGoal, StepGoal


def summarise(runs, steps):
    """One system's repeats on one workload as the figures the table shows."""
    per_epoch = statistics.median(r.per_epoch for r in runs)
    warmups = [r.warmup for r in runs if r.warmup is not None]
    spread = (max(r.per_epoch for r in runs) - min(r.per_epoch for r in runs)) / per_epoch * 100
    return {
        "warmup": statistics.median(warmups) if warmups else None,
        "per_epoch": per_epoch,
        "us_step": per_epoch / steps * 1e6,
        "loss": runs[-1].loss,
        "spread": spread if len(runs) > 1 else None,
    }


def fmt(value, entry):
    return "n/a" if value is None else format(value, entry)


def goal_text(wl, system_name, results, threads, loaded=False):
    """The goal cells for one row, as 'ostrel <= 0.2x: 0.13x met'."""
    ostrel = results.get("ostrel_core")
    cells = []
    for goal in wl.goals:
        if goal.threads is not None and goal.threads != threads:
            continue
        if loaded and getattr(goal, "idle_only", False):
            continue
        bound = goal.bound
        if isinstance(goal, RatioGoal) and goal.system == system_name:
            other = results.get(goal.system)
            if isinstance(ostrel, dict) and isinstance(other, dict):
                ratio = ostrel["per_epoch"] / other["per_epoch"]
                cells.append(f"ostrel <= {bound:g}x: {ratio:.2f}x {'met' if ratio <= bound else 'MISSED'}")
            else:
                cells.append(f"ostrel <= {bound:g}x: n/a")
        elif isinstance(goal, StepGoal) and system_name == "ostrel_core":
            if isinstance(ostrel, dict):
                us = ostrel["us_step"]
                cells.append(f"<= {bound:g} us/step: {us:.1f} {'met' if us <= bound else 'MISSED'}")
            else:
                cells.append(f"<= {bound:g} us/step: n/a")
    return "; ".join(cells)


def print_header(args, pools, notes, missing):
    mode = "quick smoke run (few rows and epochs)" if args.quick else "full run"
    print(f"ostrel_core training benchmark, {mode}: median of {args.repeats} interleaved repeat(s)")
    print(f"threads: {args.threads} for every system (OMP/OPENBLAS/MKL_NUM_THREADS={args.threads}, "
          f"torch.set_num_threads({args.threads}), threadpoolctl: {pools})")
    print("versions: " + "; ".join(notes))
    print("Each system trains 1 warm-up epoch (its time is 'warm-up s': trace, compilation) and then the")
    print("timed epochs; scikit-learn's single fit is timed whole and divided by all its epochs.")
    print("ostrel_core's timed epoch is loader.reset() + fast_loop (fast_fit would add snapshots and a restore).")
    print("'time / ostrel_core' is seconds per epoch over ostrel_core's from this run; 'spread %' is")
    print("(max - min) / median over the repeats; final loss is the mean batch loss of the last epoch.")
    for name, reason in missing.items():
        print(f"n/a: {name}: {reason}")
    print()


def workload_rows(wl, names, results, missing, threads, loaded=False):
    """The table rows of one workload, one per system in `names`."""
    ostrel = results.get("ostrel_core")
    rows = []
    for name in names:
        result = results.get(name, "n/a: not loaded (see above)" if name in missing else "not run")
        goals = goal_text(wl, name, results, threads, loaded)
        row = [wl.key if not rows else "", name]
        if isinstance(result, dict):
            ratio = result["per_epoch"] / ostrel["per_epoch"] if isinstance(ostrel, dict) else None
            row += [fmt(result["warmup"], ".3f"), fmt(result["per_epoch"], ".4f"),
                    fmt(result["us_step"], ".1f"), fmt(result["loss"], ".4f"),
                    fmt(ratio, ".2f"), fmt(result["spread"], ".1f"), goals]
        else:
            row += [""] * 6 + ["; ".join(filter(None, [result, goals]))]
        rows.append(row)
    return rows


HEADER = ["wl", "system", "warm-up s", "s/epoch", "us/step", "final loss",
          "time / ostrel_core", "spread %", "goal for ostrel_core"]


def print_table(rows, header=HEADER, numeric=range(2, len(HEADER) - 1)):
    """Left-aligned text columns, right-aligned numbers (the columns `numeric`), a
    blank line between workloads."""
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for index, row in enumerate(rows):
        if index and row[0]:
            print()
        cells = [c.rjust(w) if i in numeric else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip())
