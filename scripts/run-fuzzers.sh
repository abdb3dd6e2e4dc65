#!/usr/bin/env bash
# Runs every libFuzzer target under <build>/fuzz briefly: no crash and no sanitizer report allowed.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-20}
shopt -s nullglob
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=$(mktemp -d)
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=0 \
    "$corpus" >"$corpus.log" 2>&1 || { tail -n 60 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
[ "$found" -eq 1 ] || echo "no fuzz targets built"
