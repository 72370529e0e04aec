"""Docstrings are part of the public surface: help(), editors and the stubs show them.

The binding layer puts the signature on the first line of a function's
docstring; the text after it is the documented one, reproduced exactly.
"""

import operator

import pytest

import ostrel_core as oc

CLASS_DOCS = {
    oc.Tensor: "\nDense value-and-gradient container used by the autograd engine.\n\n"
    "Tensors store the forward value in row-major Eigen storage and, when\n"
    "gradients are enabled, a matching gradient buffer that is accumulated during\n"
    "backpropagation.\n",
    oc.Op: "\nBase interface for a differentiable primitive recorded on the tape.\n\n"
    "Ops encapsulate a forward computation together with its adjoint so the tape\n"
    "can replay the graph without heap allocations in the training loop.\n",
    oc.Tape: "\nArena-style memory allocator and operation replay log.\n\n"
    "The tape owns all transient tensors it allocates. Callers receive raw\n"
    "pointers for convenience, but the lifetime is tied to the tape and must not\n"
    "be managed manually.\n",
    oc.Layer: "\nAbstract building block for differentiable model components.\n",
    oc.DataLoader: "\nMini-batch iterator over dense feature and target matrices.\n\n"
    "Handles zero-copy slicing of the dataset and optional epoch reshuffling.\n",
    oc.Loss: "\nObjective function that produces a scalar training signal.\n",
    oc.MSELoss: "\nMean-squared-error objective for regression.\n",
    oc.SoftmaxCrossEntropyLoss: "\nNumerically stable softmax cross-entropy for classification.\n",
    oc.Regularizer: "\nPenalty term applied to trainable parameters during optimization.\n",
    oc.L2Regularizer: "\nL2 weight decay regularizer.\n",
    oc.DenseLayer: "\nFully connected affine layer with learned weights and bias.\n",
    oc.ReLULayer: "\nElementwise rectified linear activation.\n",
    oc.LeakyReLULayer: "\nElementwise leaky rectified linear activation.\n",
    oc.DropoutLayer: "\nRandomly zeroes some of the elements of the input tensor.\n",
    oc.BatchNorm1dLayer: "\nApplies Batch Normalization over a 1D input tensor.\n",
    oc.Conv2dLayer: "\nApplies a 2D convolution over an input signal.\n",
    oc.BatchNorm2dLayer: "\nApplies Batch Normalization per channel of channel-major images, one sample per row.\n\n"
    "Each channel is normalised over the batch and all its positions (N * H * W values).\n",
    oc.GlobalAvgPool2dLayer: "\nAverages every channel of channel-major images over all its positions:\n"
    "(N, C * H * W) becomes (N, C).\n",
    oc.Sequential: "\nA model that runs its layers one after the other.\n\n"
    'The layers are registered as children named "0", "1", ..., so their tensors are\n'
    'named "0.weight", "2.bias", ...; it trains, predicts and saves like any Module.\n',
    oc.Module: "\nComposite layer that manages submodules and persistence utilities.\n",
    oc.Optimizer: "\nBase class for parameter update rules.\n",
    oc.SGD: "\nPlain stochastic gradient descent optimizer.\n",
    oc.Adam: "\nAdam optimizer with first/second moment estimates.\n",
    oc.Scheduler: "\nBase class for learning rate scheduling.\n",
    oc.StepLR: "\nDecays the learning rate of each parameter group by gamma every step_size epochs.\n",
    oc.JITGraph: "\nJust-in-time compiled training-loop executor.\n\n"
    "Traces the computational graph during the first batch, then runs a highly\n"
    "optimised, zero-allocation native replay loop for all later batches.\n",
}

FUNCTION_DOCS = {
    "set_seed": "\nSeed the shared RNGs to make initialization, shuffling, and dropout repeatable.\n\n"
    "Args:\n  seed: Seed value to apply to the global generators.\n",
    "Op.backward": "\nAccumulate gradients for the primitive inputs.\n",
    "Tape.alloc_tensor": "\nAllocate a tensor from the tape's arena.\n\nArgs:\n  rows: Number of rows.\n"
    "  cols: Number of columns.\n  requires_grad: Whether the tensor participates in autograd.\n\n"
    "Returns:\n  Pointer to the tape-owned tensor.\n",
    "Tape.record_op": "\nRecord an op for future replay if recording is enabled.\n",
    "Layer.parameters": "\nReturn mutable pointers to trainable parameters.\n",
    "Layer.train": "\nSet the training mode for this layer.\n",
    "Module.register_module": "\nRegister a child layer with a specific string identifier.\n\nArgs:\n"
    '  name: The identifier for the layer (e.g., "fc1").\n'
    "  layer: Layer to append to the module hierarchy.\n\nReturns:\n"
    "  The same layer pointer for fluent composition.\n",
    "Module.named_parameters": "\nCollect recursively prefixed named parameters.\n\nReturns:\n"
    "  Key-value map of parameter strings to tensors.\n",
    "DataLoader.__init__": "\nBuild a loader from in-memory feature and target matrices.\n\n"
    "Args:\n  X: Feature matrix with samples in rows.\n  y: Target matrix with matching row count.\n"
    "  batch_size: Number of samples per batch.\n"
    "  shuffle: Whether to shuffle rows at the start of each epoch.\n"
    "  drop_last: Whether to drop the final partial batch.\n",
    "Loss.forward": "\nBind tensors and compute the forward loss.\n",
    "L2Regularizer.__init__": "\nConstruct the regularizer with the desired penalty strength.\n\n"
    "Args:\n  l2: Coefficient applied to the squared-norm penalty.\n",
    "DenseLayer.__init__": "\nCreate a dense layer with Glorot-style uniform initialization.\n\nArgs:\n"
    "  input_dim: Number of input features.\n  output_dim: Number of output features.\n",
    "DenseLayer.get_weights": "Access the current weight matrix.",
    "LeakyReLULayer.__init__": "\nConstruct a leaky ReLU layer with the given negative slope.\n\n"
    "Args:\n  alpha: Slope applied to negative activations.\n",
    "DropoutLayer.__init__": "\nCreate a Dropout layer.\n\nArgs:\n  p: Probability of an element to be zeroed. Default: 0.5\n",
    "JITGraph.fast_loop": "\nReplay the traced graph natively across remaining batches.\n",
    "JITGraph.fast_fit": "\nExecute the full multi-epoch JIT training loop.\n",
    "JITGraph.load_checkpoint": "\nNative deserialization for weights and optimizer moments.\n",
    "JITGraph.set_scheduler": "\nAttach a learning rate scheduler to the training loop.\n",
}

UNDOCUMENTED = [
    oc.Layer.__call__,
    oc.DenseLayer.__call__,
    oc.Module.__init__,
    oc.DropoutLayer.forward,
    oc.BatchNorm1dLayer.forward,
    oc.StepLR.__init__,
    oc.StepLR.step,
    oc.JITGraph.__init__,
]


@pytest.mark.parametrize("cls", CLASS_DOCS, ids=lambda cls: cls.__name__)
def test_class_docstring(cls):
    assert cls.__doc__ == CLASS_DOCS[cls]


@pytest.mark.parametrize("path", FUNCTION_DOCS)
def test_function_docstring_follows_its_signature(path):
    function = operator.attrgetter(path)(oc)
    signature, _, text = function.__doc__.partition("\n")
    assert signature.startswith(f"{function.__name__}(") and ") -> " in signature
    # The binding layer separates the signature and closes the text with one blank line each.
    assert text == "\n" + FUNCTION_DOCS[path] + "\n"


@pytest.mark.parametrize("function", UNDOCUMENTED, ids=lambda f: f.__qualname__)
def test_undocumented_members_carry_only_their_signature(function):
    assert function.__doc__.count("\n") == 1 and function.__doc__.endswith("\n")


def test_tensor_properties_have_no_docstring():
    for name in ("data", "grad", "requires_grad"):
        assert getattr(oc.Tensor, name).__doc__ in (None, "")
