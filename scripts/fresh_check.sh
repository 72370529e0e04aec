#!/usr/bin/env bash
# The fresh-machine check: clones the committed state of this repository into a
# temporary folder and runs the test command there, as CI does, then proves that
# nothing came from the machine's own Python packages: the project environment
# was made without them, and every package the tests imported lies inside it.
#
#   bash scripts/fresh_check.sh [git ref, default HEAD]
#
# Uncommitted changes are not part of the clone. Prints the wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
ref=${1:-HEAD}

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-fresh.XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-local . "$work/repo"
git -C "$work/repo" checkout --quiet "$(git rev-parse "$ref")"
cd "$work/repo"

# Nothing from the caller's Python set-up may leak in.
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV MYPYPATH
export PYTHONNOUSERSITE=1
started=$(date +%s)
bash .ci/run
seconds=$(( $(date +%s) - started ))

grep -qx 'include-system-site-packages = false' .venv/pyvenv.cfg
.venv/bin/python - <<'PY'
import importlib, pathlib, site, sys
venv = pathlib.Path(sys.prefix).resolve()
assert venv == pathlib.Path(".venv").resolve(), venv
outside = [p for p in site.getsitepackages() if not pathlib.Path(p).resolve().is_relative_to(venv)]
assert not outside, f"the environment sees the machine's packages: {outside}"
for name in ("ostrel_core", "numpy", "pytest", "mypy", "sklearn", "matplotlib", "torch"):
    where = pathlib.Path(importlib.import_module(name).__file__).resolve()
    assert where.is_relative_to(venv), f"{name} comes from {where}"
    print(f"{name}: {where.relative_to(venv.parent)}")
PY
echo "fresh check: passed; the test command took ${seconds} s in a fresh clone"
