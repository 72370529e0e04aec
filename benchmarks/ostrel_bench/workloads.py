"""What each workload trains: its data, its layers, its loss and optimizer, its goals.

Plain descriptions only; nothing numeric is imported here, so the command line can
be read before the thread budget is put in the environment.
"""

from dataclasses import dataclass, replace
from typing import ClassVar

SEED = 1234
ADAM_LR = 0.001
SGD_LR = 0.01
MOMENTUM = 0.9  # PyTorch's and scikit-learn's usual choice
ADAMW_DECAY = 0.01  # torch.optim.AdamW's default, and ostrel_core's AdamW's


# Data sources.


@dataclass(frozen=True)
class Digits:
    """scikit-learn's 8x8 digits, scaled to [0, 1], all 1797 rows."""


@dataclass(frozen=True)
class Classes:
    """Gaussian clusters around one random centre per class."""

    rows: int
    cols: int
    classes: int


@dataclass(frozen=True)
class Regression:
    """A random two-layer teacher plus noise, standardised: one target column."""

    rows: int
    cols: int


@dataclass(frozen=True)
class Text:
    """The Python standard library's own source as character ids (examples/char_transformer.py's
    text and vocabulary): rows of `length` ids, targets the same characters shifted by one."""

    chars: int
    length: int

    @property
    def rows(self):
        return (self.chars - 1) // self.length


# Layers, in the order the model applies them. `kind` names the layer in reports.


@dataclass(frozen=True)
class Dense:
    kind: ClassVar[str] = "dense"
    n_in: int
    n_out: int


@dataclass(frozen=True)
class ReLU:
    kind: ClassVar[str] = "relu"


@dataclass(frozen=True)
class BatchNorm:
    kind: ClassVar[str] = "bn"
    features: int


@dataclass(frozen=True)
class Dropout:
    kind: ClassVar[str] = "dropout"
    p: float


@dataclass(frozen=True)
class Conv:
    """Square convolution over c_in x height x width inputs."""

    kind: ClassVar[str] = "conv"
    c_in: int
    c_out: int
    height: int
    width: int
    kernel: int
    pad: int
    stride: int = 1


@dataclass(frozen=True)
class MaxPool:
    """Max pooling over channels x height x width inputs, stride equal to the window."""

    kind: ClassVar[str] = "maxpool"
    channels: int
    height: int
    width: int
    kernel: int


@dataclass(frozen=True)
class Residual:
    """x + f(x), f being `layers` in order (shape-preserving): the engine's `add`."""

    kind: ClassVar[str] = "residual"
    layers: tuple


def flat_layers(layers):
    """The layers in parameter order, the insides of residual blocks in place of them."""
    for layer in layers:
        if isinstance(layer, Residual):
            yield from flat_layers(layer.layers)
        else:
            yield layer


@dataclass(frozen=True)
class Transformer:
    """examples/char_transformer.py's model: token and position embeddings, `blocks` pre-norm
    blocks of causal attention and a GELU MLP (4 x width) with residual adds, a final norm and
    a dense layer per token to the vocabulary."""

    kind: ClassVar[str] = "transformer"
    vocab: int
    length: int
    width: int
    heads: int
    blocks: int


# Goals for ostrel_core, each shown only in runs with its thread budget when it has one.


@dataclass(frozen=True)
class RatioGoal:
    """ostrel_core's time per epoch at most `bound` times `system`'s."""

    system: str
    bound: float
    threads: int | None = None
    idle_only: bool = False  # not shown in runs with a competing process (--load)


@dataclass(frozen=True)
class StepGoal:
    """ostrel_core at most `bound` microseconds per step."""

    bound: float
    threads: int | None = None


@dataclass(frozen=True)
class Workload:
    key: str
    title: str
    data: Digits | Classes | Regression | Text
    layers: tuple
    # "ce" (softmax cross-entropy, one-hot targets), "token-ce" (its mean over every token of
    # every row, one id per token) or "mse" (sum over columns / rows)
    loss: str
    optimizer: str  # "adam" or "sgd", with the two options below
    batch: int
    epochs: int
    quick_rows: int | None  # rows kept by --quick (None: all)
    quick_epochs: int
    image: tuple | None = None  # (channels, height, width) of each input row for conv models
    inference: bool = False  # time `predict` over all rows (one batch) instead of training
    goals: tuple = ()
    momentum: float = 0.0  # SGD's momentum (PyTorch's form: b = g + momentum * b, w -= lr * b)
    weight_decay: float = 0.0  # Adam's decoupled weight decay (AdamW): w *= 1 - lr * weight_decay first
    predict_rows: int | None = None  # rows of the --predict pass (None: all the training rows)

    @property
    def lr(self):
        return ADAM_LR if self.optimizer == "adam" else SGD_LR

    @property
    def optimizer_text(self):
        """The optimizer and its options, as the table's workload line shows them."""
        if self.optimizer == "adam":
            name = f"AdamW (decay {self.weight_decay:g})" if self.weight_decay else "Adam"
        else:
            name = f"SGD (momentum {self.momentum:g})" if self.momentum else "SGD"
        return f"{name} lr {self.lr:g}"

    @property
    def has_conv(self):
        return any(isinstance(layer, Conv) for layer in flat_layers(self.layers))

    @property
    def is_sequence(self):
        return any(isinstance(layer, Transformer) for layer in self.layers)

    @property
    def is_plain_mlp(self):
        """Dense layers with ReLU between them: what MLPClassifier/MLPRegressor can express."""
        return all(isinstance(layer, (Dense, ReLU)) for layer in self.layers)

    @property
    def dense_dims(self):
        return [(layer.n_in, layer.n_out) for layer in self.layers if isinstance(layer, Dense)]


TORCH = "pytorch eager"
# Shown in runs that include the engine limited to one thread: more threads must
# never cost more than this.
ONE_THREAD = RatioGoal("ostrel_core 1 thread", 1.15)
# Where the work is large products or convolutions, two threads must pay: at
# least 1.7x the speed of one, that is at most 1 / 1.7 = 0.588x its time.
TWO_THREAD_GAIN = RatioGoal("ostrel_core 1 thread", 0.588, threads=2, idle_only=True)
# The convolutional networks people train: at most 0.6x PyTorch eager's time,
# with one thread and with two.
CNN_GOALS = (RatioGoal(TORCH, 0.6, threads=1), RatioGoal(TORCH, 0.6, threads=2), ONE_THREAD, TWO_THREAD_GAIN)

TINY_MLP = (Dense(64, 128), ReLU(), Dense(128, 64), ReLU(), Dense(64, 10))
MLP_784 = (Dense(784, 256), ReLU(), Dense(256, 128), ReLU(), Dense(128, 10))
MLP_800 = (Dense(784, 800), ReLU(), Dense(800, 10))
# MNIST's shape: 60000 images of 1 x 28 x 28, ten classes (synthetic, no download).
MNIST = Classes(60000, 28 * 28, 10)
MNIST_IMAGE = (1, 28, 28)
MNIST_TEST_ROWS = 10000  # predicted in one pass, as MNIST's test set would be


def residual_block(size):
    """Two 3x3 convolutions over 16 channels of size x size, ReLU between them."""
    return Residual((Conv(16, 16, size, size, 3, 1), ReLU(), Conv(16, 16, size, size, 3, 1)))



WORKLOADS = {
    w.key: w
    for w in (
        Workload(
            "A", "tiny MLP, digits 1797x64", Digits(), TINY_MLP,
            "ce", "adam", batch=32, epochs=200, quick_rows=None, quick_epochs=2,
            goals=(RatioGoal(TORCH, 0.2), RatioGoal("numpy loop", 0.3), StepGoal(60.0), ONE_THREAD),
        ),
        Workload(
            "B", "BLAS-bound MLP, 60000x784", Classes(60000, 784, 10), MLP_784,
            "ce", "sgd", batch=128, epochs=3, quick_rows=2048, quick_epochs=1,
            goals=(RatioGoal(TORCH, 0.8), RatioGoal("gemm floor", 1.3), ONE_THREAD, TWO_THREAD_GAIN),
        ),
        Workload(
            "C", "latency-bound regression, 100000x16", Regression(100000, 16),
            (Dense(16, 64), ReLU(), Dense(64, 64), ReLU(), Dense(64, 1)),
            "mse", "sgd", batch=16, epochs=3, quick_rows=4096, quick_epochs=1,
            goals=(RatioGoal(TORCH, 0.15), StepGoal(20.0), ONE_THREAD),
        ),
        Workload(
            "D", "normalised MLP, 20000x256", Classes(20000, 256, 10),
            (
                Dense(256, 512), BatchNorm(512), ReLU(), Dropout(0.2),
                Dense(512, 256), BatchNorm(256), ReLU(), Dense(256, 10),
            ),
            "ce", "adam", batch=64, epochs=5, quick_rows=1024, quick_epochs=1,
            goals=(RatioGoal(TORCH, 0.35), ONE_THREAD),
        ),
        Workload(
            "E", "small CNN, digits 1x8x8", Digits(),
            (Conv(1, 16, 8, 8, 3, 1), ReLU(), Conv(16, 32, 8, 8, 3, 1), ReLU(), Dense(32 * 8 * 8, 10)),
            "ce", "adam", batch=64, epochs=30, quick_rows=None, quick_epochs=2, image=(1, 8, 8),
            goals=(RatioGoal(TORCH, 0.5), ONE_THREAD),
        ),
        Workload(
            "F", "28x28 CNN, 20000x1x28x28", Classes(20000, 28 * 28, 10),
            (Conv(1, 8, 28, 28, 5, 0), ReLU(), Conv(8, 16, 24, 24, 5, 0), ReLU(), Dense(16 * 20 * 20, 10)),
            "ce", "sgd", batch=64, epochs=2, quick_rows=512, quick_epochs=1, image=(1, 28, 28),
            goals=CNN_GOALS,
        ),
        Workload(
            "G", "inference, workload B's model on 60000x784", Classes(60000, 784, 10), MLP_784,
            "ce", "sgd", batch=60000, epochs=5, quick_rows=2048, quick_epochs=1, inference=True,
            goals=(RatioGoal(TORCH, 0.8), ONE_THREAD, TWO_THREAD_GAIN),
        ),
        # LeNet's shape without the pooling: two convolutions, then two dense layers.
        Workload(
            "J", "LeNet-like CNN, 20000x1x28x28", Classes(20000, 28 * 28, 10),
            (
                Conv(1, 6, 28, 28, 5, 0), ReLU(), Conv(6, 16, 24, 24, 5, 0), ReLU(),
                Dense(16 * 20 * 20, 120), ReLU(), Dense(120, 10),
            ),
            "ce", "sgd", batch=64, epochs=2, quick_rows=512, quick_epochs=1, image=(1, 28, 28),
            goals=CNN_GOALS,
        ),
        # The models people train on MNIST: Adam, batch 128, one epoch of 60000 rows.
        Workload(
            "K", "LeNet-5 with max pooling, MNIST-shaped", MNIST,
            (
                Conv(1, 6, 28, 28, 5, 2), ReLU(), MaxPool(6, 28, 28, 2),
                Conv(6, 16, 14, 14, 5, 0), ReLU(), MaxPool(16, 10, 10, 2),
                Dense(16 * 5 * 5, 120), ReLU(), Dense(120, 84), ReLU(), Dense(84, 10),
            ),
            "ce", "adam", batch=128, epochs=1, quick_rows=4096, quick_epochs=1, image=MNIST_IMAGE,
            goals=CNN_GOALS, predict_rows=MNIST_TEST_ROWS,
        ),
        Workload(
            "L", "all-conv CNN, 5x5 stride 2, MNIST-shaped", MNIST,
            (
                Conv(1, 16, 28, 28, 5, 2, stride=2), ReLU(), Conv(16, 32, 14, 14, 5, 2, stride=2), ReLU(),
                Dense(32 * 7 * 7, 100), ReLU(), Dense(100, 10),
            ),
            "ce", "adam", batch=128, epochs=1, quick_rows=4096, quick_epochs=1, image=MNIST_IMAGE,
            goals=CNN_GOALS, predict_rows=MNIST_TEST_ROWS,
        ),
        Workload(
            "M", "residual CNN, 3x3 16 channels, MNIST-shaped", MNIST,
            (
                Conv(1, 16, 28, 28, 3, 1), ReLU(), MaxPool(16, 28, 28, 2),
                residual_block(14), ReLU(), MaxPool(16, 14, 14, 2),
                residual_block(7), ReLU(), Dense(16 * 7 * 7, 10),
            ),
            "ce", "adam", batch=128, epochs=1, quick_rows=4096, quick_epochs=1, image=MNIST_IMAGE,
            goals=CNN_GOALS, predict_rows=MNIST_TEST_ROWS,
        ),
        Workload(
            "N", "MLP 784-800-10, MNIST-shaped", MNIST, MLP_800,
            "ce", "adam", batch=128, epochs=1, quick_rows=4096, quick_epochs=1,
            goals=(ONE_THREAD, TWO_THREAD_GAIN),
        ),
        Workload(
            "O", "inference, MLP 784-800-10 on 10000x784", Classes(MNIST_TEST_ROWS, 28 * 28, 10), MLP_800,
            "ce", "adam", batch=10000, epochs=5, quick_rows=2048, quick_epochs=1, inference=True,
            goals=(RatioGoal(TORCH, 0.8), ONE_THREAD, TWO_THREAD_GAIN),
        ),
        # A small GPT-style language model, trained on every token of every row at once.
        Workload(
            "P", "char transformer, standard-library text", Text(300_000, 64), (Transformer(97, 64, 128, 4, 2),),
            "token-ce", "adam", batch=32, epochs=2, quick_rows=256, quick_epochs=1, weight_decay=ADAMW_DECAY,
            goals=(RatioGoal(TORCH, 0.7, threads=1), RatioGoal(TORCH, 0.7, threads=2), ONE_THREAD),
        ),
        # A's model and data with the two optimizers users most often pick instead.
        Workload(
            "H", "tiny MLP, digits 1797x64, SGD with momentum", Digits(), TINY_MLP,
            "ce", "sgd", batch=32, epochs=200, quick_rows=None, quick_epochs=2, momentum=MOMENTUM,
            goals=(RatioGoal(TORCH, 0.2), ONE_THREAD),
        ),
        Workload(
            "I", "tiny MLP, digits 1797x64, AdamW", Digits(), TINY_MLP,
            "ce", "adam", batch=32, epochs=200, quick_rows=None, quick_epochs=2, weight_decay=ADAMW_DECAY,
            goals=(RatioGoal(TORCH, 0.2), ONE_THREAD),
        ),
    )
}


def batch_sizes(rows, batch):
    """Row count of every batch of one pass, the short last one included."""
    sizes = [batch] * (rows // batch)
    if rows % batch:
        sizes.append(rows % batch)
    return sizes


def predict_twin(wl):
    """The workload's model timed on `predict` over all its rows (one batch, five
    passes) instead of trained, with the inference goal."""
    if wl.inference:
        return wl
    data = wl.data
    if wl.predict_rows is not None:
        data = replace(data, rows=wl.predict_rows)
    rows = 1797 if isinstance(data, Digits) else data.rows
    return replace(
        wl, title=f"predict, {wl.title}", data=data, batch=rows, epochs=5, quick_epochs=1, inference=True,
        goals=(RatioGoal(TORCH, 0.8), ONE_THREAD),
    )
