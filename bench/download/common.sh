# Shared by the benchmarks: a release build of what they need and a velmora-sim.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build/bench"
build_tools() {  # [targets...], default the download tools
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=(velmora-sim velmora-download-bench)
  # On a fresh clone build/ does not exist yet; the log lies inside the build folder.
  mkdir -p "$build"
  local log="$build/bench-build.log"
  if ! { CCACHE_BASEDIR="$root" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$build" --target "${targets[@]}"; } >"$log" 2>&1; then
    tail -30 "$log" >&2
    echo "bench: building the tools failed (log: $log)" >&2
    exit 1
  fi
}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
start_sim() {
  "$build/sim/velmora-sim" --settings "$work/settings.json" --max-seconds 3600 >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do grep -q "velmora-sim ready" "$work/sim.out" && break; sleep 0.1; done
  control=$(sed -n 's/^velmora-sim ready //p' "$work/sim.out")
  content=$(curl -s "$control/__sim/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["services"]["baidu_content"])')
}
make_file() {  # name size -> url
  curl -s -X POST "$content/__sim/content/files" -d "{\"name\":\"$1\",\"size\":$2}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])'
}
throttle() { curl -s -X POST "$content/__sim/content/throttle" -d "{\"bytes_per_second\":$1}" >/dev/null; }
seconds_of() { python3 -c "import time,subprocess,sys; t=time.time(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); print(time.time()-t)" "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
