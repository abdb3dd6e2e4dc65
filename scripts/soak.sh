#!/bin/bash
# The soak of one mirrored shell session (testing/soak/soak.mjs), not part of `make test`:
#   scripts/soak.sh BUILD_DIR
# SOAK_SECONDS (300) of typing, background output and relay drops, then a stopped agent, a
# paste, an agent that reads slower than it is typed to (SOAK_SLOW_SECONDS, 40) and two phones
# taking the room from each other (SOAK_TAKEOVER_SECONDS, 60). The soak and a CPU-bound load (SOAK_LOAD busy loops, 2) share the processors SOAK_CPUS
# (0,1), so the machine is busy as a user's would be. Figures go to standard output and to
# SOAK_REPORT when set; the exit status is the verdict.
set -euo pipefail
build=${1:?usage: scripts/soak.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=${SOAK_CPUS:-0,1}
load=${SOAK_LOAD:-2}

export QUILLMOX_EXECUTABLE=${QUILLMOX_EXECUTABLE:-$root/$build/entry/quillmox}
export QUILLMOX_LOOPBACK_RELAY=${QUILLMOX_LOOPBACK_RELAY:-$root/$build/testing/relay/loopback_relay}
for program in "$QUILLMOX_EXECUTABLE" "$QUILLMOX_LOOPBACK_RELAY"; do
  [[ -x $program ]] || { echo "soak: $program is not built" >&2; exit 1; }
done

loads=()
stop_loads() {
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loads EXIT
for ((i = 0; i < load; i++)); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  loads+=($!)
done

echo "soak: ${SOAK_SECONDS:-300} s on processors $cpus beside $load busy loops" >&2
taskset -c "$cpus" node "$root/testing/soak/soak.mjs"
