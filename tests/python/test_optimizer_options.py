"""Optimiser options, the readable learning rate and cosine annealing, against PyTorch."""

import numpy as np
import pytest

import ostrel_core as oc
from peers import require
from sequential import Seq

_data = np.random.default_rng(7)
X = _data.standard_normal((16, 3)).astype(np.float32)
Y = _data.standard_normal((16, 2)).astype(np.float32)
STEPS = 6


def mlp():
    oc.set_seed(3)
    return Seq(oc.DenseLayer(3, 5), oc.ReLULayer(), oc.DenseLayer(5, 2))


def train_ours(optimizer, steps=STEPS):
    """Full-batch steps of the MLP under MSE; returns the start and the end values."""
    model = mlp()
    start = [np.array(p.data, copy=True) for p in model.parameters()]
    loader = oc.DataLoader(X, Y, batch_size=len(X), shuffle=False)
    graph = oc.JITGraph(model, optimizer, oc.MSELoss())
    graph.trace_batch(loader)
    for _ in range(steps - 1):
        loader.reset()
        graph.fast_loop(loader)
    return start, [np.array(p.data) for p in model.parameters()]


def train_torch(torch, start, make_optimizer, steps=STEPS):
    W1, b1, W2, b2 = params = [torch.tensor(v, requires_grad=True) for v in start]
    optimizer = make_optimizer(params)
    x, y = torch.from_numpy(X), torch.from_numpy(Y)
    for _ in range(steps):
        optimizer.zero_grad()
        prediction = torch.relu(x @ W1 + b1) @ W2 + b2
        loss = ((prediction - y) ** 2).sum() / len(X)  # MSELoss: per-sample sum, mean over rows
        loss.backward()
        optimizer.step()
    return [p.detach().numpy() for p in params]


# (ours, PyTorch's with the same settings)
CASES = {
    "sgd momentum": (
        lambda: oc.SGD(0.05, momentum=0.9),
        lambda t, p: t.optim.SGD(p, lr=0.05, momentum=0.9),
    ),
    "sgd nesterov": (
        lambda: oc.SGD(0.05, momentum=0.8, nesterov=True),
        lambda t, p: t.optim.SGD(p, lr=0.05, momentum=0.8, nesterov=True),
    ),
    "sgd weight decay": (
        lambda: oc.SGD(0.05, weight_decay=0.1),
        lambda t, p: t.optim.SGD(p, lr=0.05, weight_decay=0.1),
    ),
    "sgd momentum and weight decay": (
        lambda: oc.SGD(0.05, momentum=0.5, weight_decay=0.1),
        lambda t, p: t.optim.SGD(p, lr=0.05, momentum=0.5, weight_decay=0.1),
    ),
    "adam betas and eps": (
        lambda: oc.Adam(0.01, beta1=0.8, beta2=0.99, eps=1e-6),
        lambda t, p: t.optim.Adam(p, lr=0.01, betas=(0.8, 0.99), eps=1e-6),
    ),
    "adam weight decay": (
        lambda: oc.Adam(0.01, weight_decay=0.5),
        lambda t, p: t.optim.Adam(p, lr=0.01, weight_decay=0.5),
    ),
    "adam decoupled weight decay": (
        lambda: oc.Adam(0.01, weight_decay=0.5, decoupled_weight_decay=True),
        lambda t, p: t.optim.AdamW(p, lr=0.01, weight_decay=0.5),
    ),
    "adamw defaults": (
        lambda: oc.AdamW(0.01),
        lambda t, p: t.optim.AdamW(p, lr=0.01),
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_options_follow_pytorch(case):
    torch = require("torch", "optimiser options are checked against PyTorch's optimisers")
    ours, theirs = CASES[case]
    start, end = train_ours(ours())
    expected = train_torch(torch, start, lambda p: theirs(torch, p))
    for got, want, before in zip(end, expected, start):
        assert not np.array_equal(got, before)
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=2e-6)


@pytest.mark.parametrize(
    "optimizer, same_as",
    [
        (lambda: oc.SGD(0.05, momentum=0.0, nesterov=False, weight_decay=0.0), lambda: oc.SGD(0.05)),
        (lambda: oc.Adam(0.01, beta1=0.9, beta2=0.999, eps=1e-8, weight_decay=0.0), lambda: oc.Adam(0.01)),
        (lambda: oc.AdamW(0.01, weight_decay=0.0), lambda: oc.Adam(0.01)),
    ],
)
def test_options_at_their_neutral_values_change_no_bit(optimizer, same_as):
    _, got = train_ours(optimizer())
    _, want = train_ours(same_as())
    for a, b in zip(got, want):
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: oc.SGD(0.1, momentum=-0.1), r"^SGD: momentum must be in \[0, 1\], got -0.1$"),
        (lambda: oc.SGD(0.1, momentum=1.5), r"^SGD: momentum must be in \[0, 1\], got 1.5$"),
        (lambda: oc.SGD(0.1, nesterov=True), r"^SGD: nesterov must be False when momentum is 0, got True$"),
        (lambda: oc.SGD(0.1, weight_decay=-1.0), r"^SGD: weight_decay must be a finite number >= 0, got -1$"),
        (lambda: oc.Adam(beta1=1.0), r"^Adam: beta1 must be in \[0, 1\), got 1$"),
        (lambda: oc.Adam(beta2=-0.5), r"^Adam: beta2 must be in \[0, 1\), got -0.5$"),
        (lambda: oc.Adam(eps=float("nan")), r"^Adam: eps must be a finite number >= 0, got nan$"),
        (lambda: oc.AdamW(weight_decay=float("inf")), r"^AdamW: weight_decay must be a finite number >= 0, got inf$"),
        (lambda: oc.CosineAnnealingLR(oc.SGD(), 0), r"^CosineAnnealingLR: t_max must be at least 1, got 0$"),
        (
            lambda: oc.CosineAnnealingLR(oc.SGD(), 3, eta_min=-1.0),
            r"^CosineAnnealingLR: eta_min must be a finite number >= 0, got -1$",
        ),
    ],
)
def test_arguments_out_of_range_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_a_missing_optimizer_is_a_type_error():
    with pytest.raises(TypeError, match=r"^CosineAnnealingLR: optimizer is None, expected an Optimizer$"):
        oc.CosineAnnealingLR(None, 3)


def test_new_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        oc.SGD(0.1, 0.9)
    with pytest.raises(TypeError):
        oc.Adam(0.01, 0.8)


class TestLearningRate:
    @pytest.mark.parametrize("cls, default", [(oc.SGD, 0.01), (oc.Adam, 0.001), (oc.AdamW, 0.001)])
    def test_reads_the_constructor_value_as_single_precision(self, cls, default):
        assert cls().learning_rate == np.float32(default)
        assert cls(learning_rate=0.25).learning_rate == 0.25

    def test_a_written_rate_is_the_one_used(self):
        optimizer = oc.SGD(0.1)
        optimizer.learning_rate = 0.0
        start, end = train_ours(optimizer)
        for a, b in zip(start, end):
            np.testing.assert_array_equal(a, b)
        assert optimizer.learning_rate == 0.0

    @pytest.mark.parametrize("value", [-0.1, float("nan"), float("inf")])
    def test_a_rate_out_of_range_is_refused_and_the_old_one_kept(self, value):
        optimizer = oc.Adam(0.5)
        with pytest.raises(ValueError, match="learning_rate must be a finite number >= 0"):
            optimizer.learning_rate = value
        assert optimizer.learning_rate == 0.5

    def test_schedulers_change_what_it_shows(self):
        optimizer = oc.SGD(0.5)
        scheduler = oc.StepLR(optimizer, step_size=2, gamma=0.5)
        shown = []
        for _ in range(5):
            scheduler.step()
            shown.append(optimizer.learning_rate)
        assert shown == [0.5, 0.25, 0.25, 0.125, 0.125]

    def test_fast_fit_steps_the_scheduler_once_per_epoch(self):
        model, optimizer = mlp(), oc.SGD(0.5)
        loader = oc.DataLoader(X, Y, batch_size=8, shuffle=False)
        graph = oc.JITGraph(model, optimizer, oc.MSELoss())
        graph.set_scheduler(oc.StepLR(optimizer, step_size=1, gamma=0.5))
        graph.trace_batch(loader)
        graph.fast_fit(loader, epochs=3, verbose=False, n_iter_no_change=100)
        assert optimizer.learning_rate == 0.0625


def test_cosine_annealing_follows_pytorch():
    torch = require("torch", "the cosine schedule is checked against PyTorch's")
    ours = oc.SGD(0.5)
    scheduler = oc.CosineAnnealingLR(ours, t_max=5, eta_min=0.125)
    theirs = torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=0.5)
    reference = torch.optim.lr_scheduler.CosineAnnealingLR(theirs, T_max=5, eta_min=0.125)
    got, want = [], []
    for _ in range(13):  # past t_max, where the rate climbs back
        theirs.step()
        reference.step()
        scheduler.step()
        got.append(ours.learning_rate)
        want.append(theirs.param_groups[0]["lr"])
    np.testing.assert_allclose(got, want, rtol=1e-6)
    assert got[4] == 0.125 and got[9] == 0.5
