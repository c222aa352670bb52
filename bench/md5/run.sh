#!/usr/bin/env bash
# The download unit's MD5 check over a 1 GiB file against openssl dgst -md5 and md5sum over the
# same file in the same run (file in the page cache for all three).
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
build_tools
bench="$build/bench/velmora-download-bench"
f="$work/one.gib"
head -c $((1024 * 1048576)) /dev/urandom >"$f"
cat "$f" >/dev/null
v=$("$bench" --md5 "$f")
t_v=$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$v")
t_o=$(seconds_of openssl dgst -md5 "$f")
t_m=$(seconds_of md5sum "$f")
echo "1 GiB MD5: velmora ${t_v}s, openssl ${t_o}s, md5sum ${t_m}s"
echo "md5: mbps=$(python3 -c "print(f'{1024 * 1.048576 / $t_v:.0f}')") vs_openssl=$(ratio "$t_o" "$t_v") vs_md5sum=$(ratio "$t_m" "$t_v")"
