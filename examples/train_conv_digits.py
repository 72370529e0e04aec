"""Train a small convolutional digit classifier with ostrel_core.

Same data and split as train_digits.py, but each 8x8 image is now read as a
one-channel picture by two convolution layers instead of a flat vector.

Layout: the engine stores one sample per row. A convolution layer reads each
row as `in_channels` planes of `in_h` x `in_w` values (channel first, then
image rows, then columns) and writes its output row the same way. The digits
come as 64 pixels in image-row order, which is already a 1x8x8 row.

    python examples/train_conv_digits.py [--epochs N] [--out PATH] [--plot PNG]
"""

import ostrel_core as oc
from digits_net import train_image_classifier


class DigitsCNN(oc.Module):
    """1x8x8 -> conv 3x3 (8 maps, 8x8) -> conv 3x3 stride 2 (16 maps, 4x4) -> 10 scores."""

    def __init__(self) -> None:
        super().__init__()
        # Output size per side: (in + 2 * pad - kernel) // stride + 1.
        self.conv1 = self.register_module(
            "conv1", oc.Conv2dLayer(in_channels=1, out_channels=8, in_h=8, in_w=8, kernel_size=3, pad=1)
        )  # 8 x 8 x 8 = 512 values per sample
        self.act1 = self.register_module("act1", oc.ReLULayer())
        self.conv2 = self.register_module(
            "conv2", oc.Conv2dLayer(in_channels=8, out_channels=16, in_h=8, in_w=8, kernel_size=3, stride=2, pad=1)
        )  # 16 x 4 x 4 = 256 values per sample
        self.act2 = self.register_module("act2", oc.ReLULayer())
        self.head = self.register_module("head", oc.DenseLayer(16 * 4 * 4, 10))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        return self.head(self.act2(self.conv2(self.act1(self.conv1(x)))))


def main() -> None:
    train_image_classifier(
        DigitsCNN, (__doc__ or "").splitlines()[0], name="digits_cnn", epochs=15, min_accuracy=0.9,
        title="Digits CNN: softmax cross-entropy",
    )


if __name__ == "__main__":
    main()
