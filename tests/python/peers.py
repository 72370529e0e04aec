"""Optional peers of the tests: the packages the cross-checks compare against.

`require` imports one. When it is missing the test skips and says why, unless
OSTREL_REQUIRE_PEERS is set (the test command sets it, after installing every
peer), where a missing peer is a failure: a cross-check never disappears silently.
"""

import importlib
import os

import pytest


def require(module: str, why: str):
    try:
        return importlib.import_module(module)
    except ImportError as error:
        message = f"{module} is not installed: {why}"
        if os.environ.get("OSTREL_REQUIRE_PEERS"):
            pytest.fail(f"{message} (OSTREL_REQUIRE_PEERS is set): {error}", pytrace=False)
        pytest.skip(message, allow_module_level=True)
