#!/usr/bin/env bash
# The main job: installs what it needs (scripts/setup.sh with the "examples"
# extra: Debian packages, then .venv with the package, scikit-learn and
# matplotlib), then trains a digit classifier, prints its progress, and saves its
# weights and its learning curve.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh examples
source scripts/venv.sh
python3 examples/train_digits.py "$@"
