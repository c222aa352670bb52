#!/usr/bin/env bash
# Soak: a migration of SOAK_FILES (default 1000) files through velmora-sim under connection drops,
# 429 and 5xx answers, failing object-storage parts, access tokens that expire every 60 s and
# captcha demands, with Velmora killed (SIGKILL) and restarted twice on the way and the task
# re-created from the page after each restart (bench/soak/soak.mjs). Ends with the line
#   soak: files=N arrived=N identical=N lost=0 duplicates=0 restarts=2 reruns=K
# Uses Velmora's fixed page port 127.0.0.1:7216: nothing else may hold it meanwhile.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build build/release --target velmora velmora-sim >/dev/null
[ -d www/node_modules/playwright-core ] || (cd www && npm ci --no-audit --no-fund >/dev/null)

work=$(mktemp -d /tmp/velmora-soak-XXXXXX)
sim_pid=''
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

build/release/sim/velmora-sim --settings "$work/settings.json" --seed 7 --max-seconds 7200 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  grep -q '^velmora-sim ready' "$work/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
control=$(sed -n 's/^velmora-sim ready //p' "$work/sim.out")
[ -n "$control" ] || { cat "$work/sim.out" >&2; echo "soak: velmora-sim did not start" >&2; exit 1; }
echo "soak: run folder $work"
set +e
SOAK_WORK="$work" SOAK_CONTROL="$control" SOAK_SETTINGS="$work/settings.json" \
  SOAK_VELMORA="$root/build/release/src/app/velmora" \
  node "$root/bench/soak/soak.mjs" 2>&1 | tee "$work/soak.out"
status=${PIPESTATUS[0]}
set -e
exit "$status"
