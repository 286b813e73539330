#!/usr/bin/env bash
# The monitor's cost on this machine. First monitor_bench: CPU time per cycle
# with the in-process readers against the shell pipelines they replace. Then
# kestrun itself for IDLE_SECONDS in a private root (tests/monitor/
# private_root.sh) with the stand-ins on PATH, no modem and no network (a
# network check of five failing echo requests every tenth cycle, the
# network alert's overlay reset after thirty): its CPU time per second,
# children included, its resident memory; and the size of the stripped
# binary. Its own threads' time comes from the scheduler's count in
# nanoseconds where the kernel keeps one (/proc/PID/task/*/schedstat),
# otherwise from clock ticks like its children's. Prints the figures;
# asserts nothing. With BENCH_RESULTS naming a file, also appends them to it
# as "monitor.KEY VALUE" lines (bench/run.sh).
#
#   bash bench/monitor_bench.sh     (CYCLES=100 ROUNDS=5 IDLE_SECONDS=30)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh procps util-linux mount binutils busybox
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target monitor_bench kestrun tom_modem >/dev/null
build=$PWD/build/default

work=$(mktemp -d /tmp/monitor-bench-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The pipelines run the router's free, BusyBox's, whose "used" the monitor
# computes; Debian's own free counts it otherwise.
mkdir "$work/bin"
printf '#!/bin/sh\nexec busybox free "$@"\n' >"$work/bin/free"
chmod +x "$work/bin/free"
echo "== one cycle, in-process readers against the pipelines =="
PATH="$work/bin:$PATH" "$build/bench/monitor_bench" "${CYCLES:-100}" "${ROUNDS:-5}" | tee "$work/cycle"
mkdir -p "$work"/{layers,root,tmp/sysinfo,www/luci-static/resources,config,qmodem}
echo "Bench Router" >"$work/tmp/sysinfo/model"

# unshare without --fork becomes the shell, which becomes kestrun: $! is kestrun.
# The private root has its own /tmp: a tree that lives under /tmp (a clone
# there) is bound back into it, or kestrun and the stand-ins are not found.
KEEP_DIRS=$PWD unshare --mount --net --propagation private \
  /bin/sh tests/monitor/private_root.sh "$work" \
  env PATH="$build/standins-system:$build/standins:/usr/sbin:/usr/bin:/sbin:/bin" \
  "$build/monitor/kestrun" >"$work/out" 2>&1 &
pid=$!
data=$work/www/luci-static/resources/toastpane-data.json
for _ in $(seq 100); do [ -f "$data" ] && break; sleep 0.1; done
[ -f "$data" ] || { echo "kestrun wrote no data file:"; cat "$work/out"; exit 1; }

# utime + stime of kestrun, and cutime + cstime of its children, in clock ticks
ticks() { awk '{ print $14 + $15, $16 + $17 }' "/proc/$pid/stat"; }
# nanoseconds its threads have run, or nothing without the scheduler's count
run_ns() {
  cat "/proc/$pid/task/"*/schedstat 2>/dev/null | awk '{ ns += $1 } END { if (NR) print ns }'
}
hz=$(getconf CLK_TCK)
read -r self0 children0 < <(ticks)
ns0=$(run_ns)
s0=$(date +%s%N)
sleep "${IDLE_SECONDS:-30}"
read -r self1 children1 < <(ticks)
ns1=$(run_ns)
s1=$(date +%s%N)
seconds=$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
self_ms=$(awk -v t=$((self1 - self0)) -v hz="$hz" 'BEGIN { print t * 1000 / hz }')
[ -n "$ns0" ] && [ -n "$ns1" ] && self_ms=$(awk -v a="$ns0" -v b="$ns1" 'BEGIN { print (b - a) / 1e6 }')
children_ms=$(awk -v t=$((children1 - children0)) -v hz="$hz" 'BEGIN { print t * 1000 / hz }')
per_second=$(awk -v a="$self_ms" -v b="$children_ms" -v s="$seconds" 'BEGIN { printf "%.2f", (a + b) / s }')

echo "== kestrun running for $seconds s =="
awk -v a="$self_ms" -v b="$children_ms" -v s="$seconds" -v t="$per_second" \
  'BEGIN { printf "cpu: %.2f ms per second, children included (its threads %.2f, children %.2f)\n", t, a / s, b / s }'
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|Threads)' "/proc/$pid/status"
strip -o "$work/kestrun" "$build/monitor/kestrun"
echo "kestrun stripped: $(stat -c %s "$work/kestrun") bytes (unstripped $(stat -c %s "$build/monitor/kestrun"))"
pipelines=$(awk '/^pipelines:/ { print $3 }' "$work/cycle")
awk -v k="$per_second" -v p="$pipelines" \
  'BEGIN { if (k > 0) printf "kestrun per second against the pipelines per cycle: 1/%.0f\n", p / k }'

if [ -n "${BENCH_RESULTS:-}" ]; then
  {
    echo "monitor.pipelines_ms_per_cycle $pipelines"
    echo "monitor.in_process_ms_per_cycle $(awk '/^in-process:/ { print $3 }' "$work/cycle")"
    echo "monitor.kestrun_ms_per_second $per_second"
    echo "monitor.kestrun_seconds $seconds"
  } >>"$BENCH_RESULTS"
fi
