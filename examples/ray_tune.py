"""Hyper-parameter search on the digits with Ray Tune: ASHA stops poor trials early.

Each trial trains a digits classifier with `fast_fit` for one configuration of
learning rate, hidden width and dropout. After every epoch the fit's callback
saves a checkpoint (weights, the optimiser's full state and the resume file)
and hands it to Tune with the epoch's metrics (`tune.report`). Tune's ASHA
scheduler compares the trials at a few epoch counts (rungs) and stops those
below the best third there, so most of the epochs a plain sweep would spend on
poor configurations are never trained. The best trial's last checkpoint is then
checked on held-out test rows and its weights saved.

    python examples/ray_tune.py [--trials N] [--epochs E] [--out BASE]   # a local Ray instance
    python examples/ray_tune.py --address auto                          # the cluster this machine joined

A trial whose process dies is started again (`FailureConfig(max_failures=1)`)
from its latest checkpoint: `tune.get_checkpoint()` hands it back, and the trial
resumes the fit exactly where the checkpoint left it, with Adam's moments, the
generators and the loader's order, as if it had never stopped. `--kill-after K`
shows this: the first trial to finish K epochs dies before it reports the K-th,
and Tune resumes it from its checkpoint of epoch K - 1 (0: no trial dies).
"""

import argparse
import json
import os
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import ray
from ray import tune
from ray.tune.schedulers import ASHAScheduler
from ray.tune.search.basic_variant import BasicVariantGenerator

import ostrel_core as oc
from digits_net import Array, DigitsNet
from train_digits import accuracy, split_data

Data = tuple[Array, Array, Array, Array]  # training and validation features and targets

SEARCH_SPACE = {
    "lr": tune.loguniform(1e-4, 3e-2),
    "width": tune.choice([32, 64, 128, 256]),
    "dropout": tune.choice([0.0, 0.1, 0.2, 0.3]),
    "seed": tune.randint(0, 2**20),  # seeds every random object of the trial
}
CHECKPOINT = "digits"  # base name of the checkpoint files inside a checkpoint folder
PROGRESS = "progress.json"  # beside them: the epochs the checkpoint holds


Trial = tuple[DigitsNet, oc.JITGraph, oc.DataLoader, oc.DataLoader]  # model, graph, loaders


def new_trial(config: dict[str, Any], data: Data) -> Trial:
    """The model, graph, shuffling training loader and validation loader of one
    configuration; the same configuration builds the same trial on any worker."""
    x, y, x_val, y_val = data
    seed = config["seed"]
    model = DigitsNet(config["width"], config["dropout"], seed)
    loader = oc.DataLoader(x, y, batch_size=32, seed=seed + 5)
    graph = oc.JITGraph(model, oc.Adam(config["lr"]), oc.SoftmaxCrossEntropyLoss())
    return model, graph, loader, oc.DataLoader(x_val, y_val, batch_size=256, shuffle=False)


def fit(graph: oc.JITGraph, loader: oc.DataLoader, val_loader: oc.DataLoader, epochs: int,
        callback: Any = None) -> None:
    # tol=-inf: every epoch counts as an improvement, so fast_fit neither stops on
    # its own (ASHA decides) nor goes back to an earlier epoch at the end; each
    # checkpoint holds the epoch it reports.
    graph.fast_fit(loader, val_loader, epochs=epochs, tol=float("-inf"), verbose=False, callback=callback)


def claim(marker: Path) -> bool:
    """True for the first caller only, also across processes. The marker lives in
    a temporary folder of the driver's machine: on other nodes of a cluster the
    folder does not exist and no trial there claims it."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except (FileExistsError, FileNotFoundError):
        return False
    return True


def train_trial(config: dict[str, Any], data: Data, epochs: int, kill_after: int = 0,
                kill_marker: str = "") -> None:
    """A Tune trainable: one configuration, one report (and checkpoint) per epoch."""
    oc.set_num_threads(1)  # one CPU per trial, one engine thread
    model, graph, loader, val_loader = new_trial(config, data)
    x_val, y_val = data[2], data[3]

    checkpoint = tune.get_checkpoint()  # set when Tune restarts a failed trial
    resumed_from = 0
    if checkpoint is None:
        graph.trace_batch(loader)
    else:
        graph.trace_batch(loader, step=False)  # records the graph, trains nothing
        with checkpoint.as_directory() as folder:
            graph.load_checkpoint(os.path.join(folder, CHECKPOINT), dataloaders=[loader])
            resumed_from = json.loads(Path(folder, PROGRESS).read_text())["epoch"]

    def after_epoch(epoch: int, train_loss: float, val_loss: float) -> bool:
        done = epoch + 1  # epochs completed, counted from the start of the trial
        if done == kill_after and claim(Path(kill_marker)):
            Path(kill_marker).write_text(tune.get_context().get_trial_id())
            os._exit(1)  # the process dies without a word, as in a hard crash
        with tempfile.TemporaryDirectory() as folder:
            graph.save_checkpoint(os.path.join(folder, CHECKPOINT), dataloaders=[loader])
            Path(folder, PROGRESS).write_text(json.dumps({"epoch": done}))
            # Tune copies the folder into the trial's storage before report returns.
            tune.report(
                {"epoch": done, "train_loss": train_loss, "val_loss": val_loss,
                 "val_accuracy": accuracy(model, x_val, y_val), "resumed_from": resumed_from},
                checkpoint=tune.Checkpoint.from_directory(folder),
            )
        return False

    fit(graph, loader, val_loader, epochs, after_epoch)


def reported(result: tune.Result) -> tuple[dict[str, Any], dict[str, Any]]:
    """A trial's configuration and the metrics of its last report."""
    assert result.config is not None and result.metrics is not None
    return result.config, result.metrics


def load_trial_weights(result: tune.Result) -> DigitsNet:
    """The model of a finished trial, with the weights of its last checkpoint."""
    config, _ = reported(result)
    model = DigitsNet(config["width"], config["dropout"], config["seed"])
    assert result.checkpoint is not None
    with result.checkpoint.as_directory() as folder:
        model.load_weights(os.path.join(folder, CHECKPOINT + ".weights.osw"))
    return model


def describe(config: dict[str, Any]) -> str:
    return f"lr={config['lr']:.2e} width={config['width']:3d} dropout={config['dropout']:.1f}"


def run_tuner(data: Data, args: argparse.Namespace, kill_marker: str) -> tune.ResultGrid:
    trainable = tune.with_parameters(  # the arrays go to Ray's object store once
        train_trial, data=data, epochs=args.epochs, kill_after=args.kill_after, kill_marker=kill_marker
    )
    tuner = tune.Tuner(
        tune.with_resources(trainable, {"cpu": 1}),
        param_space=SEARCH_SPACE,
        tune_config=tune.TuneConfig(
            metric="val_loss",
            mode="min",
            num_samples=args.trials,
            search_alg=BasicVariantGenerator(random_state=args.seed),  # the same configurations every run
            reuse_actors=True,  # a trial that ends hands its worker process to the next
            # Rungs at grace, 3 grace, 9 grace, ... epochs: a trial goes on past a
            # rung only among the best third of the trials that reached it.
            scheduler=ASHAScheduler(time_attr="epoch", max_t=args.epochs, grace_period=args.grace,
                                    reduction_factor=3),
        ),
        run_config=tune.RunConfig(
            name="ray_tune_digits",
            storage_path=str(Path(args.storage).resolve()),
            failure_config=tune.FailureConfig(max_failures=1),
            verbose=0,
        ),
    )
    return tuner.fit()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--address", default=None,
                        help="Ray cluster to join ('auto' or HOST:PORT); default: start a local instance")
    parser.add_argument("--trials", type=int, default=32)
    parser.add_argument("--epochs", type=int, default=60, help="epochs of a trial that ASHA never stops")
    parser.add_argument("--grace", type=int, default=4, help="epochs every trial trains before ASHA may stop it")
    parser.add_argument("--seed", type=int, default=0, help="seed of the configuration sampler")
    parser.add_argument("--kill-after", type=int, default=3,
                        help="the first trial to finish this many epochs dies once (0: none)")
    parser.add_argument("--storage", default="ray_results", help="folder of Tune's trial results and checkpoints")
    parser.add_argument("--out", default="ray_tune_best", help="base path of the saved best model")
    parser.add_argument("--min-accuracy", type=float, default=0.9, help="fail below this test accuracy")
    args = parser.parse_args(argv)

    # On a cluster, Ray copies this folder to every node, so that workers can import
    # digits_net; ostrel_core itself must be installed on every node. The storage
    # folder must then be one that every node reaches (a shared file system).
    here = str(Path(__file__).resolve().parent)
    started = not ray.is_initialized()  # a caller may have started Ray already
    if started:
        ray.init(address=args.address, runtime_env={"working_dir": here} if args.address else None)
    print(f"Ray: {ray.cluster_resources().get('CPU', 0):.0f} CPUs")

    x, y, x_val, y_val, x_test, y_test = split_data()
    with tempfile.TemporaryDirectory() as marker_folder:
        kill_marker = os.path.join(marker_folder, "killed")
        start = time.perf_counter()
        results = run_tuner((x, y, x_val, y_val), args, kill_marker)
        seconds = time.perf_counter() - start
        killed = Path(kill_marker).read_text() if os.path.exists(kill_marker) else None

    finished = [reported(results[i])[1] for i in range(len(results)) if results[i].error is None]
    trained = sum(metrics["epoch"] for metrics in finished)
    stopped = sum(metrics["epoch"] < args.epochs for metrics in finished)
    print(f"{len(finished)} of {len(results)} trials finished, {results.num_errors} failed, in {seconds:.1f} s; "
          f"ASHA stopped {stopped} early; {trained} of {len(results) * args.epochs} possible epochs trained")
    for metrics in finished:
        if metrics["trial_id"] == killed:
            print(f"Trial {killed} was killed after {args.kill_after} epochs, resumed from its checkpoint of "
                  f"epoch {metrics['resumed_from']} and ended at epoch {metrics['epoch']}")
    if not finished:
        raise SystemExit("no trial finished")

    best = results.get_best_result(scope="last")
    config, metrics = reported(best)
    model = load_trial_weights(best)
    test_accuracy = accuracy(model, x_test, y_test)
    model.save_weights(args.out + ".weights.osw")
    with open(args.out + ".json", "w") as f:
        json.dump({"config": config, "epochs": metrics["epoch"], "val_loss": metrics["val_loss"],
                   "test_accuracy": test_accuracy}, f)
    print(f"Best trial {describe(config)} after {metrics['epoch']} epochs: val loss "
          f"{metrics['val_loss']:.4f}, test accuracy {test_accuracy:.2%} on {len(x_test)} images; "
          f"saved {args.out}.weights.osw and {args.out}.json")
    if started:
        ray.shutdown()
    if test_accuracy < args.min_accuracy:
        raise SystemExit("the best model did not meet expectations")


if __name__ == "__main__":
    main()
