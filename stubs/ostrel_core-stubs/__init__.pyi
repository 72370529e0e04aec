"""ostrel_core: the core engine of the ostrel package, written in C++."""

import collections.abc
import os
from typing import Callable, Iterator, TypedDict, TypeVar, overload

import numpy as np
import numpy.typing as npt

__version__: str

_LayerT = TypeVar("_LayerT", bound=Layer)

# Every docstring opens with the module's own text. The reference follows in the
# sections Parameters, Return value, Raises and Notes; shapes are (rows, columns),
# one sample per row.

def set_seed(seed: int) -> None:
    """
    Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.

    Args:
      seed: Seed value to apply to the global generators.

    Parameters:
      seed: An int in [0, 2**32). Reseeds the shared 32-bit Mersenne Twister, from
        which weight initialisation, dropout masks and shuffled row orders draw
        unless the object was built with a seed of its own.

    Raises:
      TypeError: seed is not an int, or lies outside [0, 2**32).

    Notes:
      A run repeats exactly when the same operations happen in the same order
      after the same seed. Without set_seed the generator seeds itself from the
      system's random device on first use.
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

    Parameters:
      num_threads: An int in [1, 256].
      this_thread: Default False: the count applies to the whole process.

    Raises:
      ValueError: num_threads is outside [1, 256].

    Notes:
      The count decides how a convolution's batch and a large matrix product
      are cut into blocks, so results repeat bit for bit at a given count. The
      calling thread and idle workers take the blocks one at a time; when
      another process keeps the workers off their cores, the engine works on
      the calling thread alone for half a second before trying them again.
      BLAS itself always runs on the thread that calls it.
    """

def get_num_threads() -> int:
    """
    Return how many threads the engine uses for work started on the calling thread.

    Return value:
      The calling thread's own count when set_num_threads(n, this_thread=True)
      set one, otherwise the process-wide count.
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

    Parameters:
      a: Tensor of shape (N, K) on the active tape (passed to forward or returned
        by a layer).
      b: Tensor of shape (N, K) on the active tape.

    Return value:
      A new (N, K) tensor a + b on the active tape, valid during the forward call.

    Raises:
      RuntimeError: "No active tape context." outside a model's forward.
      TypeError: an argument is not a Tensor.
      ValueError: the shapes differ, or a tensor does not belong to the active tape.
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

    Parameters:
      tensors: A sequence of tensors of shapes (N, K1), (N, K2), ... on the active
        tape.

    Return value:
      A new (N, K1 + K2 + ...) tensor on the active tape, valid during the forward
      call.

    Raises:
      RuntimeError: "No active tape context." outside a model's forward.
      TypeError: an item is not a Tensor.
      ValueError: the row counts differ, or a tensor does not belong to the active
        tape.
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

    Parameters:
      rows: Row count, >= 0.
      cols: Column count, >= 0.
      requires_grad: Default True. The tensor gets a zeroed (rows, cols) gradient
        only when this is true and the tape records ops.

    Return value:
      A (rows, cols) tensor of the active tape.

    Raises:
      RuntimeError: "No active tape context." outside a model's forward.
      ValueError: rows or cols is negative.
      MemoryError: the size cannot be allocated.
    """

def export_onnx(model: Layer, path: str | os.PathLike[str], example_input: npt.ArrayLike) -> None:
    """
    Write the model as an ONNX file, its graph recorded on example_input as a trace records it.

    Parameters:
      model: A Module (or a single layer) built from the engine's layers, add,
        concat, mul and reshape.
      path: The file to write (opset 17, through PyPI's onnx package, which must
        be installed: pip install ostrel_core[onnx]).
      example_input: (N, F) numeric array-like: one forward pass runs on it, in
        evaluation mode, to record the graph. The file's input "input" is
        N x F with N free.

    Raises:
      TypeError: the model runs an op without an ONNX form: "export_onnx: the
        model runs the Python op <name>, which has no ONNX form; ...".
      ModuleNotFoundError: onnx is not installed.
      Exception: whatever the model's forward raises.

    Notes:
      Dropout becomes the identity and batch normalisation uses its running
      statistics, as in predict. Parameters keep their named_parameters() names
      as initializers. Images travel as rows, so a convolution or pooling layer
      becomes Reshape, the operator and Flatten; a per-token layer reshapes to a
      token a row and back. GELU and attention are composed of opset-17
      operators; an embedding casts its float ids to int64 and gathers. The
      model's training mode is restored afterwards.
    """

def record(op: Op) -> None:
    """
    Run an op's forward now and record it on the active tape.

    Usable inside a model's forward: the training loop replays the op's
    forward and backward with every batch, taking the interpreter lock for
    them. The tape keeps the op alive for as long as it may replay it.

    Args:
      op: The op, whose tensors are already allocated.

    Parameters:
      op: An instance of a Python subclass of Op that defines forward and
        backward.

    Raises:
      RuntimeError: "No active tape context." outside a model's forward; the
        pure-virtual error when the op does not define forward.
      ValueError: op is None.
      Exception: whatever the op's forward raises.
    """

def mul(a: Tensor, b: Tensor) -> Tensor:
    """
    Multiply two tensors of the same shape element by element on the active tape.

    Usable inside a model's forward: the product is recorded, replayed by the
    training loop and differentiated into both inputs.

    Args:
      a: Tensor of the active tape.
      b: Tensor of the active tape, shaped like a.

    Returns:
      The tape-owned product.

    Parameters:
      a: Tensor of shape (N, K) on the active tape.
      b: Tensor of shape (N, K) on the active tape; may be a itself.

    Return value:
      A new (N, K) tensor a * b on the active tape, valid during the forward call.
      Its gradient flows as out.grad * b into a and out.grad * a into b.

    Raises:
      RuntimeError: "No active tape context." outside a model's forward.
      TypeError: an argument is not a Tensor.
      ValueError: the shapes differ, or a tensor does not belong to the active tape.
    """

def reshape(x: Tensor, rows: int, cols: int) -> Tensor:
    """
    Read a tensor's values row-major in another shape on the active tape.

    Usable inside a model's forward: the reshape is recorded, replayed by the
    training loop and differentiated into x. reshape(x, -1, D) turns rows of
    L tokens of width D into one token per row, so that a DenseLayer acts on
    every token; reshape(y, -1, L * D) turns them back.

    Args:
      x: Tensor of the active tape.
      rows: Rows of the result, or -1 to take them from x's size at every batch.
      cols: Columns of the result, or -1 to take them from x's size at every batch.

    Returns:
      The tape-owned tensor with x's values in the new shape.

    Parameters:
      x: Tensor of shape (R, C) on the active tape.
      rows: >= 0, or -1 (then cols must be >= 1 and divide R * C).
      cols: >= 0, or -1 (then rows must be >= 1 and divide R * C).

    Return value:
      A new (rows, cols) tensor holding a copy of x's R * C values in the same
      row-major order, valid during the forward call. A replay with another batch
      size works the -1 extent out again; a fixed extent must still fit.

    Raises:
      RuntimeError: "No active tape context." outside a model's forward.
      TypeError: an argument is not a Tensor or not an int.
      ValueError: the shape cannot hold R * C values, an extent is below -1 or
        both are -1, or x does not belong to the active tape.
    """

class Tensor:
    """
    Dense value-and-gradient container used by the autograd engine.

    Tensors store the forward value in row-major Eigen storage and, when
    gradients are enabled, a matching gradient buffer that is accumulated during
    backpropagation.

    Notes:
      Tensors cannot be created from Python: tapes, layers and modules hand them
      out. A tensor from a tape (Tape.alloc_tensor, Tape.push_tensor) or from
      parameters() keeps its owner alive; a layer's output belongs to the active
      tape and is valid only during the forward call that produced it.
    """

    # The getters return writeable views of the tensor's storage; the setters
    # take any 1-D or 2-D numeric array-like and copy it (the shape may change).
    @property
    def data(self) -> npt.NDArray[np.float32]:
        """
        The value: a writeable float32 (rows, cols) view of the tensor's storage.

        Writing into the view changes the tensor. Assigning any 1-D or 2-D numeric
        array-like copies it in as float32 (a 1-D array of length n becomes
        (n, 1)); the shape may change. A 0-D or 3-D value raises TypeError.
        """
    @data.setter
    def data(self, value: npt.ArrayLike, /) -> None: ...
    @property
    def grad(self) -> npt.NDArray[np.float32]:
        """
        The gradient: a writeable float32 view, shaped like data when the tensor
        requires a gradient and (0, 0) when it never had one.

        Backward passes add into it. Assigning copies an array-like, as for data.
        """
    @grad.setter
    def grad(self, value: npt.ArrayLike, /) -> None: ...
    @property
    def requires_grad(self) -> bool:
        """
        Whether backward passes accumulate into grad. Settable.

        Setting it False on a parameter freezes it: every later training step
        (trace or replay, any optimizer) leaves its value, moments and gradient
        alone. A graph traced while a parameter was frozen refuses to train after
        it is set True again, until trace_batch records a gradient path to it.
        """
    @requires_grad.setter
    def requires_grad(self, value: bool, /) -> None: ...
    def __repr__(self) -> str:
        """
        "Tensor(shape=(rows, cols), requires_grad=...)" followed by the values,
        one row per line.
        """

class Op:
    """
    Base interface for a differentiable primitive recorded on the tape.

    Ops encapsulate a forward computation together with its adjoint so the tape
    can replay the graph without heap allocations in the training loop.

    Notes:
      Subclass it in Python: call Op.__init__, keep the input and output tensors
      as attributes, compute the outputs' values in forward and add into the
      inputs' grad in backward. Record it with record() inside a model's forward,
      or with Tape.record_op.
    """

    def __init__(self) -> None:
        """
        Create an op whose forward and backward are the subclass's methods.

        Raises:
          TypeError: a subclass's __init__ did not call Op.__init__.
        """

    def forward(self) -> None:
        """
        Execute the forward pass for the primitive.

        Raises:
          RuntimeError: 'Tried to call pure virtual function
            "varnik::autograd::Op::forward"' when no subclass defines it.
        """

    def backward(self) -> None:
        """
        Accumulate gradients for the primitive inputs.

        Raises:
          RuntimeError: 'Tried to call pure virtual function
            "varnik::autograd::Op::backward"' when no subclass defines it.
        """

class Tape:
    """
    Arena-style memory allocator and operation replay log.

    The tape owns all transient tensors it allocates. Callers receive raw
    pointers for convenience, but the lifetime is tied to the tape and must not
    be managed manually.

    Notes:
      A tape does not become the active tape: layers cannot run on a tape made
      from Python. Use it to test ops by hand; models run on the tapes of
      Module.predict and JITGraph.trace_batch.
    """

    def __init__(self, record_ops: bool = True) -> None:
        """
        Construct a tape that optionally records ops for replay.

        Args:
          record_ops: Whether ops should be stored for backward replay.

        Parameters:
          record_ops: Default True. A tape that does not record keeps no ops and
            hands out tensors without gradients (requires_grad False, grad (0, 0)),
            whatever requires_grad its callers ask for.
        """

    @property
    def record_ops(self) -> bool:
        """
        Whether the tape records ops and gives its tensors gradients. Settable; a
        change affects only later allocations and recordings.
        """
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

        Parameters:
          rows: Row count, >= 0.
          cols: Column count, >= 0.
          requires_grad: Default True. The tensor requires a gradient, zero-filled
            and shaped (rows, cols), only when this is true and record_ops is true.

        Return value:
          A (rows, cols) Tensor that keeps the tape alive. Its values are
          unspecified until written; after reset the same slots are handed out
          again in order.

        Raises:
          ValueError: rows or cols is negative.
          MemoryError: the size cannot be allocated.
        """

    def push_tensor(self, data: npt.ArrayLike, requires_grad: bool = True) -> Tensor:
        """
        Copy a dense matrix into tape-owned storage.

        Args:
          data: Matrix value to push.
          requires_grad: Whether the resulting tensor requires gradients.

        Returns:
          Pointer to the tape-owned tensor.

        Parameters:
          data: A 1-D or 2-D numeric array-like, copied as float32; a 1-D array of
            length n becomes (n, 1).
          requires_grad: Default True. As for alloc_tensor: on a tape created with
            record_ops=False the tensor never requires a gradient, and its grad is
            (0, 0), so nothing can be differentiated into it.

        Return value:
          A Tensor of data's shape holding a copy of data; it keeps the tape alive.

        Raises:
          TypeError: data is not numeric, or has 0 or more than 2 dimensions.
        """

    def record_op(self, op: Op) -> None:
        """
        Record an op for future replay if recording is enabled.

        Parameters:
          op: The op; the tape shares ownership of it. Its forward is not run.

        Raises:
          TypeError: op is None.

        Notes:
          On a tape that does not record, nothing is kept.
        """

    def backward(self) -> None:
        """
        Alias for replaying the backward pass.

        Notes:
          Calls every recorded op's backward, last recorded first. Nothing seeds or
          clears a gradient: set the output's grad first. An exception from an op
          stops the replay and propagates.
        """

    def reset(self) -> None:
        """
        Clear the recorded graph and rewind arena allocation.

        Notes:
          The tensors stay alive and are handed out again, in order, by later
          alloc_tensor and push_tensor calls.
        """

class Layer:
    """
    Abstract building block for differentiable model components.

    Notes:
      Layers cannot be created as Layer(); build a concrete layer or a Module.
      A layer's forward runs only inside a model's forward, on the active tape
      of Module.predict or JITGraph.trace_batch.
    """

    def parameters(self) -> list[Tensor]:
        """
        Return mutable pointers to trainable parameters.

        Return value:
          The layer's trainable tensors (for DenseLayer and Conv2dLayer: weight,
          bias; for BatchNorm1dLayer: scale, shift; empty for activations, dropout
          and pooling). Each keeps the layer alive.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Run the layer on tape-owned input storage.

        Parameters:
          input: A tensor of the active tape, one sample per row.

        Return value:
          The output tensor on the active tape, valid during the forward call.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor (a NumPy array included: use
            Module.predict to run a model on an array).
          ValueError: input does not belong to the active tape, or its column
            count does not fit the layer.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """
    def train(self, mode: bool = True) -> None:
        """
        Set the training mode for this layer.

        Parameters:
          mode: Default True. False is evaluation mode: dropout passes its input
            unchanged and batch normalisation uses its running statistics. A
            Module passes the mode to every descendant.
        """

    def eval(self) -> None:
        """
        Set the evaluation mode for this layer.

        Notes:
          Same as train(False).
        """

class Module(Layer):
    """
    Composite layer that manages submodules and persistence utilities.

    Notes:
      Subclass it: call super().__init__(), register each layer with
      register_module in __init__, and define forward(x), which calls the layers
      (and add, concat, record) and returns a Tensor.
    """

    def __init__(self) -> None:
        """
        Create an empty module in training mode.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Run the layer on tape-owned input storage.

        Parameters:
          input: A tensor of the active tape, one sample per row.

        Return value:
          What the subclass's forward returns: a tensor of the active tape.

        Raises:
          RuntimeError: 'Tried to call pure virtual function "Module::forward"'
            when the subclass defines no forward; "No active tape context."
            outside a model's forward.
          TypeError: the subclass's forward returns something other than a Tensor.
          ValueError: it returns a tensor that does not belong to the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """
    def predict(self, X: npt.ArrayLike, *, batch_size: int | None = None) -> npt.NDArray[np.float32]:
        """
        Execute a forward pass without tracking gradients.

        Args:
          X: Input matrix.

        Returns:
          The predicted output matrix.

        Parameters:
          X: (N, F) numeric array-like, one sample per row; a float32 C-contiguous
            array is read in place, anything else is converted to one. A 1-D array
            of length N is N samples of one feature. Images are flattened first:
            (N, C, H, W) becomes (N, C*H*W).
          batch_size: Default None. Rows per forward pass. None sizes the chunks
            itself: the first 64 rows run alone, and the rest in chunks whose
            intermediates (every tensor the forward pass makes on its tape) take
            at most 64 MiB, judged from those first rows; at least one row per
            chunk. An input of 64 rows or fewer runs as one batch. Results equal
            the whole-batch ones within float rounding, since every layer treats
            the rows of a prediction independently.

        Return value:
          A new float32 (N, K) array that owns its memory, K being the model's
          output width.

        Raises:
          RuntimeError: the pure-virtual error when forward is not defined.
          ValueError: X's column count does not fit the first layer; batch_size
            below 1; a chunked input whose forward returns other than one row
            per input row (pass batch_size=len(X) for such a model).
          TypeError: X has more than two dimensions (the message says how to
            reshape it); batch_size passed by position.
          Exception: whatever the Python forward raises.

        Notes:
          Runs on a private tape that records nothing, with the whole model in
          evaluation mode (no dropout; batch normalisation uses running
          statistics); the previous mode is restored on every exit. Releases the
          interpreter lock while the engine works. The model keeps the tape's
          memory for its next predictions (about the size of every layer's output
          for the last chunk), so that repeated calls allocate only their result; a
          tensor that forward kept keeps its own tape instead.
        """

    def parameters(self) -> list[Tensor]:
        """
        Collect all trainable tensors from child modules.

        Returns:
          Flat list of parameter tensors.

        Return value:
          The children's parameters() in registration order; a layer registered
          twice is listed twice. Each tensor keeps the module alive.
        """

    def named_parameters(self) -> dict[str, Tensor]:
        """
        Collect recursively prefixed named parameters.

        Returns:
          Key-value map of parameter strings to tensors.

        Return value:
          Every persistent tensor under its dotted name ("fc1.weight",
          "block.bn.running_mean"), in byte-wise sorted order: weights, biases and
          batch normalisation's running statistics. On equal names the later child
          wins. Each tensor keeps the module alive.
        """

    def save_weights(self, filepath: str | os.PathLike[str]) -> None:
        """
        Serialize model parameters to a binary .osw file.

        Args:
          filepath: Target file destination.

        Parameters:
          filepath: Path of the weights file, used exactly as given (.osw by
            convention). Every tensor of named_parameters() is written.

        Raises:
          RuntimeError: "Cannot open file for writing: <path>" or "Failed to write
            weights file: <path>". A failed save leaves the previous file in place.
            Also a model not built yet (a layer whose size waits for the first
            forward), before anything is written.

        Notes:
          Written to a temporary file in the same folder, then renamed over the
          target. Releases the interpreter lock.
        """

    def load_weights(self, filepath: str | os.PathLike[str], *, strict: bool = False) -> None:
        """
        Load and map parameters from a binary .osw file robustly.

        Args:
          filepath: Source file.

        Parameters:
          filepath: Path of a weights file written by save_weights.

        Raises:
          RuntimeError: "Cannot open file for reading: <path>"; "Tensor shape
            mismatch in saved weights for layer: <name>"; a file that ends early or
            is malformed; a model not built yet (a layer whose size waits for the
            first forward).

        Warns:
          UserWarning: a tolerant load whose names differ from the model's; it
            names every model tensor the file lacks and every file entry the model
            lacks.

        Notes:
          Entries are matched by name: names the model lacks are skipped, and
          tensors the file does not name keep their values. The whole file is
          checked first, so a load that raises changes nothing. Releases the
          interpreter lock.
        """

    def state_dict(self) -> dict[str, npt.NDArray[np.float32]]:
        """
        A copy of every named tensor of the model (parameters and running statistics),
        as a dict of name to a new NumPy array.

        Return value:
          The keys of named_parameters(), each with a new float32 array of its
          tensor's shape; later training does not change them.
        """

    def load_state_dict(self, state_dict: dict[str, npt.ArrayLike], *, strict: bool = True) -> None:
        """
        Load named tensors from a dict of name to array, with the checks of load_weights:
        strict (the default) refuses a dict whose names or shapes differ from the model's
        and lists every difference; strict=False skips unknown names and keeps tensors the
        dict does not name. A refused dict changes nothing.

        Parameters:
          state_dict: Name to a 1-D or 2-D numeric array-like (converted to
            float32), as state_dict() returns.
          strict: Keyword-only, default True.

        Raises:
          ValueError: strict and the names or shapes differ: "State dict does not
            match the model (missing from the dict: <names>; unexpected in the
            dict: <names>; shape mismatches: <name> (dict <r> x <c>, model <r> x
            <c>))", "none" for an empty list.
          RuntimeError: not strict and a named tensor has another shape: "Tensor
            shape mismatch in saved weights for layer: <name>".
          TypeError: a key is not a str, or a value is not a numeric array-like.

        Notes:
          Releases the interpreter lock while the values go in.
        """

    def register_module(self, name: str, layer: _LayerT) -> _LayerT:
        """
        Register a child layer with a specific string identifier.

        Args:
          name: The identifier for the layer (e.g., "fc1").
          layer: Layer to append to the module hierarchy.

        Returns:
          The same layer pointer for fluent composition.

        Parameters:
          name: The child's name, the prefix of its keys in named_parameters().
            Not checked for uniqueness.
          layer: Any Layer, a Module included; the module shares ownership of it.

        Return value:
          The very object passed as layer, so self.fc = self.register_module("fc",
          DenseLayer(4, 2)) keeps its type.

        Raises:
          TypeError: layer is not a Layer (None included).
          ValueError: layer is this module or one of its ancestors.
        """

    def summary(self, input_width: int) -> str:
        """
        A text table of the registered layers: name, type, output width for one sample of
        input_width features, and parameter count; then the totals.

        Parameters:
          input_width: Number of input features, >= 1.

        Return value:
          The table, one row per child in registration order ("-" as the width of
          a child that did not run), then "Total parameters: <n>" and "Output
          width: <k> (input width <input_width>)". For a model not built yet: no
          widths, "not built yet" as the parameter count of each child not built,
          and "Total parameters: not built yet (the first forward sets the sizes
          left open)".

        Raises:
          ValueError: input_width is below 1, or does not fit the first layer.

        Notes:
          The widths come from one predict on a row of zeros; a model not built
          yet is not predicted from (that would fix its sizes and draw weights).
        """

    def num_parameters(self) -> int:
        """
        The number of trainable parameter elements, each shared tensor counted once.

        Return value:
          The sum of rows * cols over parameters(); batch normalisation's running
          statistics are not counted.

        Raises:
          RuntimeError: the model is not built yet (a layer whose size waits for
            the first forward).
        """

class DataLoader:
    """
    Mini-batch iterator over dense feature and target matrices.

    Handles zero-copy slicing of the dataset and optional epoch reshuffling.

    Notes:
      The loader copies X and y at construction, once: a shuffle moves the
      rows of that copy in place. Later changes to the arrays do not reach it.
      JITGraph consumes its batches; len() and iteration serve Python. It
      pickles and deep-copies with its rows in their current order, its
      position and its own generator's state.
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

        Parameters:
          X: (N, F) numeric array-like, copied as float32; 1-D means one column.
          y: (N, T) numeric array-like, copied as float32 (one-hot rows, class ids
            or regression targets, as the loss expects).
          batch_size: Rows per batch, >= 1. An epoch has ceil(N / batch_size)
            batches, or floor(N / batch_size) with drop_last.
          shuffle: Default True. Each reset (and construction) reorders the rows,
            features and targets together.
          drop_last: Default False.
          seed: Keyword-only, default None, else an int in [0, 2**32): shuffle
            with a generator of the loader's own, seeded once, instead of the
            shared one.

        Raises:
          RuntimeError: "Features and Targets must have same row count."
          ValueError: batch_size is 0, or X has more than 2**31 - 1 rows.
          TypeError: batch_size or seed is negative or not an int; X or y is not a
            1-D or 2-D numeric array-like.
        """

    def reset(self) -> None:
        """
        Reset iteration state and reshuffle if enabled.

        Notes:
          Starts a new pass at the first batch. JITGraph.fast_fit resets its loaders
          every epoch; trace_batch, fast_loop and evaluate continue from the
          current position.
        """

    def __len__(self) -> int:
        """
        The number of batches in one epoch.

        Return value:
          ceil(N / batch_size), or floor(N / batch_size) with drop_last.
        """

    def __iter__(self) -> Iterator[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]]:
        """
        Iterate over one epoch as (X, y) pairs of new NumPy arrays. Starting an
        iteration resets the loader, as reset() does (reshuffling if enabled).

        Raises:
          RuntimeError: another engine call is using the loader.
        """


class Loss:
    """
    Objective function that produces a scalar training signal.

    Notes:
      Cannot be created as Loss(); use MSELoss, SoftmaxCrossEntropyLoss or
      BCEWithLogitsLoss.
    """

    def forward(self, predictions: Tensor, targets: Tensor) -> float:
        """
        Bind tensors and compute the forward loss.

        Parameters:
          predictions: (N, K) tensor of model outputs.
          targets: Tensor shaped as the loss requires: (N, K) in general, (N, 1)
            of class ids for SoftmaxCrossEntropyLoss(class_indices=True), or
            (N, L) ids for its per-token form.

        Return value:
          The loss of the batch as a float. Gradients are not touched.

        Raises:
          TypeError: an argument is None or not a Tensor.
          ValueError: the targets' shape does not fit the predictions, or a class
            id is not a whole number in [0, K).

        Notes:
          The tensors are not kept alive by the loss: keep them referenced.
        """

class MSELoss(Loss):
    """
    Mean-squared-error objective for regression.

    Notes:
      L = sum over all elements of (P - T)**2, divided by the row count N: with
      several output columns, the mean over samples of each sample's sum of
      squared errors. Targets have the predictions' shape.
    """

    def __init__(self) -> None:
        """
        Create the loss; it takes no arguments.
        """

class SoftmaxCrossEntropyLoss(Loss):
    """
    Numerically stable softmax cross-entropy for classification.

    Notes:
      L = mean over the N rows of -sum_j T[i, j] * log softmax(P[i])[j], with P
      the (N, K) logits (no softmax layer before it) and T one-hot or soft target
      rows, or with class_indices an (N, 1) column of class ids. With
      class_indices the targets may also hold L ids per row for (N, L * K)
      predictions: each group of K columns is one token's logits, and the loss is
      the mean over all N * L tokens.
    """

    def __init__(self, *, class_indices: bool = False) -> None:
        """
        Create the loss.

        Parameters:
          class_indices: Keyword-only, default False: targets are (N, K) rows of
            class weights. True: targets are one (N, 1) column of class ids, whole
            numbers in [0, K), with results bit for bit those of the one-hot form;
            or (N, L) ids in [0, K) for (N, L * K) predictions, K >= 2 (one
            token's logits per group of K columns, mean over N * L tokens).
        """
    @property
    def class_indices(self) -> bool:
        """
        Whether targets are one column of class ids rather than one-hot rows.
        """

class BCEWithLogitsLoss(Loss):
    """
    Binary cross-entropy on logits for binary and multi-label outputs, stable for large logits.

    Notes:
      L = mean over all N * K elements of max(x, 0) - x * t + log(1 + exp(-|x|)),
      x the logit and t its target in [0, 1] (soft labels allowed). Targets have
      the predictions' shape.
    """

    def __init__(self) -> None:
        """
        Create the loss; it takes no arguments.
        """

class Regularizer:
    """
    Penalty term applied to trainable parameters during optimization.

    Notes:
      Cannot be created as Regularizer(); use L2Regularizer and pass it to
      JITGraph.
    """

class L2Regularizer(Regularizer):
    """
    L2 weight decay regularizer.

    Notes:
      Penalty (l2 / 2) * sum of w**2 over every trainable parameter; its gradient
      l2 * w is added to the parameters' gradients, and the penalty to every loss
      that JITGraph reports (evaluate's included).
    """

    def __init__(self, l2: float = 0.0001) -> None:
        """
        Construct the regularizer with the desired penalty strength.

        Args:
          l2: Coefficient applied to the squared-norm penalty.

        Parameters:
          l2: Default 1e-4 (single precision); finite and >= 0, 0 adds nothing.

        Raises:
          ValueError: l2 is negative or not finite.
        """

class Optimizer:
    """
    Base class for parameter update rules.

    Notes:
      Cannot be created as Optimizer(); use SGD, Adam or AdamW and pass it to
      JITGraph, whose trace_batch registers the model's parameters with it.
    """

    @property
    def learning_rate(self) -> float:
        """
        Step size of the next update; schedulers change it between epochs.

        Settable; a finite value >= 0 (ValueError otherwise), kept in single
        precision.
        """
    @learning_rate.setter
    def learning_rate(self, value: float, /) -> None: ...

class SGD(Optimizer):
    """
    Plain stochastic gradient descent optimizer.

    Notes:
      Per element, with g the gradient and w the value: d = g + weight_decay * w;
      with momentum, b = d + momentum * b and d = d + momentum * b (nesterov) or
      d = b; then w = w - learning_rate * d. The defaults give w - learning_rate * g.
    """

    def __init__(
        self, learning_rate: float = 0.01, *, momentum: float = 0.0, nesterov: bool = False, weight_decay: float = 0.0
    ) -> None:
        """
        Construct SGD with the supplied learning rate.

        Args:
          learning_rate: Step size used for parameter updates.

        Parameters:
          learning_rate: Default 0.01; finite and >= 0.
          momentum: Keyword-only, default 0 (no momentum buffers); in [0, 1].
          nesterov: Keyword-only, default False; True needs momentum > 0.
          weight_decay: Keyword-only, default 0; finite and >= 0, added to the
            gradient as weight_decay * w.

        Raises:
          ValueError: an argument is outside its range, or nesterov is True with
            momentum 0.
        """

class Adam(Optimizer):
    """
    Adam optimizer with first/second moment estimates.

    Notes:
      Per element: m = beta1 * m + (1 - beta1) * g, v = beta2 * v + (1 - beta2) *
      g**2, w = w - learning_rate * m / ((sqrt(v / (1 - beta2**t)) + eps) * (1 -
      beta1**t)) at step t. Each trace_batch restarts the moments at zero and t at 0.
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

        Parameters:
          learning_rate: Default 0.001; finite and >= 0.
          beta1: Keyword-only, default 0.9; in [0, 1).
          beta2: Keyword-only, default 0.999; in [0, 1).
          eps: Keyword-only, default 1e-8; finite and >= 0.
          weight_decay: Keyword-only, default 0; finite and >= 0.
          decoupled_weight_decay: Keyword-only, default False: the decay is added
            to the gradient (g + weight_decay * w). True: every step first
            multiplies each value by 1 - learning_rate * weight_decay (as AdamW).

        Raises:
          ValueError: an argument is outside its range.
        """

class Scheduler:
    """
    Base class for learning rate scheduling.

    Notes:
      Cannot be created as Scheduler(); use StepLR or CosineAnnealingLR and attach
      it with JITGraph.set_scheduler, which steps it once per completed epoch.
    """

class StepLR(Scheduler):
    """
    Decays the learning rate of each parameter group by gamma every step_size epochs.
    """

    def __init__(self, optimizer: Optimizer, step_size: int, gamma: float = 0.1) -> None:
        """
        Create the scheduler; it shares ownership of optimizer.

        Parameters:
          optimizer: The optimizer whose learning_rate is scheduled.
          step_size: Calls of step between two decays (epochs under fast_fit). 0
            never decays; a negative value acts as its magnitude.
          gamma: Default 0.1; the factor, finite and >= 0.

        Raises:
          TypeError: optimizer is None.
          ValueError: gamma is negative or not finite.
        """

    def step(self) -> None:
        """
        Count one epoch; every step_size-th call multiplies the optimizer's
        learning_rate by gamma.
        """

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

        Parameters:
          learning_rate: Default 0.001; finite and >= 0.
          beta1: Keyword-only, default 0.9.
          beta2: Keyword-only, default 0.999.
          eps: Keyword-only, default 1e-8; finite and >= 0.
          weight_decay: Keyword-only, default 0.01; finite and >= 0.

        Raises:
          ValueError: an argument is outside its range.

        Notes:
          Same as Adam(..., decoupled_weight_decay=True).
        """

class CosineAnnealingLR(Scheduler):
    """
    Anneals the learning rate from its starting value to eta_min along a half cosine over t_max epochs.
    """

    def __init__(self, optimizer: Optimizer, t_max: int, eta_min: float = 0.0) -> None:
        """
        Create the scheduler; it shares ownership of optimizer and takes its
        current learning_rate as the starting value.

        Parameters:
          optimizer: The optimizer whose learning_rate is scheduled.
          t_max: Calls of step (epochs under fast_fit) from the start to eta_min,
            >= 1.
          eta_min: Default 0; the lowest rate, finite and >= 0.

        Raises:
          TypeError: optimizer is None.
          ValueError: t_max is below 1, or eta_min is negative or not finite.
        """

    def step(self) -> None:
        """
        Count one epoch: after the t-th call the learning rate is eta_min + (start -
        eta_min) * (1 + cos(pi * t / t_max)) / 2. Past t_max it rises again along
        the same cosine; a rate set by hand in between is overwritten.
        """

class DenseLayer(Layer):
    """
    Fully connected affine layer with learned weights and bias.

    Notes:
      output = input @ W + b, with W of shape (input_dim, output_dim) and b of
      shape (1, output_dim) added to every row. named_parameters keys: "bias",
      "weight".
    """

    def __init__(self, input_dim: int | None, output_dim: int, *, seed: int | None = None) -> None:
        """
        Create a dense layer with Glorot-style uniform initialization.

        Args:
          input_dim: Number of input features.
          output_dim: Number of output features.

        Parameters:
          input_dim: >= 1, or None to take the first input's column count: the
            weights are then drawn at the first forward (usually the trace), by
            the same rule and from the same generator. Until then the layer lists
            no parameters, and a model holding it is not built yet: summary says
            so, and num_parameters, save_weights and load_weights raise
            RuntimeError.
          output_dim: >= 1.
          seed: Keyword-only, default None (draw from the shared generator), else
            an int in [0, 2**32) for a generator of the layer's own.

        Raises:
          ValueError: input_dim or output_dim is below 1.
          TypeError: seed is negative or not an int.

        Notes:
          W is uniform in [-limit, limit], limit = sqrt(6 / (input_dim +
          output_dim)); b starts at zero.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply the affine transform and record the corresponding tape ops.

        Parameters:
          input: (N, input_dim) tensor of the active tape; with input_dim left
            open, the first input sets it.

        Return value:
          (N, output_dim) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input has another column count than input_dim, or is not
            on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """
    def get_weights(self) -> npt.NDArray[np.float32]:
        """Access the current weight matrix.

        Return value:
          A float32 (input_dim, output_dim) copy; writing into it does not change
          the layer. (0, output_dim) while input_dim waits for the first input.
        """

    def get_bias(self) -> npt.NDArray[np.float32]:
        """Access the current bias row vector.

        Return value:
          A float32 (1, output_dim) copy.
        """

class ReLULayer(Layer):
    """
    Elementwise rectified linear activation.

    Notes:
      output = max(input, 0), same shape as the input; no parameters.
    """

    def __init__(self) -> None:
        """
        Create the layer; it takes no arguments.
        """
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply ReLU to the incoming activation tensor.

        Parameters:
          input: (N, K) tensor of the active tape.

        Return value:
          (N, K) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class LeakyReLULayer(Layer):
    """
    Elementwise leaky rectified linear activation.

    Notes:
      output = input where input > 0, else alpha * input; same shape as the
      input; no parameters.
    """

    def __init__(self, alpha: float = 0.01) -> None:
        """
        Construct a leaky ReLU layer with the given negative slope.

        Args:
          alpha: Slope applied to negative activations.

        Parameters:
          alpha: Default 0.01 (single precision); any finite number.

        Raises:
          ValueError: alpha is not finite.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply leaky ReLU to the incoming activation tensor.

        Parameters:
          input: (N, K) tensor of the active tape.

        Return value:
          (N, K) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class DropoutLayer(Layer):
    """
    Randomly zeroes some of the elements of the input tensor.

    Notes:
      In training mode each element is zeroed with probability p and the others
      are scaled by 1 / (1 - p), with a new mask for every batch; in evaluation
      mode the input passes unchanged. Same shape as the input; no parameters.
    """

    def __init__(self, p: float = 0.5, *, seed: int | None = None) -> None:
        """
        Create a Dropout layer.

        Args:
          p: Probability of an element to be zeroed. Default: 0.5

        Parameters:
          p: In [0, 1]; 0 keeps every element, 1 zeroes them all.
          seed: Keyword-only, default None (masks from the shared generator), else
            an int in [0, 2**32) for a generator of the layer's own.

        Raises:
          ValueError: p is outside [0, 1].
          TypeError: seed is negative or not an int.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply dropout (in training mode) to the incoming activation tensor.

        Parameters:
          input: (N, K) tensor of the active tape.

        Return value:
          (N, K) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class SigmoidLayer(Layer):
    """
    Elementwise logistic sigmoid activation, 1 / (1 + exp(-x)).

    Notes:
      Same shape as the input; no parameters.
    """

    def __init__(self) -> None:
        """
        Create the layer; it takes no arguments.
        """
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply the sigmoid to the incoming activation tensor.

        Parameters:
          input: (N, K) tensor of the active tape.

        Return value:
          (N, K) tensor of the active tape, values in [0, 1].

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class TanhLayer(Layer):
    """
    Elementwise hyperbolic tangent activation.

    Notes:
      Same shape as the input; no parameters.
    """

    def __init__(self) -> None:
        """
        Create the layer; it takes no arguments.
        """
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply tanh to the incoming activation tensor.

        Parameters:
          input: (N, K) tensor of the active tape.

        Return value:
          (N, K) tensor of the active tape, values in [-1, 1].

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class GELULayer(Layer):
    """
    Elementwise Gaussian error linear unit activation.

    Notes:
      output = input * P(X <= input) for a standard normal X: with approximate
      "none", 0.5 * x * (1 + erf(x / sqrt(2))); with "tanh",
      0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x**3))), as
      torch.nn.GELU computes them. Same shape as the input; no parameters.
    """

    def __init__(self, approximate: str = "none") -> None:
        """
        Create a GELU layer.

        Args:
          approximate: "none" for the exact form with erf, "tanh" for the tanh
            approximation.

        Raises:
          ValueError: approximate is neither "none" nor "tanh".
        """
    def forward(self, input: Tensor, /) -> Tensor:
        """
        Apply GELU to the incoming activation tensor.

        Parameters:
          input: (N, K) tensor of the active tape.

        Return value:
          (N, K) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class BatchNorm1dLayer(Layer):
    """
    Applies Batch Normalization over a 1D input tensor.

    Notes:
      Per column j: output = (x - mean_j) / sqrt(var_j + eps) * weight_j + bias_j.
      In training mode mean and var are the batch's, and the running statistics
      move towards them (new = (1 - momentum) * old + momentum * batch value, the
      unbiased batch variance for running_var); in evaluation mode the running
      statistics are used and left alone. parameters(): weight (scale, starts at
      1) and bias (shift, starts at 0); named_parameters also holds running_mean
      (starts at 0) and running_var (starts at 1), all (1, num_features).
    """

    def __init__(self, num_features: int, eps: float = 1e-05, momentum: float = 0.1) -> None:
        """
        Construct a Batch Normalization layer.

        Args:
          num_features: Number of features in the input.
          eps: Value added to denominator for numerical stability.
          momentum: Value used for running mean and variance computation.

        Parameters:
          num_features: The input's column count, >= 1.
          eps: Default 1e-5 (single precision); finite and >= 0.
          momentum: Default 0.1 (single precision); in [0, 1].

        Raises:
          ValueError: an argument is outside its range.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Normalise the incoming activation tensor column by column.

        Parameters:
          input: (N, num_features) tensor of the active tape.

        Return value:
          (N, num_features) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input has another column count than num_features, or is
            not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class Conv2dLayer(Layer):
    """
    Applies a 2D convolution over an input signal.

    Notes:
      Images are stored one sample per row, channel-major: value (c, y, x) of a
      sample is at column (c * in_h + y) * in_w + x, and the output uses the same
      layout with out_channels, out_h and out_w. The output size is
        out_h = (in_h + 2 * pad - kernel_size) // stride + 1
        out_w = (in_w + 2 * pad - kernel_size) // stride + 1
      The padding holds zeros. weight is (out_channels, in_channels *
      kernel_size**2), one filter per row; bias is (1, out_channels), one per
      output channel.
    """

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        in_h: int | None = None,
        in_w: int | None = None,
        kernel_size: int | None = None,
        stride: int = 1,
        pad: int = 0,
        *,
        seed: int | None = None,
    ) -> None:
        """
        Construct a 2D Convolutional Layer.

        Parameters:
          in_channels: Channels of the input image, >= 1.
          out_channels: Number of filters, the output's channels, >= 1.
          in_h: Input image height, >= 1; or None, with in_w None too, for a
            square image whose side the first input sets (in_channels * side**2
            columns), fixed from then on. Results equal the explicit form's.
          in_w: Input image width, >= 1; None with in_h.
          kernel_size: Side of the square filter, >= 1; required (by keyword when
            in_h and in_w are omitted). It must fit the padded image
            (kernel_size <= in_h + 2 * pad and <= in_w + 2 * pad).
          stride: Default 1; step between windows in both directions, >= 1.
          pad: Default 0; zero padding on every side, >= 0.
          seed: Keyword-only, default None (draw from the shared generator), else
            an int in [0, 2**32) for a generator of the layer's own.

        Raises:
          ValueError: an argument is outside its range, the kernel does not fit
            the padded image, a row would exceed 2**31 - 1 values, or only one of
            in_h and in_w is given.
          TypeError: kernel_size is missing, or seed is negative or not an int.

        Notes:
          The filters start normal with mean 0 and standard deviation
          sqrt(2 / (in_channels * kernel_size**2)); the bias starts at zero.
          Example: Conv2dLayer(1, 8, 28, 28, 5) maps (N, 784) to (N, 8 * 24 * 24);
          so does Conv2dLayer(1, 8, kernel_size=5) once its first input had 784
          columns.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Convolve the incoming images.

        Parameters:
          input: (N, in_channels * in_h * in_w) tensor of the active tape.

        Return value:
          (N, out_channels * out_h * out_w) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input has another column count, or is not on the active
            tape; with the size left open, a first input whose column count is
            not in_channels * S * S for a square S x S image the kernel fits (the
            size then stays open).
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class MaxPool2dLayer(Layer):
    """
    Applies 2D max pooling over channel-major images, one sample per row.

    Each output is the largest value under its window. On ties the first
    maximum in the window's row-major order is chosen, and it alone receives
    the gradient. Padding is never chosen.

    Notes:
      Layout as for Conv2dLayer, with channels in and out; out_h = (in_h + 2 * pad
      - kernel_size) // stride + 1, out_w likewise. No parameters.
    """

    def __init__(
        self,
        channels: int,
        in_h: int | None = None,
        in_w: int | None = None,
        kernel_size: int | None = None,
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

        Parameters:
          channels, in_h, in_w, kernel_size: >= 1; the window must fit the padded
            image. in_h and in_w may both be None: the first input sets a square
            image (channels * side**2 columns), fixed from then on, with the
            explicit form's results. kernel_size is required (by keyword when
            in_h and in_w are omitted).
          stride: Default None (kernel_size); otherwise >= 1.
          pad: Default 0; in [0, kernel_size).

        Raises:
          ValueError: an argument is outside its range, the window does not fit
            the padded image, or only one of in_h and in_w is given.
          TypeError: kernel_size is missing.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Pool the incoming images.

        Parameters:
          input: (N, channels * in_h * in_w) tensor of the active tape.

        Return value:
          (N, channels * out_h * out_w) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input has another column count, or is not on the active
            tape; with the size left open, a first input whose column count is
            not channels * S * S for a square S x S image the window fits.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class AvgPool2dLayer(Layer):
    """
    Applies 2D average pooling over channel-major images, one sample per row.

    Each output is the sum under its window divided by kernel_size**2: padding
    counts as zeros.

    Notes:
      Layout as for Conv2dLayer, with channels in and out; out_h = (in_h + 2 * pad
      - kernel_size) // stride + 1, out_w likewise. No parameters.
    """

    def __init__(
        self,
        channels: int,
        in_h: int | None = None,
        in_w: int | None = None,
        kernel_size: int | None = None,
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

        Parameters:
          channels, in_h, in_w, kernel_size: >= 1; the window must fit the padded
            image. in_h and in_w may both be None: the first input sets a square
            image (channels * side**2 columns), fixed from then on, with the
            explicit form's results. kernel_size is required (by keyword when
            in_h and in_w are omitted).
          stride: Default None (kernel_size); otherwise >= 1.
          pad: Default 0; in [0, kernel_size).

        Raises:
          ValueError: an argument is outside its range, the window does not fit
            the padded image, or only one of in_h and in_w is given.
          TypeError: kernel_size is missing.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Pool the incoming images.

        Parameters:
          input: (N, channels * in_h * in_w) tensor of the active tape.

        Return value:
          (N, channels * out_h * out_w) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: input has another column count, or is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class EmbeddingLayer(Layer):
    """
    Looks up a learned vector for every token id, with optional learned positions.

    Notes:
      Input rows hold L token ids, whole numbers stored as float32 (exact below
      2^24). Output row n is [weight[id(n, 0)] | ... | weight[id(n, L-1)]], L *
      embedding_dim values, plus position_weight[p] at token p when max_positions
      >= 1. parameters(): weight (num_embeddings, embedding_dim) and, with
      max_positions, position_weight (max_positions, embedding_dim), both drawn
      from a standard normal (weight first). The gradient adds each token's
      upstream row into its id's row; ids get no gradient.
    """

    def __init__(
        self, num_embeddings: int, embedding_dim: int, *, max_positions: int = 0, seed: int | None = None
    ) -> None:
        """
        Create an embedding table drawn from a standard normal.

        Args:
          num_embeddings: Number of token ids, 0 ... num_embeddings - 1.
          embedding_dim: Width of each token's vector.
          max_positions: Rows of the learned position table; 0 for none.
          seed: Seed of the layer's own generator for the initial tables.

        Parameters:
          num_embeddings: >= 1.
          embedding_dim: >= 1.
          max_positions: Keyword-only, >= 0; rows may then hold at most this many
            tokens.
          seed: Keyword-only; None draws from the shared generator (set_seed).

        Raises:
          ValueError: an argument is outside its range.
        """
    @property
    def num_embeddings(self) -> int:
        """
        Number of token ids.
        """
    @property
    def embedding_dim(self) -> int:
        """
        Width of each token's vector.
        """
    @property
    def max_positions(self) -> int:
        """
        Rows of the learned position table (0 without one).
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Look up every token id of the input rows and record the op on the tape.

        Parameters:
          input: (N, L) tensor of token ids on the active tape.

        Return value:
          (N, L * embedding_dim) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: an id is not a whole number in [0, num_embeddings) (the
            message names the id, its row and its position), L exceeds
            max_positions, or input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class LayerNormLayer(Layer):
    """
    Normalizes every token's features by their own mean and variance.

    Notes:
      Each consecutive group of normalized_size columns (one token) becomes
      (x - mean) / sqrt(var + eps) * weight + bias, with the group's mean and
      biased variance, in training and evaluation alike: PyTorch's
      LayerNorm(normalized_size) on (N, L, normalized_size). parameters(): weight
      (starts at 1) and bias (starts at 0), both (1, normalized_size).
    """

    def __init__(self, normalized_size: int, eps: float = 1e-05) -> None:
        """
        Create a layer normalization with unit scale and zero shift.

        Args:
          normalized_size: Width of one token; the input's columns are groups of it.
          eps: Value added to the variance for numerical stability.

        Parameters:
          normalized_size: >= 1.
          eps: Default 1e-5 (single precision); finite and >= 0.

        Raises:
          ValueError: an argument is outside its range.
        """
    @property
    def normalized_size(self) -> int:
        """
        Width of one token.
        """
    @property
    def eps(self) -> float:
        """
        Value added to the variance.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Normalize every token of the input and record the op on the tape.

        Parameters:
          input: (N, L * normalized_size) tensor of the active tape, L >= 1.

        Return value:
          Tensor of the input's shape on the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: the column count is not a positive multiple of
            normalized_size, or input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class MultiHeadAttentionLayer(Layer):
    """
    Multi-head scaled dot-product self-attention over rows of tokens.

    Notes:
      A row holds L tokens of width embed_dim. [q | k | v] = x @ in_proj.weight +
      in_proj.bias per token; each of num_heads heads of width d = embed_dim /
      num_heads computes softmax(q k^T / sqrt(d)) v over the row's tokens (with
      causal, token i sees tokens 0 ... i only); the heads side by side go
      through out_proj.weight and out_proj.bias. PyTorch's
      MultiheadAttention(embed_dim, num_heads, batch_first=True) with its weights
      transposed. parameters(): in_proj.weight (embed_dim, 3 * embed_dim, columns
      q | k | v), in_proj.bias (1, 3 * embed_dim), out_proj.weight (embed_dim,
      embed_dim), out_proj.bias (1, embed_dim); the weights Glorot-style uniform,
      the biases zero.
    """

    def __init__(self, embed_dim: int, num_heads: int, *, causal: bool = False, seed: int | None = None) -> None:
        """
        Create a self-attention layer with Glorot-style uniform projections.

        Args:
          embed_dim: Width of one token.
          num_heads: Number of heads; must divide embed_dim.
          causal: Whether each token attends only to itself and earlier tokens.
          seed: Seed of the layer's own generators for the initial weights.

        Parameters:
          embed_dim: >= 1.
          num_heads: >= 1, a divisor of embed_dim.
          causal: Keyword-only, default False.
          seed: Keyword-only; None draws from the shared generator (set_seed).
            Given s, in_proj.weight draws from a generator seeded with s and
            out_proj.weight from one seeded with s + 1.

        Raises:
          ValueError: an argument is outside its range.
        """
    @property
    def embed_dim(self) -> int:
        """
        Width of one token.
        """
    @property
    def num_heads(self) -> int:
        """
        Number of heads.
        """
    @property
    def causal(self) -> bool:
        """
        Whether each token attends only to itself and earlier tokens.
        """
    @property
    def length(self) -> int:
        """
        Tokens per row, fixed by the first forward (0 before it).
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Attend over the tokens of every input row and record the ops on the tape.

        Parameters:
          input: (N, L * embed_dim) tensor of the active tape. The first forward
            fixes L.

        Return value:
          (N, L * embed_dim) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: the column count is not a positive multiple of embed_dim or
            differs from the first forward's, or input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class BatchNorm2dLayer(Layer):
    """
    Applies Batch Normalization per channel of channel-major images, one sample per row.

    Each channel is normalised over the batch and all its positions (N * H * W values).

    Notes:
      Rows are laid out as convolutions write them: channel c of a sample is the
      block of H * W columns from c * H * W, for any image size. Per channel c:
      output = (x - mean_c) / sqrt(var_c + eps) * weight_c + bias_c, over the N *
      H * W values of the channel. Modes, running statistics and momentum rule as
      in BatchNorm1dLayer (the unbiased variance over N * H * W values for
      running_var); in evaluation mode no gradient flows back. parameters():
      weight (starts at 1) and bias (starts at 0); named_parameters also holds
      running_mean (starts at 0) and running_var (starts at 1), all (1,
      num_channels).
    """

    def __init__(self, num_channels: int, eps: float = 1e-05, momentum: float = 0.1) -> None:
        """
        Construct a per-channel Batch Normalization layer.

        Args:
          num_channels: Number of image channels.
          eps: Value added to denominator for numerical stability.
          momentum: Value used for running mean and variance computation.

        Parameters:
          num_channels: >= 1.
          eps: Default 1e-5 (single precision); finite and >= 0.
          momentum: Default 0.1 (single precision); in [0, 1].

        Raises:
          ValueError: an argument is outside its range.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Normalise the incoming images channel by channel.

        Parameters:
          input: (N, num_channels * H * W) tensor of the active tape.

        Return value:
          A tensor of the input's shape on the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: the column count is not a positive multiple of
            num_channels, or input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class GlobalAvgPool2dLayer(Layer):
    """
    Averages every channel of channel-major images over all its positions:
    (N, C * H * W) becomes (N, C).

    Notes:
      Any image size: each channel's H * W columns (from c * H * W) become one
      column, their mean. No parameters.
    """

    def __init__(self, num_channels: int) -> None:
        """
        Construct a global average pooling layer.

        Args:
          num_channels: Number of image channels.

        Parameters:
          num_channels: >= 1.

        Raises:
          ValueError: num_channels is below 1.
        """

    def forward(self, input: Tensor, /) -> Tensor:
        """
        Average each channel of the incoming images.

        Parameters:
          input: (N, num_channels * H * W) tensor of the active tape.

        Return value:
          (N, num_channels) tensor of the active tape.

        Raises:
          RuntimeError: "No active tape context." outside a model's forward.
          TypeError: input is not a Tensor.
          ValueError: the column count is not a positive multiple of
            num_channels, or input is not on the active tape.
        """

    def __call__(self, input: Tensor, /) -> Tensor:
        """
        Same as forward(input).
        """

class Sequential(Module):
    """
    A model that runs its layers one after the other.

    The layers are registered as children named "0", "1", ..., so their tensors are
    named "0.weight", "2.bias", ...; it trains, predicts and saves like any Module.

    Notes:
      Each layer's output is the next one's input; an empty Sequential returns
      its input. A layer may be any Layer, a Module subclass written in Python
      (kept alive by the sequence) or another Sequential; one listed twice shares
      its weights. The sequence is fixed at construction.
    """

    def __init__(self, *layers: Layer) -> None:
        """
        Build a sequence of layers.

        Args:
          *layers: The layers, in the order they run.

        Raises:
          TypeError: an argument is not a Layer.
        """

    def __len__(self) -> int:
        """
        The number of layers.
        """

    def __getitem__(self, index: int) -> Layer:
        """
        The layer at index; a negative index counts from the end.

        Raises:
          IndexError: index is outside [-len, len).
        """

    def __iter__(self) -> collections.abc.Iterator[Layer]:
        """
        The layers, in order.
        """

class _FitHistory(TypedDict):
    train_loss: list[float]
    monitored_loss: list[float]
    best_epoch: int | None
    stopped_epoch: int | None
    stopped_early: bool

class pybind11_type(type):
    """
    The metaclass of this module's classes, which the binding library provides.

    Notes:
      Named here so that pickle and cloudpickle can refer to it: a Module
      subclass defined in a script is moved by value (to a Ray worker, say),
      naming its metaclass, and is rebuilt wherever ostrel_core imports.
    """

class JITGraph:
    """
    Just-in-time compiled training-loop executor.

    Traces the computational graph during the first batch, then runs a highly
    optimised, zero-allocation native replay loop for all later batches.

    Notes:
      Order of calls: JITGraph(model, optimizer, loss_fn), trace_batch(loader)
      once, then fast_fit (or fast_loop and evaluate) any number of times. The
      model's Python forward runs only in trace_batch; later batches replay the
      recorded ops. Losses include the regulariser's penalty.
    """

    def __init__(
        self,
        model: Layer,
        optimizer: Optimizer,
        loss_fn: Loss,
        regularizer: Regularizer | None = None,
        *,
        clip_grad_norm: float | None = None,
    ) -> None:
        """
        Create a graph over a model; it shares ownership of every argument and
        keeps the model's Python object alive.

        Parameters:
          model: The network, normally a Module; any Layer works.
          optimizer: Updates the model's parameters, one step per batch.
          loss_fn: Compares the model's output with the loader's targets.
          regularizer: Default None (no penalty).
          clip_grad_norm: Keyword-only, default None (no clipping). Otherwise a
            finite number > 0: before every optimizer step, all gradients together
            are scaled down so that their global L2 norm is at most this.

        Raises:
          TypeError: model, optimizer or loss_fn is None.
          ValueError: clip_grad_norm is not a finite number > 0.
        """

    def trace_batch(self, dataloader: DataLoader, *, step: bool = True) -> float:
        """
        Trace the computational graph for the first batch.

        Parameters:
          dataloader: Its next batch is taken (the loader advances by one batch).
          step: Keyword-only, default True. False records the graph and computes
            the gradients but takes no optimizer step, so the parameters keep
            their values: the way to resume, tracing first and then loading a
            checkpoint (see load_checkpoint).

        Return value:
          The loss of that batch, penalty included, or 0.0 when the loader has no
          batch left (then nothing changes and a UserWarning says to call
          dataloader.reset(); a later replay of a graph never traced says that
          its trace found no batch).

        Raises:
          TypeError: dataloader is None, or the model's forward returns no Tensor.
          ValueError: the forward returns a tensor of another tape, or the targets
            do not fit the loss.
          RuntimeError: the pure-virtual error for a Module without forward.
          Exception: whatever the model's forward raises.

        Notes:
          Runs the model's forward once on a new recording tape, registers the
          model's parameters with the optimizer (Adam restarts its moments), and
          trains on the batch: it clears the parameters' gradients, runs the loss,
          the backward pass, the penalty and clipping, and takes ONE optimizer
          step (none with step=False). Warns (UserWarning) about a layer that ran but is not registered,
          and about a model without parameters.
        """

    def fast_loop(self, dataloader: DataLoader) -> tuple[float, int]:
        """
        Replay the traced graph natively across remaining batches.

        Parameters:
          dataloader: A loader with the traced column counts; it is not reset, so
            the replay runs from its current position to its end.

        Return value:
          (loss_sum, batch_count): the sum of the per-batch losses (penalty
          included) and the number of batches replayed, each one optimizer step.
          The mean loss is loss_sum / batch_count; (0.0, 0) when no batch is left.
          Right after trace_batch on the same pass, the count excludes the traced
          batch.

        Raises:
          RuntimeError: the graph has not been traced; the optimizer has since
            been registered by another graph's trace; a parameter frozen
            (requires_grad False) at the trace has been unfrozen since (trace
            again).
          ValueError: the loader's column counts differ from the traced batch.
          TypeError: dataloader is None.
          KeyboardInterrupt: on Ctrl-C, between two batches.

        Notes:
          A parameter frozen after the trace is left alone by every step.
          Releases the interpreter lock.
        """

    def evaluate(self, dataloader: DataLoader) -> float:
        """
        Run an evaluation pass without updating parameters.

        Parameters:
          dataloader: A loader with the traced column counts; it is not reset
            (call dataloader.reset() first for a full pass).

        Return value:
          The mean per-batch loss, penalty included, over the batches left; 0.0
          when none is left, with a UserWarning saying to call dataloader.reset().
          A short last batch weighs as much as a full one.

        Raises:
          RuntimeError: the graph has not been traced.
          ValueError: the loader's column counts differ from the traced batch.
          TypeError: dataloader is None.
          KeyboardInterrupt: on Ctrl-C, between two batches.

        Notes:
          Runs in evaluation mode and leaves the model in training mode, whatever
          its mode before. A regulariser still adds its gradient, which the next
          training step clears. Releases the interpreter lock.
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

        Parameters:
          dataloader: The training loader, reset (and reshuffled) every epoch.
          val_dataloader: Default None. Given, the monitored loss of an epoch is
            evaluate() on it; otherwise it is the epoch's mean training loss.
          epochs: Required (pass it by keyword); 0 or less runs no epoch.
          tol: Default 1e-4. An epoch improves when best - monitored_loss > tol,
            best starting at +inf, so the first finite loss improves.
          n_iter_no_change: Default 10. The run stops early after this many
            epochs in a row without improvement.
          verbose: Default True: print "Epoch e | Train Loss: x[ | Val Loss: y]"
            for e = 0, k, 2k, ... (k = max(1, epochs // 10)) and the last epoch,
            and "Early stopping at epoch e" when it stops early.
          callback: Keyword-only, default None. Called after every epoch as
            callback(epoch, train_loss, monitored_loss); a true result stops the
            run after that epoch, and an exception it raises ends fast_fit (so
            does a result without a truth value, such as an array, with the error
            its truth test raised). The fit is paused there: the callback may
            call save_checkpoint and evaluate on this graph; any other call on
            the graph raises RuntimeError.
          progress: Keyword-only, "stdout" (default: the process's standard
            output, which sys.stdout redirection does not capture) or "python"
            (written through sys.stdout).

        Raises:
          RuntimeError: the graph has not been traced; the optimizer has since
            been registered by another graph's trace.
          ValueError: a loader's column counts differ from the traced batch; the
            training or the validation loader yields no batch; progress is
            neither "stdout" nor "python".
          TypeError: dataloader is None, or callback is not callable.
          KeyboardInterrupt: on Ctrl-C, within about one batch.

        Notes:
          At the end the parameters and batch normalisation statistics of the best
          epoch are restored (not the optimizer state or the scheduler). An
          attached scheduler steps once per completed epoch, except the one that
          stops the run. history describes the run. An exception ends the run
          without the restore. Releases the interpreter lock.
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

        Notes:
          The same call with epochs passed by keyword; see the overload above.
        """

    @property
    def history(self) -> _FitHistory:
        """
        The latest fast_fit run: per-epoch train_loss and monitored_loss lists, best_epoch,
        stopped_epoch (None before an epoch completes) and stopped_early.

        best_epoch is the epoch whose parameters were restored (None when no epoch
        improved); stopped_epoch the last epoch that ran; stopped_early whether
        early stopping or the callback ended the run before the last epoch. A
        fresh dict on every read.
        """

    def save_checkpoint(
        self, base_filepath: str | os.PathLike[str], *, dataloaders: collections.abc.Sequence[DataLoader] = ()
    ) -> None:
        """
        Native serialization for weights and optimizer moments.

        Parameters:
          base_filepath: Writes <base>.weights.osw (the weights file of
            Module.save_weights; only when the model is a Module), <base>.opt.osw
            (the optimizer's state: Adam's step count and moments, SGD's momentum
            buffers, empty for plain SGD) and <base>.resume.osw (what an exact
            resume needs: fast_fit's epoch count and early-stopping state, the
            learning rate and scheduler steps, the shared generator's state and
            that of every layer's own generator, and the loaders' order and
            position).
          dataloaders: Keyword-only: the loaders whose order, position and own
            generator the resume file holds, e.g. [train, val].

        Raises:
          RuntimeError: "Cannot open file for writing: <path>" or a failed write;
            the previous pair of files is then left as it was.

        Notes:
          May be called from fast_fit's callback (a checkpoint of every epoch):
          the pair then holds the weights and optimizer state of that epoch's end.
        """

    def load_checkpoint(
        self, base_filepath: str | os.PathLike[str], *, dataloaders: collections.abc.Sequence[DataLoader] = ()
    ) -> None:
        """
        Native deserialization for weights and optimizer moments.

        Parameters:
          base_filepath: The base path given to save_checkpoint.
          dataloaders: Keyword-only: the loaders given to save_checkpoint, in the
            same order (or the first of them); each is put back into the saved
            order and position.

        Raises:
          RuntimeError: the weights file is missing, malformed or of other shapes;
            the optimizer-state file exists but cannot be read. A failed load
            changes nothing. A state that does not fit the parameters is refused
            at the next optimizer step.

        Warns:
          UserWarning: the weights file's names differ from the model's; it names
            every model tensor the file lacks and every file entry the model lacks.

        Notes:
          Loaded before the graph's first trace, the optimizer state is kept by
          that trace, whose step continues the saved run. Loaded after a trace,
          it applies at once, and a later trace_batch restarts the optimizer as
          every trace does. A missing <base>.opt.osw is skipped, and so is a
          missing <base>.resume.osw. With a resume file, the next fast_fit goes
          on from the saved epoch (epochs counts from the start of the original
          run) with the saved early-stopping state, history, learning rate,
          scheduler and generator states. For an exact resume, trace first,
          without a step: trace_batch(loader, step=False), then
          load_checkpoint(base, dataloaders=[...]), then fast_fit; the weights
          end bit for bit as an uninterrupted run's. A resume file that does not
          fit (another number of seeded layers, a scheduler where there was none,
          loaders of other rows or seeds, a snapshot before the graph is traced)
          raises ValueError and changes nothing.
        """

    def set_scheduler(self, scheduler: Scheduler | None) -> None:
        """
        Attach a learning rate scheduler to the training loop.

        Parameters:
          scheduler: Stepped once per completed epoch by fast_fit; None detaches
            the current one.

        Raises:
          RuntimeError: the graph is running (fast_fit on another thread).
        """
