#!/usr/bin/env bash
# Runs every libFuzzer target under <build>/fuzz for <seconds> each, FUZZ_JOBS (default: all
# processors) at a time, each from its committed seeds in fuzz/corpus/<name>/ (read only). New
# inputs go to a scratch folder, or, with FUZZ_CORPUS_DIR set, to FUZZ_CORPUS_DIR/<name>/, kept for
# the next run, with crashing inputs in FUZZ_CORPUS_DIR/<name>-crashes/. Prints each target's runs,
# executions per second, final coverage and crashes; fails if any target crashed or a sanitizer
# reported, after the others have run. fuzz/<name>.options, where present, holds more libFuzzer
# flags for that target (a shorter input limit for a target whose every byte is a step).
set -euo pipefail
build=${1:?build dir}
seconds=${2:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
fuzz_dir="$(cd "$(dirname "$0")/.." && pwd)/fuzz"
seeds_root=$fuzz_dir/corpus
keep=${FUZZ_CORPUS_DIR:-}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

fuzz_one() {
  local target=$1 name corpus artifacts log status=0
  name=$(basename "$target")
  log=$results/$name.log
  if [ -n "$keep" ]; then
    corpus=$keep/$name artifacts=$keep/$name-crashes
  else
    corpus=$results/$name.corpus artifacts=$results/$name.crashes
  fi
  mkdir -p "$corpus" "$artifacts"
  local seeds=() flags=()
  [ -d "$seeds_root/$name" ] && seeds=("$seeds_root/$name")
  [ -f "$fuzz_dir/$name.options" ] && read -r -a flags <"$fuzz_dir/$name.options"
  # The target's own flags come last, so they win over these defaults.
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${flags[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  local cov rate runs crashes=0
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$status" -ne 0 ]; then
    crashes=1
    { echo "--- $name failed (exit $status); crashing input in $artifacts"; tail -n 60 "$log"; } >"$results/$name.failure"
  fi
  echo "fuzzed $name for ${seconds}s: ${runs:-?} runs, ${rate:-?} exec/s, coverage ${cov:-?}, $crashes crashes" \
    >"$results/$name.line"
}

shopt -s nullglob
targets=()
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] && targets+=("$target")
done
((${#targets[@]})) || { echo "no fuzz targets built"; exit 0; }
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait
cat "$results"/*.line
failures=("$results"/*.failure)
if ((${#failures[@]})); then
  cat "${failures[@]}"
  exit 1
fi
