#!/usr/bin/env bash
# Runs every libFuzzer target under <build>/fuzz briefly, starting from its committed seeds in
# fuzz/corpus/<name>/ (read only; new inputs go to a scratch folder): no crash and no sanitizer
# report allowed. Prints each target's final coverage and executions per second.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-20}
seeds_root="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
shopt -s nullglob
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$seeds_root/$name" ] && seeds=("$seeds_root/$name")
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
    "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1 || { tail -n 60 "$corpus.log"; exit 1; }
  cov=$(grep -o 'cov: [0-9]*' "$corpus.log" | tail -n 1 | cut -d' ' -f2)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$corpus.log" | grep -o '[0-9]*$')
  echo "fuzzed $name for ${seconds}s: coverage ${cov:-?}, ${rate:-?} exec/s"
  rm -rf "$corpus" "$corpus.log"
done
[ "$found" -eq 1 ] || echo "no fuzz targets built"
