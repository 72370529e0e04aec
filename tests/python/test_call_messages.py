"""Mistaken calls get a short message that says what to do, never the binding
library's list of signatures followed by the arguments' full reprs."""

import re

import numpy as np
import pytest

import ostrel_core as oc
from sequential import Seq

X = np.zeros((5, 784), np.float32)
IMAGES = np.zeros((5, 1, 28, 28), np.float32)
Y = np.zeros((5, 1), np.float32)
RESHAPE = "expected a 2-D array with one sample per row, got shape (5, 1, 28, 28): reshape it to (5, 784)"


def model():
    return Seq(oc.DenseLayer(784, 1))


CASES = {
    "predict_images": (lambda: model().predict(IMAGES), RESHAPE),
    "dataloader_images": (lambda: oc.DataLoader(IMAGES, Y, 2), RESHAPE),
    "tape_images": (lambda: oc.Tape().push_tensor(IMAGES), RESHAPE),
    "sgd_momentum_positional": (lambda: oc.SGD(0.1, 0.9), "momentum is keyword-only: SGD(0.1, momentum=0.9)"),
    "adamw_betas_positional": (
        lambda: oc.AdamW(0.1, 0.8, 0.9),
        "beta1 and beta2 are keyword-only: AdamW(0.1, beta1=0.8, beta2=0.9)",
    ),
    "predict_batch_size_positional": (
        lambda: model().predict(X, 32),
        "batch_size is keyword-only: model.predict(X, batch_size=32)",
    ),
    "adam_lr": (lambda: oc.Adam(lr=0.1), "unknown keyword lr; did you mean learning_rate?"),
    "sgd_misspelt": (lambda: oc.SGD(0.1, momentun=0.9), "unknown keyword momentun; did you mean momentum?"),
    "dataloader_unknown": (
        lambda: oc.DataLoader(X, Y, 2, foo=1),
        "unknown keyword foo; DataLoader takes X, y, batch_size, shuffle, drop_last, seed",
    ),
    "dataloader_negative_batch": (
        lambda: oc.DataLoader(X, Y, -1),
        "DataLoader: batch_size must be a positive integer (rows per batch), got -1",
    ),
    "dataloader_missing_batch": (
        lambda: oc.DataLoader(X, Y),
        "DataLoader: batch_size is missing; it must be a positive integer (rows per batch)",
    ),
    "dataloader_shuffle_str": (
        lambda: oc.DataLoader(X, Y, 2, shuffle="yes"),
        "DataLoader: shuffle must be True or False, got 'yes'",
    ),
    "dataloader_y_str": (
        lambda: oc.DataLoader(X, "y", 2),
        "DataLoader: y must be a 2-D array with one target row per sample, got 'y'",
    ),
    "dataloader_twice": (
        lambda: oc.DataLoader(X, Y, 2, batch_size=2),
        "DataLoader: batch_size was given twice, by position and by keyword",
    ),
    "dataloader_too_many": (
        lambda: oc.DataLoader(X, Y, 2, True, False, 3),
        "seed is keyword-only: DataLoader(X, y, 2, True, False, seed=3)",
    ),
    "set_seed_negative": (lambda: oc.set_seed(-1), "set_seed: seed must be an integer from 0 to 4294967295 (2**32 - 1), got -1"),
    "set_seed_float": (lambda: oc.set_seed(1.5), "set_seed: seed must be an integer from 0 to 4294967295 (2**32 - 1), got 1.5"),
    "set_seed_too_many": (lambda: oc.set_seed(1, 2), "set_seed takes at most 1 positional arguments (seed), got 2"),
    "sgd_rate_str": (lambda: oc.SGD("fast"), "SGD: learning_rate must be a non-negative float, got 'fast'"),
    "adam_beta_none": (lambda: oc.Adam(beta1=None), "Adam: beta1 must be a float in [0, 1), got None"),
    "predict_batch_size_float": (
        lambda: model().predict(X, batch_size=2.5),
        "model.predict: batch_size must be None or a positive integer, got 2.5",
    ),
}


@pytest.mark.parametrize("call, message", CASES.values(), ids=CASES.keys())
def test_a_mistaken_call_says_what_to_do(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    text = str(raised.value)
    assert message in text
    # Short, and no array shown by its values.
    assert len(text) < 150 and "Invoked with" not in text and "0., 0." not in text and "array(" not in text


def test_the_wrapped_calls_keep_their_signatures_and_results():
    assert oc.SGD.__init__.__doc__.startswith("__init__(self: ostrel_core.SGD, learning_rate: ")
    assert oc.set_seed.__doc__.startswith("set_seed(seed: ")
    assert "batch_size" in oc.Module.predict.__doc__.splitlines()[0]
    # Right calls work and errors of the call itself pass through unchanged.
    assert oc.SGD(0.1, momentum=0.9).learning_rate == pytest.approx(0.1)
    assert model().predict(X, batch_size=2).shape == (5, 1)
    with pytest.raises(ValueError, match=re.escape("momentum")):
        oc.SGD(0.1, momentum=2.0)
    with pytest.raises(ValueError, match="batch_size"):
        oc.DataLoader(X, Y, 0)

    class Subclassed(oc.SGD):
        pass

    assert isinstance(Subclassed(0.5), oc.SGD)
    with pytest.raises(TypeError, match="^momentum is keyword-only: SGD"):
        Subclassed(0.5, 0.9)
