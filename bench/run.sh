#!/usr/bin/env bash
# Runs the three benchmarks (bench/ws_bench.sh, bench/http_bench.sh,
# bench/monitor_bench.sh) one after another, prints what each prints, and
# rewrites the table between the bench markers of README.md from their
# figures (bench/table.py), with the date, the machine and its load. Run it
# on a quiet machine: load from elsewhere moves every wall-clock figure.
# Their own settings pass through (DURATION, ROUNDS, IDLE_SECONDS, ...).
#
#   bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

results=$(mktemp /tmp/bench-results-XXXXXX)
trap 'rm -f "$results"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
{
  echo "machine.date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine.cpu $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "machine.cores $(nproc)"
  echo "machine.kernel $(uname -sr)"
  echo "machine.arch $(uname -m)"
  echo "machine.load_before $(load)"
} >>"$results"

for bench in ws_bench http_bench monitor_bench; do
  echo "== bench/$bench.sh =="
  BENCH_RESULTS=$results bash "bench/$bench.sh"
  echo
done
echo "machine.load_after $(load)" >>"$results"

/usr/bin/python3 bench/table.py README.md "$results"
