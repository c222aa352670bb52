#!/usr/bin/env bash
# Velmora's ranged downloader against aria2c and curl, all fetching from the same velmora-sim in
# this run: a 200 MiB file with every connection throttled to 2 MB/s (5 connections each), and an
# unthrottled 1 GiB file on loopback (curl: one connection). Figures are ratios of wall times.
# Velmora hashes what it writes (MD5 and gcid) as its downloads do; the 1 GiB file also goes once
# without hashing, for the CPU time hashing costs.
set -euo pipefail
source "$(dirname "$0")/common.sh"
build_tools
start_sim
bench="$build/bench/velmora-download-bench"

small=$((200 * 1048576))
url=$(make_file small.bin $small)
throttle 2000000
v=$("$bench" --url "$url" --out "$work/v.bin" --parallel 5 --hash 1)
t_v=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$v")
rm -f "$work/v.bin"
t_a=$(seconds_of aria2c -x 5 -s 5 -k 1M --allow-overwrite=true --file-allocation=none -d "$work" -o a.bin "$url")
rm -f "$work/a.bin"
limit=$(python3 -c "print($small / (5 * 2000000))")
echo "200 MiB at 5 x 2 MB/s: velmora ${t_v}s, aria2c ${t_a}s, limit ${limit}s"
echo "  velmora: workers start at $(sed -n 's/.*setup_s=\([0-9.]*\).*/\1/p' <<<"$v")s, last byte at $(sed -n 's/.*last_byte_s=\([0-9.]*\).*/\1/p' <<<"$v")s, run ends at $(sed -n 's/.*end_s=\([0-9.]*\).*/\1/p' <<<"$v")s"

throttle 0
big=$((1024 * 1048576))
url=$(make_file big.bin $big)
v=$("$bench" --url "$url" --out "$work/v.bin" --parallel 5 --hash 1)
t_vb=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$v")
rss=$(sed -n 's/.*rss_mib=\([0-9.]*\).*/\1/p' <<<"$v")
cpu_hash=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' <<<"$v")
rm -f "$work/v.bin"
p=$("$bench" --url "$url" --out "$work/v.bin" --parallel 5 --hash 0)
t_plain=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$p")
cpu_plain=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' <<<"$p")
rm -f "$work/v.bin"
t_c=$(seconds_of curl -s -o "$work/c.bin" "$url")
rm -f "$work/c.bin"
echo "1 GiB unthrottled: velmora ${t_vb}s (peak RSS ${rss} MiB, CPU ${cpu_hash}s), without hashing ${t_plain}s (CPU ${cpu_plain}s), curl ${t_c}s"
echo "download: vs_aria2c=$(ratio "$t_a" "$t_v") vs_limit=$(ratio "$limit" "$t_v") vs_curl=$(ratio "$t_c" "$t_vb") rss_mib=$rss cpu_s_hash=$cpu_hash cpu_s_plain=$cpu_plain"
