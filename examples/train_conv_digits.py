"""Train a small convolutional digit classifier with ostrel_core.

Same data and split as train_digits.py, but each 8x8 image is now read as a
one-channel picture by two convolution layers instead of a flat vector.

Layout: the engine stores one sample per row. A convolution layer reads each
row as `in_channels` planes of `in_h` x `in_w` values (channel first, then
image rows, then columns) and writes its output row the same way. The digits
come as 64 pixels in image-row order, which is already a 1x8x8 row.

    python examples/train_conv_digits.py [--epochs N] [--out PATH] [--plot PNG]
"""

import argparse

import numpy as np

import ostrel_core as oc
from learning_curve import save_learning_curve, train_epochs
from train_digits import accuracy, load_data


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
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=15)
    parser.add_argument("--out", default="digits_cnn", help="checkpoint base path")
    parser.add_argument("--plot", default="digits_cnn_curve.png", help="learning-curve PNG ('' for none)")
    parser.add_argument("--min-accuracy", type=float, default=0.9, help="fail below this held-out accuracy")
    args = parser.parse_args()

    oc.set_seed(0)
    x_train, y_train, x_test, y_test = load_data(seed=0)

    model = DigitsCNN()
    train_loader = oc.DataLoader(x_train, y_train, batch_size=32)  # shuffles every epoch
    test_loader = oc.DataLoader(x_test, y_test, batch_size=128, shuffle=False)
    graph = oc.JITGraph(model, oc.Adam(0.002), oc.SoftmaxCrossEntropyLoss())

    # The convolutions spread each batch over the OpenMP threads
    # (OMP_NUM_THREADS sets how many); the replay itself stays native.
    graph.trace_batch(train_loader)
    train_losses, val_losses = train_epochs(graph, model, train_loader, test_loader, args.epochs)

    held_out = accuracy(model, x_test, y_test)
    print(f"Held-out accuracy: {held_out:.2%} on {len(x_test)} images")
    graph.save_checkpoint(args.out)
    print(f"Saved {args.out}.weights.osw and {args.out}.opt.osw")

    if args.plot:
        save_learning_curve(args.plot, train_losses, val_losses, "Digits CNN: softmax cross-entropy")
    if held_out < args.min_accuracy:
        raise SystemExit("the trained model did not meet expectations")


if __name__ == "__main__":
    main()
