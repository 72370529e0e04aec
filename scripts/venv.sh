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
# Compilations go through ccache where it is installed: the engine's sources are
# compiled alike for the package and for the C++ tests, and a rebuild after a
# change or in a new build folder compiles only what changed. CMake takes the
# launcher from this variable when it configures a build folder. Paths under the
# repository are hashed relative to the build folder, so build folders at the
# same depth (build/<name>) share their results. An empty
# CMAKE_CXX_COMPILER_LAUNCHER set beforehand builds without it.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER+set}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$venv_root")}"
fi
