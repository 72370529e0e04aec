#!/usr/bin/env bash
# Installs what building, the examples and the tests need, and builds the package:
#   - Debian packages: compiler toolchain, Eigen, GoogleTest, clang with its
#     sanitizer runtimes and OpenMP, and the system's OpenBLAS for the sanitizer
#     build and the fuzzers (the package and the test runner link PyPI's
#     scipy-openblas32, a build requirement), valgrind, and ccache, through which
#     the scripts compile (scripts/venv.sh);
#   - the project's own virtual environment, .venv in the repository root, made
#     without the machine's Python packages, holding the build requirements and
#     the package itself with the extras named as arguments (see pyproject.toml:
#     examples, test, bench, wheel).
#
#   bash scripts/setup.sh test          # then .venv/bin/python, or . .venv/bin/activate
#
# Safe to run again: apt and pip install only what is missing; the package is
# rebuilt incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(build-essential ccache libeigen3-dev libopenblas-dev libgtest-dev clang libclang-rt-14-dev libomp-dev valgrind)
missing=()
for pkg in "${debs[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
source scripts/venv.sh

extras=build
for extra in "$@"; do extras+=",$extra"; done
pip_install() { python -m pip install --quiet --disable-pip-version-check "$@"; }
# The build requirements first: the package is built without isolation, against
# what this environment holds, so rebuilds are incremental and need no network.
# Python 3.10 has no tomllib; pip carries a copy of the same parser.
mapfile -t build_requires < <(python - <<'PY'
try:
    import tomllib
except ImportError:
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["build"]))
PY
)
pip_install "${build_requires[@]}"
pip_install --no-build-isolation ".[$extras]"
