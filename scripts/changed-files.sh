#!/usr/bin/env bash
# The files a change touches, one path a line from the top of the tree: those changed since the
# merge base with the upstream branch (on the upstream's own tip, or without an upstream, since
# the commit before), with the untracked and uncommitted ones. Deleted paths are listed too: the
# reader keeps what it can read. The lint entries of ctest read only these.
#
#   scripts/changed-files.sh [LABEL]
#
# Says on standard error which commit the change is counted from ("LABEL: checking what changed
# since <commit>").
set -euo pipefail
cd "$(dirname "$0")/.."
label=${1:-changed-files}
head=$(git rev-parse HEAD 2>/dev/null || true)
base=
if upstream=$(git rev-parse --verify --quiet '@{upstream}' 2>/dev/null); then
  base=$(git merge-base HEAD "$upstream" 2>/dev/null || true)
fi
if [[ -z $base || $base == "$head" ]]; then
  base=$(git rev-parse --verify --quiet HEAD~1 2>/dev/null || true)
fi
since=${base:0:12}
echo "$label: checking what changed since ${since:-the first commit}" >&2
if [[ -n $base ]]; then git diff --name-only "$base" 2>/dev/null || true; fi
git ls-files --others --exclude-standard
