"""ostrel_core: the core engine of the ostrel package, written in C++."""

import collections.abc
import os
from typing import Callable, TypedDict, TypeVar, overload

import numpy as np
import numpy.typing as npt

__version__: str

_LayerT = TypeVar("_LayerT", bound=Layer)

def set_seed(seed: int) -> None:
    """
    Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.

    Args:
      seed: Seed value to apply to the global generators.
    """

def set_num_threads(num_threads: int, this_thread: bool = False) -> None:
    """
    Set how many threads the engine uses for convolutions and matrix products.

    Args:
      num_threads: Thread count, from 1 to 256. The default is the number of
        cores available to the process (OMP_NUM_THREADS when it is set).
      this_thread: Set the count of the calling thread only, which then wins
        over the process-wide count on that thread. Use it to train several
        models on several Python threads with one engine thread each.
    """

def get_num_threads() -> int:
    """
    Return how many threads the engine uses for work started on the calling thread.
    """

def add(a: Tensor, b: Tensor) -> Tensor:
    """
    Add two tensors of the same shape on the active tape.

    Usable inside a model's forward: the sum is recorded, replayed by the
    training loop and differentiated into both inputs.

    Args:
      a: Tensor of the active tape.
      b: Tensor of the active tape, shaped like a.

    Returns:
      The tape-owned sum.
    """

def concat(tensors: collections.abc.Sequence[Tensor]) -> Tensor:
    """
    Join tensors column-wise on the active tape.

    Usable inside a model's forward: the join is recorded, replayed by the
    training loop and differentiated into every input.

    Args:
      tensors: Tensors of the active tape with equal row counts, in column order.

    Returns:
      The tape-owned tensor holding their columns side by side.
    """

def alloc_tensor(rows: int, cols: int, requires_grad: bool = True) -> Tensor:
    """
    Allocate a tensor from the active tape's arena.

    Usable inside a model's forward, for the outputs of a Python op passed to
    record. The tensor keeps the tape alive while Python holds it.

    Args:
      rows: Number of rows.
      cols: Number of columns.
      requires_grad: Whether the tensor participates in autograd.

    Returns:
      The tape-owned tensor; its values are unspecified until written.
    """

def record(op: Op) -> None:
    """
    Run an op's forward now and record it on the active tape.

    Usable inside a model's forward: the training loop replays the op's
    forward and backward with every batch, taking the interpreter lock for
    them. The tape keeps the op alive for as long as it may replay it.

    Args:
      op: The op, whose tensors are already allocated.
    """

class Tensor:
    """
    Dense value-and-gradient container used by the autograd engine.

    Tensors store the forward value in row-major Eigen storage and, when
    gradients are enabled, a matching gradient buffer that is accumulated during
    backpropagation.
    """

    # The getters return writeable views of the tensor's storage; the setters
    # take any 1-D or 2-D numeric array-like and copy it (the shape may change).
    @property
    def data(self) -> npt.NDArray[np.float32]: ...
    @data.setter
    def data(self, value: npt.ArrayLike, /) -> None: ...
    @property
    def grad(self) -> npt.NDArray[np.float32]: ...
    @grad.setter
    def grad(self, value: npt.ArrayLike, /) -> None: ...
    @property
    def requires_grad(self) -> bool: ...
    @requires_grad.setter
    def requires_grad(self, value: bool, /) -> None: ...
    def __repr__(self) -> str: ...

class Op:
    """
    Base interface for a differentiable primitive recorded on the tape.

    Ops encapsulate a forward computation together with its adjoint so the tape
    can replay the graph without heap allocations in the training loop.
    """

    def __init__(self) -> None: ...
    def forward(self) -> None:
        """
        Execute the forward pass for the primitive.
        """

    def backward(self) -> None:
        """
        Accumulate gradients for the primitive inputs.
        """

class Tape:
    """
    Arena-style memory allocator and operation replay log.

    The tape owns all transient tensors it allocates. Callers receive raw
    pointers for convenience, but the lifetime is tied to the tape and must not
    be managed manually.
    """

    def __init__(self, record_ops: bool = True) -> None:
        """
        Construct a tape that optionally records ops for replay.

        Args:
          record_ops: Whether ops should be stored for backward replay.
        """

    @property
    def record_ops(self) -> bool: ...
    @record_ops.setter
    def record_ops(self, value: bool, /) -> None: ...
    def alloc_tensor(self, rows: int, cols: int, requires_grad: bool = True) -> Tensor:
        """
        Allocate a tensor from the tape's arena.

        Args:
          rows: Number of rows.
          cols: Number of columns.
          requires_grad: Whether the tensor participates in autograd.

        Returns:
          Pointer to the tape-owned tensor.
        """

    def push_tensor(self, data: npt.ArrayLike, requires_grad: bool = True) -> Tensor:
        """
        Copy a dense matrix into tape-owned storage.

        Args:
          data: Matrix value to push.
          requires_grad: Whether the resulting tensor requires gradients.

        Returns:
          Pointer to the tape-owned tensor.
        """

    def record_op(self, op: Op) -> None:
        """
        Record an op for future replay if recording is enabled.
        """

    def backward(self) -> None:
        """
        Alias for replaying the backward pass.
        """

    def reset(self) -> None:
        """
        Clear the recorded graph and rewind arena allocation.
        """

class Layer:
    """
    Abstract building block for differentiable model components.
    """

    def parameters(self) -> list[Tensor]:
        """
        Return mutable pointers to trainable parameters.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Run the layer on tape-owned input storage.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...
    def train(self, mode: bool = True) -> None:
        """
        Set the training mode for this layer.
        """

    def eval(self) -> None:
        """
        Set the evaluation mode for this layer.
        """

class Module(Layer):
    """
    Composite layer that manages submodules and persistence utilities.
    """

    def __init__(self) -> None: ...
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Run the layer on tape-owned input storage.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float32]:
        """
        Execute a forward pass without tracking gradients.

        Args:
          X: Input matrix.

        Returns:
          The predicted output matrix.
        """

    def parameters(self) -> list[Tensor]:
        """
        Collect all trainable tensors from child modules.

        Returns:
          Flat list of parameter tensors.
        """

    def named_parameters(self) -> dict[str, Tensor]:
        """
        Collect recursively prefixed named parameters.

        Returns:
          Key-value map of parameter strings to tensors.
        """

    def save_weights(self, filepath: str | os.PathLike[str]) -> None:
        """
        Serialize model parameters to a binary .osw file.

        Args:
          filepath: Target file destination.
        """

    def load_weights(self, filepath: str | os.PathLike[str], *, strict: bool = False) -> None:
        """
        Load and map parameters from a binary .osw file robustly.

        Args:
          filepath: Source file.
        """

    def register_module(self, name: str, layer: _LayerT) -> _LayerT:
        """
        Register a child layer with a specific string identifier.

        Args:
          name: The identifier for the layer (e.g., "fc1").
          layer: Layer to append to the module hierarchy.

        Returns:
          The same layer pointer for fluent composition.
        """

    def summary(self, input_width: int) -> str:
        """
        A text table of the registered layers: name, type, output width for one sample of
        input_width features, and parameter count; then the totals.
        """

    def num_parameters(self) -> int:
        """
        The number of trainable parameter elements, each shared tensor counted once.
        """

class DataLoader:
    """
    Mini-batch iterator over dense feature and target matrices.

    Handles zero-copy slicing of the dataset and optional epoch reshuffling.
    """

    def __init__(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        batch_size: int,
        shuffle: bool = True,
        drop_last: bool = False,
        *,
        seed: int | None = None,
    ) -> None:
        """
        Build a loader from in-memory feature and target matrices.

        Args:
          X: Feature matrix with samples in rows.
          y: Target matrix with matching row count.
          batch_size: Number of samples per batch.
          shuffle: Whether to shuffle rows at the start of each epoch.
          drop_last: Whether to drop the final partial batch.
        """

    def reset(self) -> None:
        """
        Reset iteration state and reshuffle if enabled.
        """

class Loss:
    """
    Objective function that produces a scalar training signal.
    """

    def forward(self, predictions: Tensor, targets: Tensor) -> float:
        """
        Bind tensors and compute the forward loss.
        """

class MSELoss(Loss):
    """
    Mean-squared-error objective for regression.
    """

    def __init__(self) -> None: ...

class SoftmaxCrossEntropyLoss(Loss):
    """
    Numerically stable softmax cross-entropy for classification.
    """

    def __init__(self, *, class_indices: bool = False) -> None: ...
    @property
    def class_indices(self) -> bool:
        """
        Whether targets are one column of class ids rather than one-hot rows.
        """

class BCEWithLogitsLoss(Loss):
    """
    Binary cross-entropy on logits for binary and multi-label outputs, stable for large logits.
    """

    def __init__(self) -> None: ...

class Regularizer:
    """
    Penalty term applied to trainable parameters during optimization.
    """

class L2Regularizer(Regularizer):
    """
    L2 weight decay regularizer.
    """

    def __init__(self, l2: float = 0.0001) -> None:
        """
        Construct the regularizer with the desired penalty strength.

        Args:
          l2: Coefficient applied to the squared-norm penalty.
        """

class Optimizer:
    """
    Base class for parameter update rules.
    """

    @property
    def learning_rate(self) -> float:
        """
        Step size of the next update; schedulers change it between epochs.
        """
    @learning_rate.setter
    def learning_rate(self, value: float, /) -> None: ...

class SGD(Optimizer):
    """
    Plain stochastic gradient descent optimizer.
    """

    def __init__(
        self, learning_rate: float = 0.01, *, momentum: float = 0.0, nesterov: bool = False, weight_decay: float = 0.0
    ) -> None:
        """
        Construct SGD with the supplied learning rate.

        Args:
          learning_rate: Step size used for parameter updates.
        """

class Adam(Optimizer):
    """
    Adam optimizer with first/second moment estimates.
    """

    def __init__(
        self,
        learning_rate: float = 0.001,
        *,
        beta1: float = 0.9,
        beta2: float = 0.999,
        eps: float = 1e-08,
        weight_decay: float = 0.0,
        decoupled_weight_decay: bool = False,
    ) -> None:
        """
        Construct Adam with the supplied learning rate.

        Args:
          learning_rate: Base step size used for updates.
        """

class Scheduler:
    """
    Base class for learning rate scheduling.
    """

class StepLR(Scheduler):
    """
    Decays the learning rate of each parameter group by gamma every step_size epochs.
    """

    def __init__(self, optimizer: Optimizer, step_size: int, gamma: float = 0.1) -> None: ...
    def step(self) -> None: ...

class AdamW(Adam):
    """
    Adam with decoupled weight decay.
    """

    def __init__(
        self,
        learning_rate: float = 0.001,
        *,
        beta1: float = 0.9,
        beta2: float = 0.999,
        eps: float = 1e-08,
        weight_decay: float = 0.01,
    ) -> None:
        """
        Construct AdamW.

        Args:
          learning_rate: Base step size used for updates.
          beta1, beta2: Decay rates of the first and second moment estimates, in [0, 1).
          eps: Added to the denominator for numerical stability.
          weight_decay: Each step first multiplies every parameter by 1 - learning_rate * weight_decay.
        """

class CosineAnnealingLR(Scheduler):
    """
    Anneals the learning rate from its starting value to eta_min along a half cosine over t_max epochs.
    """

    def __init__(self, optimizer: Optimizer, t_max: int, eta_min: float = 0.0) -> None: ...
    def step(self) -> None: ...

class DenseLayer(Layer):
    """
    Fully connected affine layer with learned weights and bias.
    """

    def __init__(self, input_dim: int, output_dim: int, *, seed: int | None = None) -> None:
        """
        Create a dense layer with Glorot-style uniform initialization.

        Args:
          input_dim: Number of input features.
          output_dim: Number of output features.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply the affine transform and record the corresponding tape ops.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...
    def get_weights(self) -> npt.NDArray[np.float32]:
        """Access the current weight matrix."""

    def get_bias(self) -> npt.NDArray[np.float32]:
        """Access the current bias row vector."""

class ReLULayer(Layer):
    """
    Elementwise rectified linear activation.
    """

    def __init__(self) -> None: ...
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply ReLU to the incoming activation tensor.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...

class LeakyReLULayer(Layer):
    """
    Elementwise leaky rectified linear activation.
    """

    def __init__(self, alpha: float = 0.01) -> None:
        """
        Construct a leaky ReLU layer with the given negative slope.

        Args:
          alpha: Slope applied to negative activations.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply leaky ReLU to the incoming activation tensor.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...

class DropoutLayer(Layer):
    """
    Randomly zeroes some of the elements of the input tensor.
    """

    def __init__(self, p: float = 0.5, *, seed: int | None = None) -> None:
        """
        Create a Dropout layer.

        Args:
          p: Probability of an element to be zeroed. Default: 0.5
        """

    def forward(self, input: Tensor, /) -> Tensor: ...
    def __call__(self, input: Tensor, /) -> Tensor: ...

class SigmoidLayer(Layer):
    """
    Elementwise logistic sigmoid activation, 1 / (1 + exp(-x)).
    """

    def __init__(self) -> None: ...
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply the sigmoid to the incoming activation tensor.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...

class TanhLayer(Layer):
    """
    Elementwise hyperbolic tangent activation.
    """

    def __init__(self) -> None: ...
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply tanh to the incoming activation tensor.
        """

    def __call__(self, input: Tensor, /) -> Tensor: ...

class BatchNorm1dLayer(Layer):
    """
    Applies Batch Normalization over a 1D input tensor.
    """

    def __init__(self, num_features: int, eps: float = 1e-05, momentum: float = 0.1) -> None:
        """
        Construct a Batch Normalization layer.

        Args:
          num_features: Number of features in the input.
          eps: Value added to denominator for numerical stability.
          momentum: Value used for running mean and variance computation.
        """

    def forward(self, input: Tensor, /) -> Tensor: ...
    def __call__(self, input: Tensor, /) -> Tensor: ...

class Conv2dLayer(Layer):
    """
    Applies a 2D convolution over an input signal.
    """

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        in_h: int,
        in_w: int,
        kernel_size: int,
        stride: int = 1,
        pad: int = 0,
        *,
        seed: int | None = None,
    ) -> None:
        """
        Construct a 2D Convolutional Layer.
        """

    def forward(self, input: Tensor, /) -> Tensor: ...
    def __call__(self, input: Tensor, /) -> Tensor: ...

class MaxPool2dLayer(Layer):
    """
    Applies 2D max pooling over channel-major images, one sample per row.

    Each output is the largest value under its window. On ties the first
    maximum in the window's row-major order is chosen, and it alone receives
    the gradient. Padding is never chosen.
    """

    def __init__(
        self,
        channels: int,
        in_h: int,
        in_w: int,
        kernel_size: int,
        stride: int | None = None,
        pad: int = 0,
    ) -> None:
        """
        Construct a 2D max pooling layer.

        Args:
          channels: Number of image channels.
          in_h: Image height.
          in_w: Image width.
          kernel_size: Side of the square window.
          stride: Step between windows; None means kernel_size.
          pad: Padding on every side, less than kernel_size.
        """

    def forward(self, input: Tensor, /) -> Tensor: ...
    def __call__(self, input: Tensor, /) -> Tensor: ...

class AvgPool2dLayer(Layer):
    """
    Applies 2D average pooling over channel-major images, one sample per row.

    Each output is the sum under its window divided by kernel_size**2: padding
    counts as zeros.
    """

    def __init__(
        self,
        channels: int,
        in_h: int,
        in_w: int,
        kernel_size: int,
        stride: int | None = None,
        pad: int = 0,
    ) -> None:
        """
        Construct a 2D average pooling layer.

        Args:
          channels: Number of image channels.
          in_h: Image height.
          in_w: Image width.
          kernel_size: Side of the square window.
          stride: Step between windows; None means kernel_size.
          pad: Padding on every side, less than kernel_size.
        """

    def forward(self, input: Tensor, /) -> Tensor: ...
    def __call__(self, input: Tensor, /) -> Tensor: ...

class _FitHistory(TypedDict):
    train_loss: list[float]
    monitored_loss: list[float]
    best_epoch: int | None
    stopped_epoch: int | None
    stopped_early: bool

class JITGraph:
    """
    Just-in-time compiled training-loop executor.

    Traces the computational graph during the first batch, then runs a highly
    optimised, zero-allocation native replay loop for all later batches.
    """

    def __init__(
        self,
        model: Layer,
        optimizer: Optimizer,
        loss_fn: Loss,
        regularizer: Regularizer | None = None,
        *,
        clip_grad_norm: float | None = None,
    ) -> None: ...
    def trace_batch(self, dataloader: DataLoader) -> float:
        """
        Trace the computational graph for the first batch.
        """

    def fast_loop(self, dataloader: DataLoader) -> tuple[float, int]:
        """
        Replay the traced graph natively across remaining batches.
        """

    def evaluate(self, dataloader: DataLoader) -> float:
        """
        Run an evaluation pass without updating parameters.
        """

    # `epochs` is required although the parameter before it has a default: pass
    # it by keyword, or pass `val_dataloader` (None allowed) positionally first.
    @overload
    def fast_fit(
        self,
        dataloader: DataLoader,
        val_dataloader: DataLoader | None,
        epochs: int,
        tol: float = 0.0001,
        n_iter_no_change: int = 10,
        verbose: bool = True,
        *,
        callback: Callable[[int, float, float], object] | None = None,
        progress: str = "stdout",
    ) -> None:
        """
        Execute the full multi-epoch JIT training loop.
        """

    @overload
    def fast_fit(
        self,
        dataloader: DataLoader,
        val_dataloader: DataLoader | None = None,
        *,
        epochs: int,
        tol: float = 0.0001,
        n_iter_no_change: int = 10,
        verbose: bool = True,
        callback: Callable[[int, float, float], object] | None = None,
        progress: str = "stdout",
    ) -> None:
        """
        Execute the full multi-epoch JIT training loop.
        """

    @property
    def history(self) -> _FitHistory:
        """
        The latest fast_fit run: per-epoch train_loss and monitored_loss lists, best_epoch,
        stopped_epoch (None before an epoch completes) and stopped_early.
        """

    def save_checkpoint(self, base_filepath: str | os.PathLike[str]) -> None:
        """
        Native serialization for weights and optimizer moments.
        """

    def load_checkpoint(self, base_filepath: str | os.PathLike[str]) -> None:
        """
        Native deserialization for weights and optimizer moments.
        """

    def set_scheduler(self, scheduler: Scheduler | None) -> None:
        """
        Attach a learning rate scheduler to the training loop.
        """
