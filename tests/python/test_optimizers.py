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


@pytest.mark.parametrize(
    "cls, shown_default, doc",
    [
        (
            oc.SGD,
            "learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.009999999776482582",
            "\nConstruct SGD with the supplied learning rate.\n\nArgs:\n"
            "  learning_rate: Step size used for parameter updates.\n",
        ),
        (
            oc.Adam,
            "learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.0010000000474974513",
            "\nConstruct Adam with the supplied learning rate.\n\nArgs:\n"
            "  learning_rate: Base step size used for updates.\n",
        ),
    ],
)
def test_optimizer_constructors(cls, shown_default, doc):
    init_doc = cls.__init__.__doc__
    assert shown_default in init_doc
    assert doc in init_doc
    assert isinstance(cls(), oc.Optimizer)
    assert isinstance(cls(learning_rate=1), cls)
    with pytest.raises(TypeError):
        cls("0.1")


def test_python_sees_no_optimizer_internals():
    for name in ("step", "set_parameters", "save_state", "load_state", "get_learning_rate"):
        assert not hasattr(oc.Adam(), name)


def test_steplr_signature_and_step():
    init_doc = oc.StepLR.__init__.__doc__
    assert "optimizer: ostrel_core.Optimizer, step_size: typing.SupportsInt" in init_doc
    assert "gamma: typing.SupportsFloat | typing.SupportsIndex = 0.10000000149011612" in init_doc
    assert init_doc.strip().endswith("-> None")
    scheduler = oc.StepLR(optimizer=oc.SGD(), step_size=2, gamma=0.5)
    assert [scheduler.step() for _ in range(3)] == [None, None, None]
    assert oc.StepLR.step.__doc__.strip() == "step(self: ostrel_core.StepLR) -> None"


@pytest.mark.parametrize("step_size", [0, -3, 2**31 - 1, -(2**31)])
def test_steplr_accepts_any_32_bit_step_size(step_size):
    scheduler = oc.StepLR(oc.Adam(), step_size)
    scheduler.step()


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
