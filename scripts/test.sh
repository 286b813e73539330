#!/usr/bin/env bash
# Builds everything and runs every test, in five stages:
#   default       as shipped on the build machine, and the packages on
#                 OpenWrt's own userland (built once per build directory
#                 from ../shared/openwrt-userland; skipped without it)
#   sanitize      under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan          the threaded tests (WebSocket and HTTP servers, the console
#                 end to end and its message path, the simulated modem) under
#                 ThreadSanitizer
#   aarch64-musl  the router's static AArch64 build, the whole suite under
#                 qemu-aarch64-static, the tests labelled slow included
#   fuzz          every fuzz harness for a bounded time on its corpus
#                 (FUZZ_SECONDS each, 30 by default)
# The first three leave out the tests labelled slow (their test presets say
# so): those wait through the programs' real intervals and run once, in the
# emulated stage. Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
configure=()  # extra configure arguments of the next stage
targets=()    # what the next stage builds; empty: everything
stage() {  # name, then the ctest arguments after the preset
  local preset=$1 start=$SECONDS
  shift
  echo "=== $preset build ==="
  cmake --preset "$preset" "${configure[@]}"
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build --preset "$preset" -j "$jobs"
  else
    cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
  fi
  ctest --preset "$preset" -j "$jobs" "$@"
  echo "=== $preset stage: $((SECONDS - start)) s ==="
  configure=()
  targets=()
}

stage default
stage sanitize
# Only the threaded tests run under ThreadSanitizer, so only what they run is
# built: their test programs and what those start. A threaded test added to
# another test program joins both lists.
targets=(net_ws_tests http_tests console_protocol_tests console_message_path_tests sim_tests
  monitor_tests tarvex sim_tools)
TSAN_OPTIONS=halt_on_error=1 stage tsan \
  -R '^(WebSocket|Http|tarvex_protocol|tarvex_inbox|web_(console|auth)_browser|ModemSim|ConsoleReply|MessagePath|MonitorCycle)'
# The simulated modem and the stand-ins stay native: the default stage's.
configure=(-DMT_HOST_TOOLS="$PWD/build/default")
stage aarch64-musl

start=$SECONDS
echo "=== fuzz harnesses (${FUZZ_SECONDS:-30} s each) ==="
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
echo "=== fuzz stage: $((SECONDS - start)) s ==="
echo "=== all tests passed ($SECONDS s) ==="
