"""A LeNet-style network on the digits: convolution, pooling, convolution, pooling, two dense layers.

Same data and split as train_digits.py. Each 8x8 image is one row of 64
pixels, read as a 1x8x8 picture (channel first, then image rows, then
columns). Max pooling halves each side by keeping the largest value of every
2x2 window, so the second convolution works on coarser features.

    python examples/train_lenet_digits.py [--epochs N] [--out PATH] [--plot PNG]
"""

import argparse

import ostrel_core as oc
from learning_curve import save_learning_curve, train_epochs
from train_digits import accuracy, load_data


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
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--out", default="digits_lenet", help="checkpoint base path")
    parser.add_argument("--plot", default="digits_lenet_curve.png", help="learning-curve PNG ('' for none)")
    parser.add_argument("--min-accuracy", type=float, default=0.98, help="fail below this held-out accuracy")
    args = parser.parse_args()

    oc.set_seed(0)
    x_train, y_train, x_test, y_test = load_data(seed=0)

    model = LeNet()
    train_loader = oc.DataLoader(x_train, y_train, batch_size=32)  # shuffles every epoch
    test_loader = oc.DataLoader(x_test, y_test, batch_size=128, shuffle=False)
    graph = oc.JITGraph(model, oc.Adam(0.002), oc.SoftmaxCrossEntropyLoss())

    graph.trace_batch(train_loader)
    train_losses, val_losses = train_epochs(graph, model, train_loader, test_loader, args.epochs)

    held_out = accuracy(model, x_test, y_test)
    print(f"Held-out accuracy: {held_out:.2%} on {len(x_test)} images")
    graph.save_checkpoint(args.out)
    print(f"Saved {args.out}.weights.osw and {args.out}.opt.osw")

    if args.plot:
        save_learning_curve(args.plot, train_losses, val_losses, "Digits LeNet: softmax cross-entropy")
    if held_out < args.min_accuracy:
        raise SystemExit("the trained model did not meet expectations")


if __name__ == "__main__":
    main()
