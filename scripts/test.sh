#!/usr/bin/env bash
# Builds everything and runs every test: once as shipped, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests
# (WebSocket and HTTP servers, the console end to end and its message path,
# the simulated modem) under ThreadSanitizer, then every fuzz harness for a
# bounded time on its corpus (FUZZ_SECONDS each, 30 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in default sanitize; do
  echo "=== $preset build ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== tsan build (threaded tests) ==="
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs" -R '^(WebSocket|Http|tarvex_protocol|tarvex_inbox|web_(console|auth)_browser|ModemSim|ConsoleReply|MessagePath|MonitorCycle)'

echo "=== fuzz harnesses (${FUZZ_SECONDS:-30} s each) ==="
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
echo "=== all tests passed ==="
