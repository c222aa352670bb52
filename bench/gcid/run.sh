#!/usr/bin/env bash
# The drive content hash (gcid) over a 1 GiB file against openssl dgst -sha1 (hardware SHA-1, the
# practical limit) and sha1sum over the same file in the same run, the file in the page cache.
# Each tool runs three times; the best time counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
# On a fresh clone build/ does not exist yet; the log lies inside the build folder.
mkdir -p "$build"
log="$build/bench-gcid.log"
if ! { CCACHE_BASEDIR="$root" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target velmora-gcid-bench; } >"$log" 2>&1; then
  tail -30 "$log" >&2
  echo "bench: building the tools failed (log: $log)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
f="$work/one.gib"
head -c $((1024 * 1048576)) /dev/urandom >"$f"
cat "$f" >/dev/null
best() {  # command... -> the best wall time of three runs, seconds
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.time()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = time.time() - t
    best = d if best is None else min(best, d)
print(best)
PY
}
t_v=$(best "$build/bench/velmora-gcid-bench" "$f")
t_o=$(best openssl dgst -sha1 "$f")
t_s=$(best sha1sum "$f")
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
echo "1 GiB: velmora gcid ${t_v}s, openssl dgst -sha1 ${t_o}s, sha1sum ${t_s}s"
echo "gcid: mbps=$(python3 -c "print(f'{1024 * 1.048576 / $t_v:.0f}')") vs_openssl=$(ratio "$t_o" "$t_v") vs_sha1sum=$(ratio "$t_s" "$t_v")"
