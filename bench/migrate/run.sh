#!/usr/bin/env bash
# A whole migration against its parts: the engine migrates a tree of 1,000 files of 64 KiB and
# four of 256 MiB from velmora-sim (every download connection throttled to 2 MB/s) into its
# drive; an equal tree is then only downloaded and only uploaded in the same run. overlap_ratio is
# the migration's wall time over the longer of the two parts (1.0: they overlap perfectly).
# Quick runs: MIGRATE_SMALL_N, MIGRATE_SMALL_SIZE, MIGRATE_BIG_N, MIGRATE_BIG_MIB, MIGRATE_THROTTLE.
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
build_tools velmora-migrate-bench
out=$("$build/bench/velmora-migrate-bench" --work "$work")
echo "$out"
val() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$out"; }
t_m=$(val migrate_s)
longer=$(python3 -c "print(max($(val download_s), $(val upload_s)))")
echo "migrate: seconds=$t_m overlap_ratio=$(ratio "$t_m" "$longer") rss_mib=$(val rss_mib) staging_peak_mib=$(val staging_peak_mib)"
