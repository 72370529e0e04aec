#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (compiler toolchain,
# Eigen, OpenBLAS, GoogleTest, clang with its sanitizer runtimes and OpenMP for the
# sanitizer build and the fuzzers) and the Python packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail

debs=(build-essential libeigen3-dev libopenblas-dev libopenblas-openmp-dev libgtest-dev clang libclang-rt-14-dev libomp-dev)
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

python3 -m pip install --quiet --disable-pip-version-check \
  "pybind11>=3.0" "scikit-build-core>=0.10" cmake ninja numpy pytest "$@"
