#!/usr/bin/env bash
# The store's page queries and log saves on 10,000 tasks and 1,000,000 transfer records, against
# the same SQL through the sqlite3 C API in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench-store"
CCACHE_BASEDIR="$root" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target store_bench >/dev/null
exec "$build/bench/store_bench" "$@"
