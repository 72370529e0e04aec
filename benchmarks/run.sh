#!/usr/bin/env bash
# The whole benchmark in one command, on a fresh machine: installs what it needs
# (scripts/setup.sh with the "bench" extra: the build's Debian packages, then
# .venv with the package, PyTorch, scikit-learn and threadpoolctl),
# builds and installs ostrel_core, runs every workload with one thread, the
# BLAS-bound and convolution workloads again with two, predict with one and two,
# the engine's default two threads against one beside a competing process,
# counts ostrel_core's instructions for a short fixed run of each workload
# (training, then predict) under callgrind, and writes everything to
# benchmarks/RESULTS.md. About two hours on two cores (the MNIST-shaped CNNs
# train a whole 60000-row epoch per repeat in every system).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh bench
source scripts/venv.sh

results=benchmarks/RESULTS.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

one_thread="python3 benchmarks/bench.py --threads 1"
two_threads="python3 benchmarks/bench.py --threads 2 --workloads B,F,G,J,K,L,M,N,O,P --systems ostrel,ostrel1,torch,gemm"
predict_one="python3 benchmarks/bench.py --predict --threads 1 --systems ostrel,torch"
predict_two="python3 benchmarks/bench.py --predict --threads 2 --systems ostrel,torch"
busy="python3 benchmarks/bench.py --threads 2 --systems ostrel,ostrel1 --load"
$one_thread | tee "$work/one"
$two_threads | tee "$work/two"
$predict_one | tee "$work/predict-one"
$predict_two | tee "$work/predict-two"
$busy | tee "$work/busy"
$busy --predict | tee "$work/busy-predict"

# Instruction counts do not move with the machine's load: the figure to compare
# from one commit to the next.
instructions="python3 benchmarks/bench.py --instructions"
$instructions | tee "$work/instructions"
$instructions --predict | tee "$work/instructions-predict"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bash benchmarks/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "Machine: $cpu, $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -sr)."
  echo "Python $(python3 -c 'import platform; print(platform.python_version())')."
  echo "Thread settings are in each table's header; see benchmarks/README.md for the method."
  echo
  echo "## Every workload, one thread"
  echo
  echo "\`$one_thread\`"
  echo
  echo '```'
  cat "$work/one"
  echo '```'
  echo
  echo "## BLAS-bound and convolution workloads, two threads"
  echo
  echo "\`$two_threads\`"
  echo
  echo '```'
  cat "$work/two"
  echo '```'
  echo
  echo "## predict, one thread and two"
  echo
  echo "\`$predict_one\` and \`$predict_two\`"
  echo
  echo '```'
  cat "$work/predict-one"
  echo
  cat "$work/predict-two"
  echo '```'
  echo
  echo "## The default two threads against one, beside a competing CPU-bound process"
  echo
  echo "\`$busy\` and \`$busy --predict\`"
  echo
  echo '```'
  cat "$work/busy"
  echo
  cat "$work/busy-predict"
  echo '```'
  echo
  echo "## Instruction counts under callgrind, one thread"
  echo
  echo "\`$instructions\` and \`$instructions --predict\`"
  echo
  echo '```'
  cat "$work/instructions"
  echo
  cat "$work/instructions-predict"
  echo '```'
} >"$results"
echo "wrote $results"
