#!/usr/bin/env bash
# Runs the tests in which threads, signals or timers meet many times in a row,
# beside a competing busy process, so that a test which depends on timing shows
# itself here rather than once in a while in CI. Left out: tests whose threads
# only run side by side on objects of their own and are compared with the
# sequential result (test_threads.py), or run one call on a thread and join it
# (test_num_threads.py); their outcome never depends on how threads interleave.
#
# Usage: bash scripts/stress.sh [rounds]          (50 rounds by default)
# The Python is $PYTHON, else the project's .venv, else python3; it imports the
# ostrel_core its PYTHONPATH finds (PYTHONPATH=build/dev for a build folder).
# Each failed round's output is kept in build/stress/round-<n>.log. Exits
# non-zero when any round failed.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-50}
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/stress.sh [rounds]   (a positive whole number, 50 by default)" >&2
  exit 2
fi
python=${PYTHON:-}
if [ -z "$python" ]; then
  if [ -x .venv/bin/python ]; then python=.venv/bin/python; else python=python3; fi
fi

tests=(
  tests/python/test_jitgraph.py::test_fast_fit_releases_the_interpreter_lock
  tests/python/test_jitgraph.py::test_a_graph_busy_on_another_thread_refuses_every_call
  tests/python/test_jitgraph.py::test_a_fit_callback_may_checkpoint_and_evaluate_and_nothing_else
  tests/python/test_shared_objects.py
  tests/python/test_user_traps.py::test_ctrl_c_interrupts_a_running_call_within_about_a_batch
  tests/python/test_user_traps.py::test_ctrl_c_interrupts_predict_between_layers
  tests/python/test_module.py::test_predict_on_two_threads_with_their_own_models
  tests/python/test_own_seeds.py::test_seeded_trainings_on_threads_equal_the_same_trainings_one_by_one
)

out=build/stress
mkdir -p "$out"
# The competitor: one process that keeps a core busy for the whole run, stopped
# however the run ends.
"$python" -c 'while True: pass' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT

failed=0
start=$SECONDS
for ((round = 1; round <= rounds; round++)); do
  log="$out/round-$round.log"
  if "$python" -m pytest -q -p no:cacheprovider "${tests[@]}" >"$log" 2>&1; then
    rm -f "$log"
    echo "round $round/$rounds: passed ($((SECONDS - start)) s so far)"
  else
    failed=$((failed + 1))
    echo "round $round/$rounds: FAILED, see $log" >&2
    tail -n 30 "$log" >&2
  fi
done
echo "stress: $rounds rounds, $failed failed, $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
