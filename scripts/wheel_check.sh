#!/usr/bin/env bash
# Builds a wheel, installs it into a fresh virtual environment, and runs the
# Python tests there from outside the source tree, so that they exercise the
# installed module and its installed type stubs, not the build folder.
#
#   bash scripts/wheel_check.sh [--fresh]
#
# --fresh builds in an empty build folder (a cold build, as on a new machine);
# otherwise the wheel build reuses build/<wheel tag> and is incremental.
# Prints how long each stage took. Needs the Debian packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

fresh=0
[ "${1:-}" = "--fresh" ] && fresh=1

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Nothing from the caller's environment may point Python at the source tree.
unset PYTHONPATH MYPYPATH

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
started=$(now)

# 1. The wheel. Without build isolation when this interpreter has the build
#    requirements already (much faster: nothing to download and install).
stage=$(now)
build_args=(--no-deps --wheel-dir "$work/dist")
if python3 -c "import pybind11, scikit_build_core" 2>/dev/null; then
  build_args+=(--no-build-isolation)
fi
if [ "$fresh" -eq 1 ]; then
  build_args+=(--config-settings="build-dir=$work/build")
fi
python3 -m pip wheel --quiet "${build_args[@]}" .
wheel=$(ls "$work"/dist/ostrel_core-*.whl)
echo "wheel: $(basename "$wheel") built in $(elapsed "$stage") s"
python3 -m zipfile -l "$wheel" | awk 'NR > 1 { print "  " $1 }'

# 2. A fresh virtual environment with the wheel and what the tests use.
stage=$(now)
python3 -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install --quiet --disable-pip-version-check \
  "$wheel[test]"
echo "venv: created and installed in $(elapsed "$stage") s"

# 3. The tests, copied away from the source tree.
mkdir -p "$work/outside/tests"
cp -r "$repo/tests/python" "$work/outside/tests/python"
cp -r "$repo/examples" "$work/outside/examples"
cp "$repo/pyproject.toml" "$repo/README.md" "$work/outside/"  # settings and the documented promises; nothing is built here
cd "$work/outside"

location=$("$venv_python" -c "import ostrel_core; print(ostrel_core.__file__)")
case "$location" in
  "$work/venv/"*) echo "module: $location" ;;
  *) echo "ostrel_core was imported from $location, not from the virtual environment" >&2; exit 1 ;;
esac

# mypy finds the installed stub package by itself (no MYPYPATH): the README's
# command, with the copied pyproject.toml as its configuration.
"$venv_python" -m mypy --strict --no-incremental examples/

stage=$(now)
"$venv_python" -m pytest -q -p no:cacheprovider tests/python
echo "tests: passed in $(elapsed "$stage") s"
echo "wheel check: passed in $(elapsed "$started") s in all"
