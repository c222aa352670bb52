#!/usr/bin/env bash
# A recursive walk of 100,000 Baidu entries (1,111 folders, 99,000 files) behind 20 ms of
# simulated latency per listing. vs_ideal: the wall time over the ideal with ten listings always
# in flight (listings x 20 ms / 10), the walk's parallelism limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
if ! { CCACHE_BASEDIR="$root" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target velmora-sim velmora-walk-bench; } >"$build-walk.log" 2>&1; then
  tail -30 "$build-walk.log" >&2
  echo "bench: building the tools failed (log: $build-walk.log)" >&2
  exit 1
fi
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$build/sim/velmora-sim" --settings "$work/settings.json" --max-seconds 1800 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do grep -q "velmora-sim ready" "$work/sim.out" && break; sleep 0.1; done
control=$(sed -n 's/^velmora-sim ready //p' "$work/sim.out")
read -r pcs uid bduss < <(curl -s "$control/__sim/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
u = s["baidu"]["users"][0]
print(s["services"]["baidu_pcs"], u["uid"], u["bduss"])')
delay_ms=20
curl -s -X POST "$pcs/__sim/baidu/pcs/tree" -d "{\"uid\":$uid,\"root\":\"/bench\",\"fanout\":10,\"depth\":3,\"files\":99}" >/dev/null
curl -s -X POST "$pcs/__sim/baidu/pcs/slow" -d "{\"list_ms\":$delay_ms}" >/dev/null
out=$("$build/tests/baidu/velmora-walk-bench" --settings "$work/settings.json" --bduss "$bduss" --path /bench)
seconds=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$out")
entries=$(sed -n 's/.*entries=\([0-9]*\).*/\1/p' <<<"$out")
listings=$(sed -n 's/.*listings=\([0-9]*\).*/\1/p' <<<"$out")
max_in_flight=$(curl -s "$control/__sim/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["baidu_pcs"]["max_lists_in_flight"])')
ideal=$(python3 -c "print($listings * $delay_ms / 1000 / 10)")
echo "walk of $entries entries, $listings listings at ${delay_ms} ms: ${seconds}s (ideal ${ideal}s), at most $max_in_flight listings in flight"
echo "walk: seconds=$seconds vs_ideal=$(python3 -c "print(f'{$seconds/$ideal:.2f}')")"
