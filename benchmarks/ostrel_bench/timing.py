"""How a system's run is timed and what it returns."""

import gc
import time
from dataclasses import dataclass


@dataclass
class Run:
    warmup: float | None  # seconds of the warm-up epoch (trace, compilation), None if not separable
    per_epoch: float  # seconds per timed epoch
    loss: float | None  # mean training loss over the batches of the last epoch


class Unavailable(Exception):
    """The system cannot run this workload (missing library, unsupported layer)."""


def timed(fn):
    """Seconds `fn` takes with the garbage collector off, and its result."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def warm_then_timed(one_epoch, epochs):
    """A timed warm-up epoch, then `epochs` timed epochs; the final loss is the last epoch's."""
    warm, _ = timed(one_epoch)

    def train():
        final = None
        for _ in range(epochs):
            final = one_epoch()
        return final

    seconds, final = timed(train)
    return Run(warm, seconds / epochs, final)
