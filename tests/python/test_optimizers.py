import pytest

import ostrel_core as oc


@pytest.mark.parametrize(
    "cls, base",
    [
        (oc.Optimizer, None),
        (oc.SGD, oc.Optimizer),
        (oc.Adam, oc.Optimizer),
        (oc.Scheduler, None),
        (oc.StepLR, oc.Scheduler),
    ],
)
def test_class_bases(cls, base):
    if base is None:
        assert not any(b.__module__ == "ostrel_core" for b in cls.__mro__[1:])
    else:
        assert cls.__bases__ == (base,)


@pytest.mark.parametrize("cls", [oc.Optimizer, oc.Scheduler])
def test_abstract_bases_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


@pytest.mark.parametrize("cls", [oc.SGD, oc.Adam])
def test_optimizer_constructors(cls):
    assert isinstance(cls(), oc.Optimizer)
    assert isinstance(cls(learning_rate=1), cls)


def test_python_sees_no_optimizer_internals():
    for name in ("step", "set_parameters", "save_state", "load_state", "get_learning_rate"):
        assert not hasattr(oc.Adam(), name)


def test_steplr_step_returns_none():
    scheduler = oc.StepLR(optimizer=oc.SGD(), step_size=2, gamma=0.5)
    assert [scheduler.step() for _ in range(3)] == [None, None, None]


@pytest.mark.parametrize("step_size", [2**31, -(2**31) - 1, 1.5, "3"])
def test_steplr_refuses_step_sizes_outside_32_bits(step_size):
    with pytest.raises(TypeError):
        oc.StepLR(oc.SGD(), step_size)


def test_steplr_refuses_missing_optimizer(run_isolated):
    result = run_isolated(
        """
        import ostrel_core as oc
        try:
            oc.StepLR(None, 1)
        except TypeError as e:
            print(type(e).__name__, e)
        else:
            raise SystemExit("None was accepted")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "optimizer is None" in result.stdout


def test_steplr_keeps_its_optimizer_alive(run_isolated):
    result = run_isolated(
        """
        import gc
        import ostrel_core as oc
        scheduler = oc.StepLR(oc.SGD(0.5), 1)
        gc.collect()
        for _ in range(3):
            scheduler.step()
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
