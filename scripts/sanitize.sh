#!/usr/bin/env bash
# Memory-safety run on the sanitizer build (CMake preset "sanitize": clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, -fno-sanitize-recover=all, in
# build/sanitize): the C++ tests under ctest, then the Python tests against the
# instrumented extension. The interpreter itself is not instrumented, so the ASan
# runtime is preloaded into it and leak detection is off (CPython keeps memory to
# the end by design). Subprocesses started by the tests inherit all of this.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)"

# Some tests ask for impossible sizes on purpose and expect std::bad_alloc.
ASAN_OPTIONS=allocator_may_return_null=1 ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)"

runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
# The symbolizer that ASan starts for a report must not inherit the preloaded
# runtime: it hangs with it, and the crashed test with it.
symbolizer="$(dirname "$(readlink -f "$(command -v clang++)")")/llvm-symbolizer"
symbolize=symbolize=0
if [ -x "$symbolizer" ]; then
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec "%s" "$@"\n' "$symbolizer" >build/sanitize/llvm-symbolizer
  chmod +x build/sanitize/llvm-symbolizer
  symbolize="external_symbolizer_path=$PWD/build/sanitize/llvm-symbolizer"
fi
export PYTHONPATH="$PWD/build/sanitize"
export LD_PRELOAD="$runtime"
# Reads inside third-party code that the tests start are waived in scripts/asan.supp.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:suppressions=$PWD/scripts/asan.supp:$symbolize"
python3 -c 'import ostrel_core, sys; sys.exit(None if "/build/sanitize/" in ostrel_core.__file__ else "not the sanitizer build: " + ostrel_core.__file__)'
# The README lists the release build's run-time libraries; this clang build links
# clang's OpenMP runtime and the system's OpenBLAS instead (the sanitize preset),
# so those two checks belong to the release run.
python3 -m pytest -q -p no:cacheprovider tests/python \
  --deselect tests/python/test_readme.py::test_readme_lists_every_runtime_library_the_module_needs \
  --deselect tests/python/test_readme.py::test_the_blas_loaded_is_the_one_of_the_scipy_openblas32_package
