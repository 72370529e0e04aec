"""The digits model shared by the Ray examples.

Ray ships a task's Python code to its workers by pickling it. A function defined
in the script itself travels by value, but a subclass of an ostrel_core class
cannot be rebuilt that way on the other side: Ray's pickler refuses it (a
"metaclass conflict"). So the model lives in this module, which the workers
import by name: from the driver's own folder on this machine, or from the copy
of this folder that the examples hand to Ray on a cluster.
"""

import numpy as np
import numpy.typing as npt

import ostrel_core as oc

Array = npt.NDArray[np.float32]


class DigitsNet(oc.Module):
    """64 pixels -> width -> width -> 10 class scores, ReLU and dropout after each hidden layer.

    Every random object draws from a generator of its own, seeded from `seed`
    (seed ... seed + 4), so the same seed builds the same model on any worker,
    whatever else runs there.
    """

    def __init__(self, width: int, dropout: float, seed: int) -> None:
        super().__init__()
        self.fc1 = self.register_module("fc1", oc.DenseLayer(64, width, seed=seed))
        self.act1 = self.register_module("act1", oc.ReLULayer())
        self.drop1 = self.register_module("drop1", oc.DropoutLayer(dropout, seed=seed + 1))
        self.fc2 = self.register_module("fc2", oc.DenseLayer(width, width, seed=seed + 2))
        self.act2 = self.register_module("act2", oc.ReLULayer())
        self.drop2 = self.register_module("drop2", oc.DropoutLayer(dropout, seed=seed + 3))
        self.out = self.register_module("out", oc.DenseLayer(width, 10, seed=seed + 4))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        h = self.drop1(self.act1(self.fc1(x)))
        return self.out(self.drop2(self.act2(self.fc2(h))))

