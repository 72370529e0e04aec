#!/usr/bin/env bash
# Bounded libFuzzer runs of the two file readers on the sanitizer build (preset
# "sanitize"): WeightsFileFuzzer (Module.load_weights) and AdamStateFuzzer
# (Adam.load_state, then a step). Each starts from valid files written by the
# engine plus the saved hostile inputs in fuzz/regressions/<reader>/, and the two
# run side by side for FUZZ_SECONDS seconds each (default 60).
#
# A crash fails the run and leaves its input in build/fuzz/artifacts/. Fix the
# reader, then copy the input into fuzz/regressions/<reader>/: the C++ tests
# (ReaderRegression) replay every file there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

seconds=${FUZZ_SECONDS:-60}
out=build/fuzz
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)" --target WeightsFileFuzzer AdamStateFuzzer fuzz_write_seeds
mkdir -p "$out/corpus/weights_file" "$out/corpus/adam_state" "$out/artifacts"
build/sanitize/fuzz/fuzz_write_seeds "$out/corpus/weights_file" "$out/corpus/adam_state"

# The weights target rewrites a scratch file for every input: keep it in memory.
scratch=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi

fuzz() {  # reader, target
  TMPDIR="$scratch" "build/sanitize/fuzz/$2" -max_total_time="$seconds" -print_final_stats=1 \
    -malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/artifacts/$1-" \
    "$out/corpus/$1" "fuzz/regressions/$1" >"$out/$1.log" 2>&1
}

fuzz weights_file WeightsFileFuzzer &
weights=$!
fuzz adam_state AdamStateFuzzer &
adam=$!
status=0
for reader in weights_file adam_state; do
  if [ "$reader" = weights_file ]; then pid=$weights; else pid=$adam; fi
  if wait "$pid"; then
    summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$reader.log" | tail -1 || true)
    echo "fuzz $reader: ${summary:-no summary line} ($seconds s)"
  else
    status=1
    echo "fuzz $reader FAILED; log $out/$reader.log, inputs in $out/artifacts/:" >&2
    tail -40 "$out/$reader.log" >&2
  fi
done
exit $status
