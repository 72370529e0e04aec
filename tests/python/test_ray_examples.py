"""The Ray examples on a real local Ray instance (two CPUs), started once for the module.

A sweep runs end to end and its trials give what the same training gives in this
process; a trial whose worker dies is reported while the others finish; and one
model trained over two actors with parameter averaging stays within a point of
single-process accuracy.
"""

import json
import math
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import ostrel_core as oc
from peers import require

require("sklearn", "the examples train on scikit-learn's digits")
ray = require("ray", "the examples run their trials and actors on Ray")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import digits_net  # noqa: E402
import ray_data_parallel  # noqa: E402
import ray_sweep  # noqa: E402
import train_digits  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    # The workers import this build of ostrel_core and the examples, wherever
    # they start.
    paths = [str(Path(oc.__file__).parent), str(EXAMPLES), os.environ.get("PYTHONPATH", "")]
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PYTHONPATH", os.pathsep.join(p for p in paths if p))
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


@pytest.fixture
def engine_threads():
    """The examples set the engine's thread count; give it back afterwards."""
    before = oc.get_num_threads()
    yield
    oc.set_num_threads(before)


def test_sweep_runs_end_to_end_and_saves_the_best_model(tmp_path, capsys):
    out = tmp_path / "best"
    ray_sweep.main(["--trials", "4", "--epochs", "8", "--out", str(out), "--min-accuracy", "0.8"])
    printed = capsys.readouterr().out
    assert "4 of 4 trials finished, 0 failed" in printed
    saved = json.loads((tmp_path / "best.json").read_text())
    config = ray_sweep.Config(**saved["config"])
    assert config in ray_sweep.sample_configs(4, seed=0)
    # The saved weights load into a fresh model of the best configuration and give
    # the test accuracy reported.
    *_, x_test, y_test = train_digits.split_data()
    model = digits_net.DigitsNet(config.width, config.dropout, seed=0)
    model.load_weights(str(out) + ".weights.osw")
    assert ray_sweep.accuracy(model, x_test, y_test) == saved["test_accuracy"] >= 0.8


def test_a_trial_on_a_worker_equals_the_same_trial_here():
    x, y, x_val, y_val, *_ = train_digits.split_data()
    config = ray_sweep.Config(lr=0.003, width=32, dropout=0.2)
    remote = ray.get(ray_sweep.run_trial.remote(5, config, (x, y, x_val, y_val), 4))
    _, graph = ray_sweep.fit(config, seed=5000, x=x, y=y, epochs=4, val=(x_val, y_val))
    assert remote["val_loss"] == graph.evaluate(oc.DataLoader(x_val, y_val, 256, shuffle=False))


def test_a_trial_whose_worker_dies_is_reported_and_the_sweep_goes_on(capsys):
    x, y, x_val, y_val, *_ = train_digits.split_data()
    configs = ray_sweep.sample_configs(3, seed=1)
    results, failures = ray_sweep.run_sweep(configs, (x, y, x_val, y_val), epochs=3, crash_trial=1)
    # Ray ran trial 1 once more on a fresh worker, which died too.
    assert failures == [(1, "WorkerCrashedError")]
    assert sorted(r["index"] for r in results) == [0, 2]
    assert all(math.isfinite(r["val_loss"]) for r in results)
    assert "trial   1 FAILED (WorkerCrashedError); the sweep goes on" in capsys.readouterr().out


def test_two_actors_with_parameter_averaging_stay_within_a_point_of_one_process(engine_threads, capsys):
    ray_data_parallel.main(["--actors", "2"])  # 20 epochs, averaging after each; exits on a larger gap
    printed = capsys.readouterr().out
    single = float(printed.split("one process:")[1].split("test accuracy ")[1].split("%")[0])
    parallel = float(printed.split("2 actors:")[1].split("test accuracy ")[1].split("%")[0])
    assert parallel >= single - 1.0 and parallel > 95.0, printed

