#!/usr/bin/env bash
# A recursive walk of 100,000 Baidu entries (1,111 folders, 99,000 files) behind 20 ms of
# simulated latency per listing. vs_ideal: the wall time over the ideal with ten listings always
# in flight (listings x 20 ms / 10), the walk's parallelism limit. Where the rest goes:
#   mean_in_flight  listings the simulator had in flight on average over the walk (ideal 10);
#   at_10           share of the walk with all ten in flight;
#   build_ms        the simulator's mean time to build one listing reply, apart from the delay;
#   cpu_walker_s, cpu_sim_s  user+sys CPU of each process during the walk;
#   cpu_busy        both processes' CPU over wall time x the machine's cores (1: saturated).
# The load average is printed as well: the machine is shared, so CPU figures are the steadier.
set -euo pipefail
source "$(dirname "$0")/../download/common.sh"
build_tools velmora-sim velmora-walk-bench
start_sim
read -r pcs uid bduss < <(curl -s "$control/__sim/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
u = s["baidu"]["users"][0]
print(s["services"]["baidu_pcs"], u["uid"], u["bduss"])')
delay_ms=20
curl -s -X POST "$pcs/__sim/baidu/pcs/tree" -d "{\"uid\":$uid,\"root\":\"/bench\",\"fanout\":10,\"depth\":3,\"files\":99}" >/dev/null
curl -s -X POST "$pcs/__sim/baidu/pcs/slow" -d "{\"list_ms\":$delay_ms}" >/dev/null
sim_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$sim_pid/stat"; }
# Seconds the simulator's threads spent ready to run without a CPU.
sim_wait() { cat /proc/$sim_pid/task/*/schedstat 2>/dev/null | awk '{ s += $2 } END { print s / 1e9 }'; }
load=$(cut -d' ' -f1 /proc/loadavg)
curl -s -X POST "$pcs/__sim/baidu/pcs/reset" -d "{}" >/dev/null
sim_cpu_before=$(sim_cpu)
sim_wait_before=$(sim_wait)
out=$("$build/bench/velmora-walk-bench" --settings "$work/settings.json" --bduss "$bduss" --path /bench)
sim_cpu_after=$(sim_cpu)
sim_wait_after=$(sim_wait)
curl -s "$control/__sim/state" >"$work/state.json"
python3 - "$out" "$work/state.json" "$delay_ms" "$sim_cpu_before" "$sim_cpu_after" "$sim_wait_before" "$sim_wait_after" "$load" "$(nproc)" <<'PY'
import json, sys
out, state_file, delay_ms, cpu0, cpu1, wait0, wait1, load, cores = sys.argv[1:]
f = dict(kv.split("=") for kv in out.split())
seconds, listings = float(f["seconds"]), int(f["listings"])
s = json.load(open(state_file))["baidu_pcs"]
ideal = listings * int(delay_ms) / 1000 / 10
# The counter's time at 0 also covers the walker's start-up; within the walk it is the rest.
at_count = s["list_in_flight_seconds"] + [0] * 11
at_count[0] = max(0.0, seconds - sum(at_count[1:]))
walker = float(f["cpu_user_s"]) + float(f["cpu_sys_s"])
sim = float(cpu1) - float(cpu0)
wait_walker, wait_sim = float(f["wait_s"]), float(wait1) - float(wait0)
mean = s["list_busy_seconds"] / seconds
build_ms = s["list_build_seconds"] / max(1, s["lists_served"]) * 1000
slot_ms = seconds * 10 / listings * 1000
per = lambda x: x / listings * 1000
print(f"walk of {f['entries']} entries, {listings} listings at {delay_ms} ms: {seconds}s (ideal {ideal:.3f}s), "
      f"at most {s['max_lists_in_flight']} listings in flight, load average {load}")
print("seconds at each in-flight count: " + " ".join(f"{n}:{t:.3f}" for n, t in enumerate(at_count[:11])))
print(f"per listing and slot: {slot_ms:.1f} ms = {delay_ms} delay + {build_ms:.1f} building the reply + "
      f"{slot_ms - int(delay_ms) - build_ms:.1f} elsewhere (transport, decoding, idle slots); "
      f"per listing: CPU walker {per(walker):.2f} ms, sim {per(sim):.2f} ms; "
      f"ready but waiting for a CPU: walker {per(wait_walker):.2f} ms, sim {per(wait_sim):.2f} ms")
print(f"walk: seconds={seconds} vs_ideal={seconds / ideal:.2f} mean_in_flight={mean:.2f} "
      f"at_10={at_count[10] / seconds:.2f} build_ms={build_ms:.2f} cpu_walker_s={walker:.2f} cpu_sim_s={sim:.2f} "
      f"cpu_busy={(walker + sim) / (seconds * int(cores)):.2f} wait_walker_s={wait_walker:.2f} "
      f"wait_sim_s={wait_sim:.2f} load={load}")
PY
