#!/usr/bin/env bash
# Many small files: Velmora's download command fetches a Baidu folder of 1,000 files of 64 KiB,
# five at a time, and aria2c (-j 5) fetches the same files from the same simulator in this run.
# SMALLFILES_N and SMALLFILES_SIZE shrink it for a quick run.
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
command -v aria2c >/dev/null || { sudo apt-get install -y aria2 >/dev/null 2>&1 || apt-get install -y aria2 >/dev/null; }
build_tools velmora-smallfiles-bench
n=${SMALLFILES_N:-1000}
size=${SMALLFILES_SIZE:-65536}
out=$("$build/bench/velmora-smallfiles-bench" --work "$work" --files "$n" --size "$size" --jobs 5)
echo "$out"
t_v=$(sed -n 's/.*velmora_s=\([0-9.]*\).*/\1/p' <<<"$out")
t_a=$(sed -n 's/.*aria2c_s=\([0-9.]*\).*/\1/p' <<<"$out")
echo "smallfiles: files_per_s=$(python3 -c "print(f'{$n/$t_v:.1f}')") vs_aria2c=$(ratio "$t_a" "$t_v")"
