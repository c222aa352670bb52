#!/usr/bin/env bash
# A page-to-C++ binding call returning a small JSON value (1000 calls, timed in the page) against a
# bare Runtime.evaluate round trip (timed in the program), both in one headless Chromium window.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench-bridge"
CCACHE_BASEDIR="$root" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bridge_bench >/dev/null
exec "$build/bench/bridge_bench" "$@" 2> >(grep -v -e 'dbus' -e 'zygote' >&2)
