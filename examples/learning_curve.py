"""Epoch-by-epoch training with a learning curve, shared by the classifier examples.

`JITGraph.fast_fit` runs a whole training run natively and prints its progress,
but it keeps the per-epoch losses to itself. To draw a learning curve we drive
the epochs from Python instead, with the two calls fast_fit is made of:

- `fast_loop(loader)` replays the traced graph over every remaining batch of the
  loader (forward, loss, backward, optimiser step) and returns the sum of the
  batch losses and the number of batches;
- `evaluate(loader)` replays the forward pass only, in evaluation mode, and
  returns the mean batch loss.

Both release the interpreter lock and never call back into Python, so the
per-epoch Python code below costs next to nothing.
"""

import math

import numpy as np

import ostrel_core as oc


def train_epochs(
    graph: oc.JITGraph,
    model: oc.Module,
    train_loader: oc.DataLoader,
    val_loader: oc.DataLoader,
    epochs: int,
) -> tuple[list[float], list[float]]:
    """Train for `epochs` epochs and return the per-epoch (train, validation) losses.

    The graph must be traced already. Prints the same progress lines as
    fast_fit and, like fast_fit, leaves the model with the parameters of the
    epoch with the lowest validation loss.
    """
    print_every = max(1, epochs // 10)
    train_losses: list[float] = []
    val_losses: list[float] = []
    best_loss = math.inf
    best_values = [tensor.data.copy() for tensor in model.parameters()]

    for epoch in range(epochs):
        train_loader.reset()  # rewind and reshuffle: a fresh pass over the data
        loss_sum, batches = graph.fast_loop(train_loader)
        val_loader.reset()
        val_loss = graph.evaluate(val_loader)  # evaluation mode, no parameter update

        # The engine sums in single precision; dividing in single precision too
        # gives exactly the figures fast_fit prints.
        train_losses.append(float(np.float32(loss_sum) / np.float32(max(batches, 1))))
        val_losses.append(val_loss)
        if epoch % print_every == 0 or epoch == epochs - 1:
            print(f"Epoch {epoch} | Train Loss: {train_losses[-1]:g} | Val Loss: {val_loss:g}", flush=True)

        if val_loss < best_loss:
            # tensor.data is a view of the engine's storage: copy it to keep it.
            best_loss = val_loss
            best_values = [tensor.data.copy() for tensor in model.parameters()]

    # Writing through the views changes the parameters in place, so the traced
    # graph (which points at the same tensors) sees the restored values too.
    for tensor, values in zip(model.parameters(), best_values):
        tensor.data[...] = values
    return train_losses, val_losses


def save_learning_curve(path: str, train_losses: list[float], val_losses: list[float], title: str) -> bool:
    """Plot both loss curves into a PNG file; returns False when matplotlib is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")  # draw to a file, no display needed
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: skipping the learning-curve plot (pip install matplotlib)")
        return False

    epochs = range(len(train_losses))
    figure, axes = plt.subplots(figsize=(6, 4))
    axes.plot(epochs, train_losses, label="training loss (mean over batches)")
    axes.plot(epochs, val_losses, label="validation loss (evaluate)")
    axes.set_xlabel("epoch")
    axes.set_ylabel("loss")
    axes.set_title(title)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    print(f"Saved the learning curve to {path}")
    return True
