#!/usr/bin/env bash
# The monitor's cost on this machine. First monitor_bench: CPU time per cycle
# with the in-process readers against the shell pipelines they replace. Then
# kestrun itself for IDLE_SECONDS in a private root (tests/monitor/
# private_root.sh) with the stand-ins on PATH and no modem: its CPU time per
# second, children included (a network check of five failing pings every
# tenth cycle), its resident memory; and the size of the stripped binary.
# Prints the figures; asserts nothing.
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
PATH="$work/bin:$PATH" "$build/bench/monitor_bench" "${CYCLES:-100}" "${ROUNDS:-5}"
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

# utime + stime + cutime + cstime, in clock ticks
ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
s0=$(date +%s%N)
sleep "${IDLE_SECONDS:-30}"
t1=$(ticks)
s1=$(date +%s%N)
seconds=$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')

echo "== kestrun running for $seconds s =="
awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "cpu: %.2f ms per second, children included\n", t * 1000 / hz / s }'
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|Threads)' "/proc/$pid/status"
strip -o "$work/kestrun" "$build/monitor/kestrun"
echo "kestrun stripped: $(stat -c %s "$work/kestrun") bytes (unstripped $(stat -c %s "$build/monitor/kestrun"))"
