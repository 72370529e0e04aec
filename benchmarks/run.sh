#!/usr/bin/env bash
# The whole benchmark in one command, on a fresh machine: installs what it needs
# (scripts/setup.sh with the "bench" extra: the build's Debian and Python packages,
# then .venv with the package, PyTorch, scikit-learn and threadpoolctl), builds
# and installs ostrel_core, runs every workload with one thread, the BLAS-bound,
# convolution and sequence workloads again with two, predict with one and two,
# the engine's default two threads against one beside a competing process,
# counts ostrel_core's instructions for a short fixed run of each workload
# (training, then predict) under callgrind, and writes everything to
# benchmarks/RESULTS.md. About two hours on two cores (the MNIST-shaped CNNs
# train a whole 60000-row epoch per repeat in every system).
#
#   bash benchmarks/run.sh             # the runs one after another, on all cores
#   bash benchmarks/run.sh --lanes 6   # on a machine of 12 or more cores
#
# With --lanes N the runs are shared out over N lanes that go side by side, each
# lane pinned (taskset) to two cores of its own, the size of the reference
# machine, so that every run still sees two cores and nothing else of this
# script's; the lanes share the memory bus and the last-level cache. The
# instruction counts do not move with that, the timings somewhat.
set -euo pipefail
cd "$(dirname "$0")/.."

lanes=0
if [ "${1:-}" = "--lanes" ]; then
  lanes=${2:?--lanes needs a count}
  cores=$(nproc)
  if [ "$lanes" -lt 1 ] || [ $((2 * lanes)) -gt "$cores" ]; then
    echo "--lanes $lanes needs $((2 * lanes)) cores; this machine has $cores" >&2
    exit 2
  fi
fi

bash scripts/setup.sh bench
source scripts/venv.sh
# Some machines set OPENBLAS_CORETYPE (with OPENBLAS_L2_SIZE) to hold old OpenBLAS
# builds to kernels that work there; every OpenBLAS these runs load is current,
# and would otherwise run kernels older than its processor's. Each table's header
# names the kernel that each library chose.
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE

results=benchmarks/RESULTS.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bench="python3 benchmarks/bench.py"
one_thread="$bench --threads 1"
two_threads="$bench --threads 2 --systems ostrel,ostrel1,torch,gemm"
predict_one="$bench --predict --threads 1 --systems ostrel,torch"
predict_two="$bench --predict --threads 2 --systems ostrel,torch"
busy="$bench --threads 2 --systems ostrel,ostrel1 --load"
# Instruction counts do not move with the machine's load: the figure to compare
# from one commit to the next.
instructions="$bench --instructions"

# Each run: its output file and its command, the longest first. The long
# sections are cut by workload so that lanes finish at about the same time; a
# section's tables are printed one after the other.
runs=(
  "instructions|$instructions"
  "instructions-predict|$instructions --predict"
  "one-b|$one_thread --workloads K,L,M"
  "two-b|$two_threads --workloads K,L,M,P"
  "busy-b|$busy --workloads K,L,M,N,O,P"
  "one-c|$one_thread --workloads N,O,P"
  "one-a|$one_thread --workloads A,B,C,D,E,F,G,J,H,I"
  "two-a|$two_threads --workloads B,F,G,J,N,O"
  "busy|$busy --workloads A,B,C,D,E,F,G,J,H,I"
  "predict-one|$predict_one"
  "predict-two|$predict_two"
  "busy-predict|$busy --predict"
)

run_one() {  # run_one NAME COMMAND...: the command's output to the terminal and to $work/NAME
  local name=$1
  shift
  if ! "$@" 2>"$work/$name.err" | tee "$work/$name"; then
    echo "run.sh: $name failed:" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
}

# The lanes take the runs in the order above, each the next one that no lane
# has taken yet when it finishes its last.
claim_next() {
  {
    flock 9
    local i
    i=$(cat "$work/next")
    echo $((i + 1)) >"$work/next"
    echo "$i"
  } 9>"$work/next.lock"
}

if [ "$lanes" -eq 0 ]; then
  for run in "${runs[@]}"; do
    # shellcheck disable=SC2086  # the command is a list of words
    run_one "${run%%|*}" ${run#*|}
  done
else
  echo 0 >"$work/next"
  pids=()
  for ((lane = 0; lane < lanes; lane++)); do
    (
      while i=$(claim_next) && [ "$i" -lt ${#runs[@]} ]; do
        run="${runs[$i]}"
        # shellcheck disable=SC2086
        run_one "${run%%|*}" taskset -c "$((2 * lane)),$((2 * lane + 1))" ${run#*|} >/dev/null
        echo "lane $lane: ${run%%|*} done"
      done
    ) &
    pids+=($!)
  done
  # A lane whose run failed stops there; no results file is written then.
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || exit 1
fi

commands() {  # the commands of the named runs, for a section's heading
  local name run out=()
  for name in "$@"; do
    for run in "${runs[@]}"; do
      [ "${run%%|*}" = "$name" ] && out+=("\`${run#*|}\`")
    done
  done
  local IFS=,
  echo "${out[*]}" | sed 's/`,`/` and `/g'
}

section() {  # section TITLE NAME...: a heading, the commands, their outputs
  local title=$1
  shift
  echo "## $title"
  echo
  commands "$@"
  echo
  echo '```'
  local name first=1
  for name in "$@"; do
    [ $first -eq 1 ] || echo
    first=0
    cat "$work/$name"
  done
  echo '```'
  echo
}

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
if [ "$lanes" -eq 0 ]; then
  how="one run after another"
else
  how="runs shared out over $lanes lane(s) side by side, each run pinned to two cores of its own"
fi
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bash benchmarks/run.sh${1:+ $*}\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "Machine: $cpu, $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -sr); $how."
  echo "Python $(python3 -c 'import platform; print(platform.python_version())')."
  echo "Thread settings are in each table's header; see benchmarks/README.md for the method."
  echo
  section "Every workload, one thread" one-a one-b one-c
  section "BLAS-bound, convolution and sequence workloads, two threads" two-a two-b
  section "predict, one thread and two" predict-one predict-two
  section "The default two threads against one, beside a competing CPU-bound process" busy busy-b busy-predict
  section "Instruction counts under callgrind, one thread" instructions instructions-predict
} >"$results"
echo "wrote $results"
