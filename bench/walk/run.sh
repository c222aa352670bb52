#!/usr/bin/env bash
# A recursive walk of 100,000 Baidu entries (1,111 folders, 99,000 files) behind 20 ms of
# simulated latency per listing. vs_ideal: the wall time over the ideal with ten listings always
# in flight (listings x 20 ms / 10), the walk's parallelism limit.
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
build_tools velmora-sim velmora-walk-bench
start_sim
read -r pcs uid bduss < <(curl -s "$control/__sim/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
u = s["baidu"]["users"][0]
print(s["services"]["baidu_pcs"], u["uid"], u["bduss"])')
delay_ms=20
curl -s -X POST "$pcs/__sim/baidu/pcs/tree" -d "{\"uid\":$uid,\"root\":\"/bench\",\"fanout\":10,\"depth\":3,\"files\":99}" >/dev/null
curl -s -X POST "$pcs/__sim/baidu/pcs/slow" -d "{\"list_ms\":$delay_ms}" >/dev/null
out=$("$build/bench/velmora-walk-bench" --settings "$work/settings.json" --bduss "$bduss" --path /bench)
seconds=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$out")
entries=$(sed -n 's/.*entries=\([0-9]*\).*/\1/p' <<<"$out")
listings=$(sed -n 's/.*listings=\([0-9]*\).*/\1/p' <<<"$out")
max_in_flight=$(curl -s "$control/__sim/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["baidu_pcs"]["max_lists_in_flight"])')
ideal=$(python3 -c "print($listings * $delay_ms / 1000 / 10)")
echo "walk of $entries entries, $listings listings at ${delay_ms} ms: ${seconds}s (ideal ${ideal}s), at most $max_in_flight listings in flight"
echo "walk: seconds=$seconds vs_ideal=$(python3 -c "print(f'{$seconds/$ideal:.2f}')")"
