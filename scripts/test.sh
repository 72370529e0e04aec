#!/usr/bin/env bash
# The test command: installs what it needs, builds and installs the extension,
# then runs the C++ tests (ctest) and the Python tests (pytest), then the same
# tests on the sanitizer build and bounded fuzz runs of the file readers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh scikit-learn mypy matplotlib
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .

cmake -S . -B build/cpp-tests -G Ninja -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp-tests -j "$(nproc)"
ctest --test-dir build/cpp-tests --output-on-failure

python3 -m pytest -q

bash scripts/sanitize.sh
bash scripts/fuzz.sh
