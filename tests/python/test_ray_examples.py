"""The Ray examples on a real local Ray instance (two CPUs), started once for the module.

A Tune sweep lets ASHA stop poor trials early, and a trial killed halfway resumes
from its Tune checkpoint with everything the fit needs: its weights and Adam
state then equal those of the same trial trained without a break. Two Ray Train
workers, each reading its own shard, end with identical weights after their
all-reduces and reach the accuracy the README states.
"""

import json
import os
import re
import sys
from pathlib import Path

import pytest

import ostrel_core as oc
from peers import require

require("sklearn", "the examples train on scikit-learn's digits")
ray = require("ray", "the examples run their trials and workers on Ray")
require("ray.tune", "examples/ray_tune.py runs its sweep with Ray Tune (pip install 'ray[tune]')")
require("ray.train", "examples/ray_data_parallel.py trains with Ray Train (pip install 'ray[train,data]')")
require("torch", "the data-parallel workers all-reduce through torch.distributed")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
README = EXAMPLES.parent / "README.md"
sys.path.insert(0, str(EXAMPLES))
import digits_net  # noqa: E402
import ray_data_parallel  # noqa: E402
import ray_tune  # noqa: E402
import train_digits  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    # The workers import this build of ostrel_core and the examples, wherever
    # they start.
    paths = [str(Path(oc.__file__).parent), str(EXAMPLES), os.environ.get("PYTHONPATH", "")]
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PYTHONPATH", os.pathsep.join(p for p in paths if p))
        # Ray Train's controller looks at its workers every 2 s by default, so a
        # short training would wait for that; here it looks 10 times as often.
        patch.setenv("RAY_TRAIN_HEALTH_CHECK_INTERVAL_S", "0.2")
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


@pytest.fixture
def engine_threads():
    """The examples set the engine's thread count; give it back afterwards."""
    before = oc.get_num_threads()
    yield
    oc.set_num_threads(before)


def reports(trial_folder):
    """The metrics a trial reported, in order, as Tune recorded them."""
    return [json.loads(line) for line in (trial_folder / "result.json").read_text().splitlines()]


def test_a_process_title_set_after_the_environment_changed_survives_the_sanitizer(run_isolated):
    # Ray's processes change their environment, then set their title. Finding
    # the original argv then reads heap blocks around the moved environment,
    # which the sanitizer run must waive, or Ray loses an agent or a worker at
    # random and fails to start.
    result = run_isolated("""
        import os
        import ray._raylet
        first = next(iter(os.environ))
        os.environ[first] += "-changed"
        ray._raylet.setproctitle("ray::title")
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_tune_stops_poor_trials_and_resumes_a_killed_trial_exactly(tmp_path, capsys, engine_threads):
    storage, best = tmp_path / "results", tmp_path / "best"
    ray_tune.main(["--trials", "8", "--epochs", "6", "--grace", "2", "--kill-after", "2",
                   "--storage", str(storage), "--out", str(best), "--min-accuracy", "0.8"])
    printed = capsys.readouterr().out

    summary = re.search(r"^(\d+) of 8 trials finished, (\d+) failed, in [\d.]+ s; ASHA stopped (\d+) early; "
                        r"(\d+) of 48 possible epochs trained$", printed, re.M)
    assert summary, printed
    finished, failed, stopped, trained = map(int, summary.groups())
    assert (finished, failed) == (8, 0)
    assert stopped >= 1 and trained < 48

    # The killed trial started again from its checkpoint of epoch 1: its reports
    # go on from epoch 2, none is repeated, and all after the restart say so.
    killed = re.search(r"^Trial (\S+) was killed after 2 epochs, resumed from its checkpoint of epoch 1 "
                       r"and ended at epoch (\d+)$", printed, re.M)
    assert killed, printed
    (folder,) = (storage / "ray_tune_digits").glob(f"*_{killed.group(1)}_*")
    epochs = int(killed.group(2))
    history = reports(folder)
    assert [(r["epoch"], r["resumed_from"]) for r in history] == [(1, 0)] + [(e, 1) for e in range(2, epochs + 1)]

    # Its last checkpoint, written by the restarted process, holds the weights
    # and the optimiser state of the same trial trained here without a break.
    config = json.loads((folder / "params.json").read_text())
    last = max(folder.glob("checkpoint_*"))
    assert json.loads((last / ray_tune.PROGRESS).read_text()) == {"epoch": epochs}
    x, y, x_val, y_val, x_test, y_test = train_digits.split_data()
    oc.set_num_threads(1)  # as in the trial: results repeat at a fixed thread count
    _, graph, loader, val_loader = ray_tune.new_trial(config, (x, y, x_val, y_val))
    graph.trace_batch(loader)
    ray_tune.fit(graph, loader, val_loader, epochs)
    graph.save_checkpoint(tmp_path / "straight", dataloaders=[loader])
    for suffix in (".weights.osw", ".opt.osw"):
        trial_file = last / (ray_tune.CHECKPOINT + suffix)
        assert trial_file.read_bytes() == (tmp_path / ("straight" + suffix)).read_bytes(), suffix

    # The best trial's weights were saved and give the test accuracy reported.
    saved = json.loads((tmp_path / "best.json").read_text())
    model = digits_net.DigitsNet(saved["config"]["width"], saved["config"]["dropout"], saved["config"]["seed"])
    model.load_weights(str(best) + ".weights.osw")
    assert train_digits.accuracy(model, x_test, y_test) == saved["test_accuracy"] >= 0.8


# Ray Data's settings object (DataContext) warns about three deprecated fields
# whenever it is built, also with every field left at its default, as here.
@pytest.mark.filterwarnings("ignore::DeprecationWarning:ray.data.context")
def test_two_train_workers_read_their_own_shards_and_end_with_identical_weights(tmp_path, capsys, engine_threads):
    storage = tmp_path / "results"
    scale_out = README.read_text().split("## Scale out", 1)[1].split("\n## ", 1)[0]
    promised = float(re.search(r"reach at least\s+(\d+) %\s+test accuracy", scale_out).group(1))
    # The example exits non-zero below the accuracy given.
    ray_data_parallel.main(["--workers", "2", "--no-baseline", "--storage", str(storage),
                            "--min-accuracy", str(promised / 100)])
    printed = capsys.readouterr().out
    line = re.search(r"^2 worker\(s\): shards of \[(\d+), (\d+)\] rows, .* test accuracy ([\d.]+)%", printed, re.M)
    assert line, printed
    shards = int(line.group(1)), int(line.group(2))
    rows = len(ray_data_parallel.training_rows()[0])
    assert shards[0] == shards[1] == rows // 2  # every worker its half, none the whole
    assert float(line.group(3)) >= promised

    (checkpoint,) = [p for p in (storage / "digits_2_workers").glob("checkpoint_*") if p.is_dir()]
    weights = [(checkpoint / f"rank{rank}.weights.osw").read_bytes() for rank in (0, 1)]
    assert weights[0] == weights[1]
    # ... and they are trained weights, not the common starting point.
    start = digits_net.DigitsNet(ray_data_parallel.WIDTH, ray_data_parallel.DROPOUT, seed=ray_data_parallel.SEED)
    start.save_weights(tmp_path / "start.weights.osw")
    assert weights[0] != (tmp_path / "start.weights.osw").read_bytes()
