"""Module.summary and Module.num_parameters."""

import pytest

import ostrel_core as oc
from sequential import Seq


class Net(oc.Module):
    def __init__(self):
        super().__init__()
        self.hidden = self.register_module("hidden", oc.DenseLayer(2, 32))
        self.act = self.register_module("act", oc.ReLULayer())
        self.spare = self.register_module("spare", oc.DropoutLayer(0.5))  # registered, never called
        self.out = self.register_module("out", oc.DenseLayer(32, 2))

    def forward(self, x):
        return self.out(self.act(self.hidden(x)))


def test_summary_table():
    assert Net().summary(2) == (
        "Layer   Type          Output width  Parameters\n"
        "------  ------------  ------------  ----------\n"
        "hidden  DenseLayer              32          96\n"
        "act     ReLULayer               32           0\n"
        "spare   DropoutLayer             -           0\n"
        "out     DenseLayer               2          66\n"
        "Total parameters: 162\n"
        "Output width: 2 (input width 2)\n"
    )


def test_nested_modules_and_convolutions_show_their_widths_and_totals():
    inner = Seq(oc.DenseLayer(32, 8), oc.BatchNorm1dLayer(8))
    model = Seq(oc.Conv2dLayer(1, 2, 4, 4, 3, 1, 1), oc.ReLULayer(), inner, oc.DenseLayer(8, 3))
    lines = model.summary(16).splitlines()
    assert lines[2].split() == ["l0", "Conv2dLayer", "32", "20"]  # 2 channels of 4 x 4; 2 x 9 weights + 2 biases
    assert lines[4].split() == ["l2", "Seq", "8", str(32 * 8 + 8 + 2 * 8)]
    assert lines[-2] == f"Total parameters: {20 + 264 + 16 + 27}"
    assert model.num_parameters() == 20 + 264 + 16 + 27


def test_a_shared_layer_counts_once():
    shared = oc.DenseLayer(3, 3)
    model = Seq(shared, oc.ReLULayer(), shared)
    assert len(model.parameters()) == 4
    assert model.num_parameters() == 12
    assert model.summary(3).splitlines()[-2] == "Total parameters: 12"


def test_summary_changes_nothing_and_refuses_a_width_that_does_not_fit():
    model = Net()
    before = [p.data.copy() for p in model.parameters()]
    with pytest.raises(ValueError, match="DenseLayer.forward: input has 5 columns, expected 2"):
        model.summary(5)
    with pytest.raises(ValueError, match="^Module.summary: input_width must be at least 1, got 0$"):
        model.summary(0)
    model.summary(2)
    assert all((a == p.data).all() for a, p in zip(before, model.parameters()))


def test_an_empty_module():
    assert Seq().num_parameters() == 0
