#!/usr/bin/env bash
# Builds the wheel to share: one that installs with pip on any Linux machine of
# the wheel's manylinux tag and needs nothing from it but the C and C++
# run-time libraries that the manylinux policy allows.
#
#   bash scripts/wheel.sh [--fresh] [--check]
#
# 1. `pip wheel` builds the package in the project environment (.venv, made by
#    scripts/setup.sh with the "wheel" extra), reusing build/<wheel tag>, so
#    after scripts/setup.sh it only packs what is built; --fresh builds in an
#    empty folder instead (a cold build, as on a new machine).
# 2. auditwheel repairs it: it copies the OpenMP runtime (libgomp) into
#    ostrel_core.libs/ under a unique name, points the module at that copy and
#    gives the wheel the oldest manylinux tag whose symbol versions it meets.
#    The BLAS is not copied: it is PyPI's scipy-openblas32, itself a manylinux
#    wheel and a dependency of the package, which pip installs beside the module
#    and which the module finds there ($ORIGIN/scipy_openblas32/lib).
# 3. With --check, the wheel goes into a new virtual environment made without
#    the machine's Python packages, beside NumPy, scipy-openblas32 and pytest
#    from the package index, and tests/wheel checks the installed module there:
#    the libraries it names and loads, and a short training.
#
# The repaired wheel is written to dist/; the script prints its name, its size
# and auditwheel's account of it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/venv.sh

fresh=0
check=0
for arg in "$@"; do
  case "$arg" in
    --fresh) fresh=1 ;;
    --check) check=1 ;;
    *) echo "usage: bash scripts/wheel.sh [--fresh] [--check]" >&2; exit 2 ;;
  esac
done
for tool in auditwheel patchelf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/setup.sh wheel" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

stage=$(now)
build_args=(--no-deps --no-build-isolation --wheel-dir "$work/raw")
[ "$fresh" -eq 1 ] && build_args+=(--config-settings="build-dir=$work/build")
python3 -m pip wheel --quiet --disable-pip-version-check "${build_args[@]}" .
echo "wheel built in $(elapsed "$stage") s"

stage=$(now)
mkdir -p dist
rm -f dist/ostrel_core-*.whl
auditwheel repair --exclude libscipy_openblas.so --wheel-dir dist "$work"/raw/ostrel_core-*.whl >"$work/repair.log" 2>&1 ||
  { cat "$work/repair.log" >&2; exit 1; }
wheel=$(ls "$repo"/dist/ostrel_core-*.whl)
case "$(basename "$wheel")" in
  *-manylinux_*) ;;
  *) echo "auditwheel gave no manylinux tag: $wheel" >&2; exit 1 ;;
esac
echo "wheel repaired in $(elapsed "$stage") s: dist/$(basename "$wheel"), $(du -k "$wheel" | cut -f1) KiB"
# auditwheel show cannot be told that libscipy_openblas.so comes from a dependency:
# it counts it as an outside library and names linux_x86_64 first for that reason.
auditwheel show "$wheel" | sed 's/^/  /'

[ "$check" -eq 1 ] || exit 0
stage=$(now)
unset PYTHONPATH MYPYPATH VIRTUAL_ENV
python3 -m venv "$work/venv"
grep -qx 'include-system-site-packages = false' "$work/venv/pyvenv.cfg"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel" pytest
echo "fresh environment made in $(elapsed "$stage") s"
stage=$(now)
# From outside the source tree, so that only the installed module can be imported.
cd "$work"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$repo" "$repo/tests/wheel"
echo "installed wheel checked in $(elapsed "$stage") s"
