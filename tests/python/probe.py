"""Forward values and gradients of engine layers and functions, for the cross-checks.

`probe` traces a model whose forward copies the batch into tensors that require
a gradient and runs `body` on them. The loss is MSELoss (sum of squares over
rows / number of rows) and the optimiser SGD with a learning rate of 0, so the
trace leaves the model unchanged and its backward pass leaves
d loss / d input in the copies' gradients.
"""

import numpy as np

import ostrel_core as oc


class Probe(oc.Module):
    """Splits the batch's columns at `splits`, copies each part into a fresh tensor and applies `body`."""

    def __init__(self, body, splits=(), layers=()):
        super().__init__()
        for i, layer in enumerate(layers):
            self.register_module(f"l{i}", layer)
        self.body = body
        self.splits = splits
        self.inputs = []
        self.output = None

    def forward(self, x):
        parts = np.split(x.data, self.splits, axis=1) if self.splits else [x.data]
        self.inputs = []
        for part in parts:
            t = oc.alloc_tensor(*part.shape)
            t.data[...] = part
            self.inputs.append(t)
        self.output = self.body(*self.inputs)
        return self.output


def probe(body, X, T, splits=(), layers=()):
    """(output values, [input gradients]) of body on X, with targets T."""
    model = Probe(body, splits, layers)
    loader = oc.DataLoader(X, T, len(X), shuffle=False)
    oc.JITGraph(model, oc.SGD(0.0), oc.MSELoss()).trace_batch(loader)
    return model.output.data.copy(), [t.grad.copy() for t in model.inputs]


def torch_mse(torch, prediction, target):
    """The engine's MSELoss in torch: sum of squares over rows / number of rows."""
    return ((prediction - torch.from_numpy(target)) ** 2).sum() / prediction.shape[0]
