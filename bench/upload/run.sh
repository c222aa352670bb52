#!/usr/bin/env bash
# Velmora's object-storage client against the ali-oss Node client, both uploading the same 1 GiB
# file to velmora-sim's object-storage endpoint in this run: ali-oss with Velmora's part size (one
# part at a time, as Velmora sends them) and with its own defaults. Figures are ratios of wall
# times (the best of two runs each); rss_mib is Velmora's peak resident memory.
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
build_tools velmora-sim velmora-upload-bench
start_sim
oss=$(curl -s "$control/__sim/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["services"]["oss"])')
curl -s -X POST "$oss/__sim/oss/config" -d '{"require_private_acl": false}' >/dev/null

# The peer, installed into a folder of the bench build (npm, pinned).
peer_dir="$build/upload-peer"
if [ ! -d "$peer_dir/node_modules/ali-oss" ]; then
  mkdir -p "$peer_dir"
  if ! npm install --prefix "$peer_dir" --no-audit --no-fund --loglevel=error ali-oss@6.23.0 >"$build.npm.log" 2>&1; then
    tail -20 "$build.npm.log" >&2
    echo "bench: installing the ali-oss peer failed (log: $build.npm.log)" >&2
    exit 1
  fi
fi
export NODE_PATH="$peer_dir/node_modules"

size=$((1024 * 1048576))
part=134217728
head -c "$size" /dev/urandom >"$work/big.bin"
n=0
grant() {  # -> file with a fresh grant for a fresh key
  n=$((n + 1))
  curl -s -X POST "$oss/__sim/oss/grant" -d "{\"key\":\"bench/$n.bin\"}" >"$work/grant$n.json"
  echo "$work/grant$n.json"
}
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
velmora() { "$build/bench/velmora-upload-bench" --grant "$(grant)" --file "$work/big.bin" --part-size $part; }
peer() { node "$here/ali_oss_peer.js" "$(grant)" "$work/big.bin" "$@" | sed -n 's/^seconds=//p'; }

v1=$(velmora); v2=$(velmora)
t_v=$(best "$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$v1")" "$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$v2")")
rss=$(python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" \
  "$(sed -n 's/.*rss_mib=\([0-9.]*\).*/\1/p' <<<"$v1")" "$(sed -n 's/.*rss_mib=\([0-9.]*\).*/\1/p' <<<"$v2")")
t_a=$(best "$(peer $part)" "$(peer $part)")
t_d=$(best "$(peer)" "$(peer)")
mbps=$(python3 -c "print(f'{$size / 1048576 / $t_v:.1f}')")
echo "1 GiB in 128 MiB parts: velmora ${t_v}s (peak RSS ${rss} MiB), ali-oss ${t_a}s, ali-oss defaults ${t_d}s"
echo "upload: mbps=$mbps vs_ali_oss=$(ratio "$t_a" "$t_v") vs_ali_oss_default=$(ratio "$t_d" "$t_v") rss_mib=$rss"
