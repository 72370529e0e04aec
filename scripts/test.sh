#!/usr/bin/env bash
# The test command: installs what it needs (scripts/setup.sh with the "test" and
# "wheel" extras: Debian packages, then .venv with the package, pytest, mypy,
# scikit-learn, matplotlib, PyTorch, Ray and auditwheel), then runs the C++ tests
# (ctest) and the Python tests (pytest), then checks the shareable wheel in a
# fresh environment (scripts/wheel.sh --check, from the build setup.sh has just
# made), then the same tests on the sanitizer build and bounded fuzz runs of the
# file readers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test wheel
source scripts/venv.sh
# The cross-checks against PyTorch and scikit-learn must run here: a missing
# peer fails its tests instead of skipping them.
export OSTREL_REQUIRE_PEERS=1

cmake -S . -B build/cpp-tests -G Ninja -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp-tests -j "$(nproc)"
ctest --test-dir build/cpp-tests --output-on-failure

python3 -m pytest -q
bash scripts/wheel.sh --check

bash scripts/sanitize.sh
bash scripts/fuzz.sh
