"""The many-models benchmark, run quickly end to end: every way of running the same
seeded trainings (one at a time, on threads, in processes) trains the very same
models, so its figures compare like with like."""

import json
import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "many_models.py"


def test_quick_run_trains_the_same_models_every_way(tmp_path):
    out = tmp_path / "results.json"
    process = subprocess.run(
        [sys.executable, str(BENCH), "--quick", "--systems", "ostrel", "--json", str(out)],
        capture_output=True, text=True, timeout=300,
    )
    assert process.returncode == 0, process.stderr
    results = json.loads(out.read_text())
    ways = results["systems"]["ostrel"]
    workers = results["workers"]
    expected = {"one at a time, 1 thread", f"{workers} threads, 1 thread each", f"{workers} processes, 1 thread each"}
    assert expected <= set(ways), sorted(ways)
    for way, row in ways.items():
        assert row["same_models"], way
        assert row["models_per_minute"] > 0 and row["mean_loss"] < 2.3, (way, row)
