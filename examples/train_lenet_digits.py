"""A LeNet-style network on the digits: convolution, pooling, convolution, pooling, two dense layers.

Same data and split as train_digits.py. Each 8x8 image is one row of 64
pixels, read as a 1x8x8 picture (channel first, then image rows, then
columns). Max pooling halves each side by keeping the largest value of every
2x2 window, so the second convolution works on coarser features.

    python examples/train_lenet_digits.py [--epochs N] [--out PATH] [--plot PNG]
"""

import ostrel_core as oc
from digits_net import train_image_classifier


class LeNet(oc.Module):
    """1x8x8 -> conv 3x3 (16 maps) -> pool -> 16x4x4 -> conv 3x3 (32 maps) -> pool -> 32x2x2 -> 64 -> 10 scores."""

    def __init__(self) -> None:
        super().__init__()
        # A convolution with kernel 3 and pad 1 keeps the size; a 2x2 pool
        # (stride defaults to the kernel size) halves it.
        self.conv1 = self.register_module("conv1", oc.Conv2dLayer(1, 16, 8, 8, kernel_size=3, pad=1))
        self.act1 = self.register_module("act1", oc.ReLULayer())
        self.pool1 = self.register_module("pool1", oc.MaxPool2dLayer(16, 8, 8, kernel_size=2))
        self.conv2 = self.register_module("conv2", oc.Conv2dLayer(16, 32, 4, 4, kernel_size=3, pad=1))
        self.act2 = self.register_module("act2", oc.ReLULayer())
        self.pool2 = self.register_module("pool2", oc.MaxPool2dLayer(32, 4, 4, kernel_size=2))
        self.fc = self.register_module("fc", oc.DenseLayer(32 * 2 * 2, 64))
        self.act3 = self.register_module("act3", oc.ReLULayer())
        self.head = self.register_module("head", oc.DenseLayer(64, 10))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        x = self.pool1(self.act1(self.conv1(x)))
        x = self.pool2(self.act2(self.conv2(x)))
        return self.head(self.act3(self.fc(x)))


def main() -> None:
    train_image_classifier(
        LeNet, (__doc__ or "").splitlines()[0], name="digits_lenet", epochs=30, min_accuracy=0.98,
        title="Digits LeNet: softmax cross-entropy",
    )


if __name__ == "__main__":
    main()
