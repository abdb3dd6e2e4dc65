#!/usr/bin/env bash
# Runs every Google Benchmark program under <build>/bench.
set -euo pipefail
build=${1:?build dir}
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
# The page's output path in chromium, when the test bundle and the browser are there.
if [ -d "$build/frontend/page-test" ] && [ -x /usr/bin/chromium ]; then
  echo "== page_output"
  node "$(dirname "$0")/../bench/page_output.mjs" "$build/frontend/page-test"
  echo "== page_syntax"
  node "$(dirname "$0")/../bench/page_syntax.mjs" "$build/frontend/page-test"
  echo "== page_git"
  node "$(dirname "$0")/../bench/page_git.mjs" "$build/frontend/page-test"
else
  echo "== page_syntax"
  node "$(dirname "$0")/../bench/page_syntax.mjs"
  echo "== page_git"
  node "$(dirname "$0")/../bench/page_git.mjs"
fi
