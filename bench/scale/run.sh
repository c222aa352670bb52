#!/usr/bin/env bash
# A library at scale: velmora-sim holds 100,000 files of 1 to 64 KiB in 1,000 folders up to five
# levels deep (fixed seed); one task migrates the whole tree through the engine in-process (real
# SQLite; the simulator runs in its own process, so rss_mib is Velmora's alone). Reports files per
# second over the whole task, peak resident memory, the save folder's peak file count, the
# database's size, and query_p99_ratio: the 99th percentile of the page's ListTask and ListTLog
# (10 per page) timed while the task runs, over the same SQL on a copy of the database through
# the sqlite3 C API (the larger of the two ratios); query_p99_vs_live_raw compares with that SQL
# run on the live database during the task, which leaves out the load the migration puts on the
# machine. The run also checks that the drive holds every file with the content's own hash.
# SCALE_FILES sets the file count (default 100000).
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
build_tools velmora-sim velmora-scale-bench
n=${SCALE_FILES:-100000}
"$build/sim/velmora-sim" --settings "$work/settings.json" --max-seconds 14400 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do grep -q "velmora-sim ready" "$work/sim.out" && break; sleep 0.1; done
control=$(sed -n 's/^velmora-sim ready //p' "$work/sim.out")
start=$(date +%s)
out=$("$build/bench/velmora-scale-bench" --work "$work/run" --settings "$work/settings.json" --control "$control" --files "$n") || {
  echo "$out"
  echo "scale: the run failed (above)" >&2
  exit 1
}
echo "$out"
echo "bench wall time: $(( $(date +%s) - start )) s"
val() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $out"; }
echo "every one of $(val identical) files identical in the drive; the task ended 传输完成"
q=$(python3 -c "print(f'{max($(val task_p99_ms)/$(val raw_task_p99_ms), $(val tlog_p99_ms)/$(val raw_tlog_p99_ms)):.2f}')")
live=$(python3 -c "print(f'{max($(val task_p99_ms)/$(val live_raw_task_p99_ms), $(val tlog_p99_ms)/$(val live_raw_tlog_p99_ms)):.2f}')")
echo "scale: files=$(val files) files_per_s=$(val files_per_s) rss_mib=$(val rss_mib) staging_peak=$(val staging_peak) db_mib=$(val db_mib) query_p99_ratio=$q query_p99_vs_live_raw=$live"
