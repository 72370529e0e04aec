import numpy as np
import pytest

import ostrel_core as oc


def test_module_title():
    assert "ostrel" in oc.__doc__ and "C++" in oc.__doc__


@pytest.mark.parametrize("name", ["Tensor", "Layer"])
def test_abstract_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=": No constructor defined!"):
        getattr(oc, name)()


def test_registered_instances_have_no_attribute_dictionary():
    tape = oc.Tape()
    with pytest.raises(AttributeError):
        tape.anything = 1


@pytest.mark.parametrize("seed", [0, 4294967295, np.uint32(7)])
def test_set_seed_accepts_unsigned_32_bit(seed):
    oc.set_seed(seed)


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5, None, "1"])
def test_set_seed_refuses_everything_else(seed):
    with pytest.raises(TypeError):
        oc.set_seed(seed)


def test_docstrings():
    assert oc.set_seed.__doc__.startswith("set_seed(seed: ")
    assert (
        "\nSeed the shared RNGs to make initialization, shuffling, and dropout repeatable.\n\n"
        "Args:\n  seed: Seed value to apply to the global generators.\n"
    ) in oc.set_seed.__doc__
    assert oc.Tape.__doc__.startswith("\nArena-style memory allocator")
    assert oc.Op.__doc__.startswith("\nBase interface for a differentiable primitive")
