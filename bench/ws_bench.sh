#!/usr/bin/env bash
# WebSocket benchmark: our server (ws_driver) against the python3-websockets
# server and node's ws (pinned in bench/node/package-lock.json), the same
# client for all three, servers pinned to CPU 0 and the client to CPU 1.
# Prints each figure and the ratios; asserts nothing. With BENCH_RESULTS
# naming a file, also appends the figures to it as "ws.KEY VALUE" lines (bench/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh python3-websockets util-linux
command -v node >/dev/null 2>&1 || bash scripts/install-deps.sh nodejs npm
[ -d bench/node/node_modules/ws ] ||
    (cd bench/node && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset default >/dev/null
cmake --build --preset default -j 2 --target ws_driver ws_bench >/dev/null
bin=build/default
pin_server="taskset -c 0"
pin_client="taskset -c 1"
[ "$(nproc)" -ge 2 ] || { pin_server=""; pin_client=""; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Starts a server that prints "port N"; sets $port and $pid.
start() {
    local out
    out=$(mktemp)
    $pin_server "$@" >"$out" 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
        port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    rm -f "$out"
    [ -n "$port" ] || { echo "server did not start: $*" >&2; exit 1; }
}

declare -A ours theirs node
start "$bin/tests/net/ws_driver" --ack-large
ours_pid=$pid
while read -r k v; do ours[$k]=$v; done < <($pin_client "$bin/bench/ws_bench" "$port")
ours_rss=$(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status")

start /usr/bin/python3 bench/ws_py_server.py
theirs_pid=$pid
while read -r k v; do theirs[$k]=$v; done < <($pin_client "$bin/bench/ws_bench" "$port")
theirs_rss=$(awk '/VmHWM/ {print $2}' "/proc/$theirs_pid/status")

start node bench/node/ws_node_server.js
node_pid=$pid
while read -r k v; do node[$k]=$v; done < <($pin_client "$bin/bench/ws_bench" "$port")
node_rss=$(awk '/VmHWM/ {print $2}' "/proc/$node_pid/status")

declare -A base
while read -r k v; do base[$k]=$v; done < <($pin_client "$bin/bench/ws_bench" --baseline)

printf '%-28s %12s %12s %12s %10s %10s\n' figure ours python node-ws vs-python vs-node
ratio() {
    awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { r = (k ~ /MiBps/) ? a / b : b / a; printf "%.2fx", r }'
}
for k in large_message_MiBps small_rtt_median_us small_rtt_p99_us; do
    printf '%-28s %12s %12s %12s %10s %10s\n' "$k" "${ours[$k]}" "${theirs[$k]}" "${node[$k]}" \
        "$(ratio "${ours[$k]}" "${theirs[$k]}" "$k")" "$(ratio "${ours[$k]}" "${node[$k]}" "$k")"
done
printf '%-28s %12s %12s %12s\n' peak_rss_kib "$ours_rss" "$theirs_rss" "$node_rss"
echo "(ratio: how many times better ours is; for times, theirs/ours)"
echo "memcpy of 16 MiB in 4 KiB pieces: ${base[memcpy_4k_MiBps]} MiB/s"
echo "plain TCP loopback, 2 KiB reads: ${base[tcp_loopback_2k_reads_MiBps]} MiB/s"
echo "plain TCP loopback, 64 KiB reads: ${base[tcp_loopback_64k_reads_MiBps]} MiB/s"
awk -v a="${ours[large_message_MiBps]}" -v m="${base[memcpy_4k_MiBps]}" -v t="${base[tcp_loopback_2k_reads_MiBps]}" \
    'BEGIN { printf "large message vs memcpy loop: %.1fx slower; vs plain TCP: %.2fx\n", m / a, a / t }'

if [ -n "${BENCH_RESULTS:-}" ]; then
    {
        for k in large_message_MiBps small_rtt_median_us small_rtt_p99_us; do
            echo "ws.ours.$k ${ours[$k]}"
            echo "ws.python.$k ${theirs[$k]}"
            echo "ws.node.$k ${node[$k]}"
        done
        echo "ws.ours.peak_rss_kib $ours_rss"
        for k in tcp_loopback_2k_reads_MiBps tcp_loopback_64k_reads_MiBps; do
            echo "ws.base.$k ${base[$k]}"
        done
    } >>"$BENCH_RESULTS"
fi
