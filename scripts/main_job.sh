#!/usr/bin/env bash
# The main job: installs what it needs, builds and installs the extension, then
# trains a digit classifier, prints its progress, and saves its weights and
# its learning curve.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh scikit-learn matplotlib
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
python3 examples/train_digits.py "$@"
