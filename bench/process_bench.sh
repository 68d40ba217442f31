#!/usr/bin/env bash
# Whole-process figures of the pennowl program, each beside a baseline taken in the same run.
#   bench/process_bench.sh [BUILD_DIR]            scripting call against /bin/true
#   bench/process_bench.sh [BUILD_DIR] --window   also the window: start to the first answered
#                                                 command, and memory (PSS) of every process
# The window part needs xvfb-run (or a DISPLAY).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
program="$(realpath "$build/pennowl")"
runs="${RUNS:-40}"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data"

if [[ "${2:-}" != "--window-only" ]]; then
  # Wall and CPU (user + system) time, median of RUNS runs each; CPU time is the steadier figure
  # on a busy machine.
  python3 - "$program" "$runs" <<'PY'
import resource, statistics, subprocess, sys, time

program, runs = sys.argv[1], int(sys.argv[2])

def measure(command):
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm up
    wall, cpu = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall.append((time.perf_counter() - start) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
    return statistics.median(wall), statistics.median(cpu)

base = measure(["/bin/true"])
call = measure([program, "call", "stop_heartbeat"])
print(f"process: /bin/true median wall {base[0]:.1f} ms, cpu {base[1]:.1f} ms")
print(f"process: pennowl call stop_heartbeat median wall {call[0]:.1f} ms, cpu {call[1]:.1f} ms "
      f"(wall minus baseline {call[0] - base[0]:.1f} ms; target <= 50 ms)")
PY
fi

if [[ "${2:-}" == --window* ]]; then
  if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build" --window-only
  fi
  # Start to the first answered command, as the smoke run reports it, beside a bare web view
  # that makes one message round trip on a one-line page (built with the benchmarks).
  start_ms() {
    local times=""
    for ((i = 0; i < ${WINDOW_RUNS:-5}; i++)); do
      local start end
      start=$(date +%s%N)
      "$@" | grep -q "smoke ok"
      end=$(date +%s%N)
      times+="$(((end - start) / 1000000)) "
    done
    echo "$(printf '%s\n' $times | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') ms (runs: $times)"
  }
  bare="$(realpath "$build/bench/shell_bare_webview" 2>/dev/null || true)"
  [[ -x "$bare" ]] && echo "window: bare web view, start to answered message: median $(start_ms "$bare")"
  echo "window: pennowl, start to first answered command: median $(start_ms "$program" --smoke) (target <= 2000 ms)"

  # Memory once the page has settled: PSS of the program and every process it started.
  "$program" >/dev/null 2>&1 &
  ui=$!
  sleep "${SETTLE_SECONDS:-5}"
  descendants() {
    echo "$1"
    for child in $(ps -o pid= --ppid "$1"); do descendants "$child"; done
  }
  total=0
  for pid in $(descendants "$ui"); do
    [[ -r /proc/$pid/smaps_rollup ]] || continue
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
    name=$(cat "/proc/$pid/comm")
    echo "memory: $name (pid $pid) PSS $((pss / 1024)) MB"
    total=$((total + pss))
  done
  echo "memory: total PSS $((total / 1024)) MB (target <= 250 MB)"
  kill "$ui"
  wait "$ui" 2>/dev/null || true
fi
