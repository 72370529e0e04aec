import os
import subprocess
import sys
import textwrap

import pytest

import ostrel_core


@pytest.fixture(autouse=True)
def seeded_generator():
    """Start every test from the same generator state.

    Layers draw their weights from the engine's generator, which a fresh
    process seeds at random. Seeding here makes each test see the same weights
    on every run, so a tolerance that holds once holds always.
    """
    ostrel_core.set_seed(0)


@pytest.fixture
def run_isolated():
    """Run a snippet in a fresh interpreter, so that a crash fails one test only.

    The child inherits this process's environment, so it imports the same
    extension (PYTHONPATH) and, in sanitizer runs, gets the same preloaded
    runtime and options (LD_PRELOAD, ASAN_OPTIONS).

    Returns the completed process; the caller asserts on returncode and output.
    """

    def run(code: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ),
        )

    return run
