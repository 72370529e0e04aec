# Sourced by the scripts: puts the project's environment (.venv, made by
# scripts/setup.sh) first on PATH, so python3, pip, cmake, ninja and pytest are the
# environment's own, and keeps the user's site folder and PYTHONPATH out of it.
venv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"
if [ ! -x "$venv_root/bin/python" ]; then
  echo "no project environment at $venv_root: run bash scripts/setup.sh first" >&2
  return 1
fi
export VIRTUAL_ENV="$venv_root"
export PATH="$venv_root/bin:$PATH"
export PYTHONNOUSERSITE=1
unset PYTHONHOME PYTHONPATH
