import math

import numpy as np
import pytest

import ostrel_core as oc


@pytest.fixture
def tape():
    return oc.Tape()


@pytest.mark.parametrize(
    "cls, base",
    [
        (oc.Loss, None),
        (oc.MSELoss, oc.Loss),
        (oc.SoftmaxCrossEntropyLoss, oc.Loss),
        (oc.Regularizer, None),
        (oc.L2Regularizer, oc.Regularizer),
    ],
)
def test_class_bases(cls, base):
    if base is None:
        assert not any(b.__module__ == "ostrel_core" for b in cls.__mro__[1:])
    else:
        assert cls.__bases__ == (base,)


@pytest.mark.parametrize("cls", [oc.Loss, oc.Regularizer])
def test_abstract_bases_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_no_engine_internals_exposed():
    for name in ("backward", "compute"):
        assert not hasattr(oc.MSELoss, name)
    assert not hasattr(oc.L2Regularizer, "apply")


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        oc.MSELoss().weight = 1.0


def test_mse_divides_by_rows_and_leaves_gradients_alone(tape):
    p = tape.push_tensor(np.array([[1, 2], [3, 4]], dtype=np.float32))
    t = tape.push_tensor(np.zeros((2, 2)), False)
    value = oc.MSELoss().forward(p, t)
    assert type(value) is float and value == 15.0
    assert not p.grad.any()


@pytest.mark.parametrize(
    "targets, expected",
    [([[1.0, 0.0]], math.log(2.0)), ([[0.5, 0.5]], math.log(2.0)), ([[0.0, 1.0]], math.log(2.0))],
)
def test_softmax_cross_entropy_with_keywords(tape, targets, expected):
    p = tape.push_tensor([[0.0, 0.0]])
    t = tape.push_tensor(targets, False)
    value = oc.SoftmaxCrossEntropyLoss().forward(predictions=p, targets=t)
    assert value == pytest.approx(expected, rel=1e-7)


def test_softmax_cross_entropy_is_stable_for_large_logits(tape):
    p = tape.push_tensor([[1000.0, 0.0]])
    loss = oc.SoftmaxCrossEntropyLoss()
    assert loss.forward(p, tape.push_tensor([[1.0, 0.0]], False)) == 0.0
    assert loss.forward(p, tape.push_tensor([[0.0, 1.0]], False)) == 1000.0


def test_python_subclass_uses_the_engine_loss(tape):
    class Scaled(oc.MSELoss):
        pass

    p = tape.push_tensor([[3.0]])
    t = tape.push_tensor([[1.0]], False)
    assert Scaled().forward(p, t) == 4.0


@pytest.mark.parametrize("loss_cls", [oc.MSELoss, oc.SoftmaxCrossEntropyLoss])
@pytest.mark.parametrize("target_shape", [(2, 3), (3, 2), (1, 2), (0, 0), (6, 1)])
def test_mismatched_target_shape_is_refused(tape, loss_cls, target_shape):
    p = tape.push_tensor(np.ones((2, 2)))
    t = tape.push_tensor(np.ones(target_shape), False)
    with pytest.raises(ValueError, match=r"Loss\.forward: targets is .*, expected 2 x 2"):
        loss_cls().forward(p, t)


def test_empty_batches_give_zero(tape):
    p = tape.push_tensor(np.zeros((0, 3)))
    t = tape.push_tensor(np.zeros((0, 3)), False)
    assert oc.MSELoss().forward(p, t) == 0.0
    assert oc.SoftmaxCrossEntropyLoss().forward(p, t) == 0.0


def test_missing_tensors_are_refused(run_isolated):
    result = run_isolated(
        """
        import ostrel_core as oc
        tape = oc.Tape()
        p = tape.push_tensor([[1.0, 2.0]])
        for loss in (oc.MSELoss(), oc.SoftmaxCrossEntropyLoss()):
            for args in ((None, p), (p, None), (None, None)):
                try:
                    loss.forward(*args)
                except (TypeError, ValueError) as e:
                    print(type(e).__name__, e)
                else:
                    raise SystemExit("None was accepted")
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 6
    assert all("None" in line for line in lines)


def test_l2_regularizer_arguments():
    assert isinstance(oc.L2Regularizer(), oc.Regularizer)
    assert isinstance(oc.L2Regularizer(l2=1), oc.L2Regularizer)
    with pytest.raises(TypeError):
        oc.L2Regularizer("0.1")
