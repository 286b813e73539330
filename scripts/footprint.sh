#!/usr/bin/env bash
# Regenerates the footprint table in README.md: per program, the stripped
# size of the aarch64 (dynamic) and aarch64-musl (static) binaries, the sum
# of the static ones, the floor (hello built the same way), and each
# daemon's resident memory idle and busy, measured natively on the
# x86_64-musl build (scripts/footprint.py says how). Builds the programs of
# the three presets first, and the default preset's simulated modem and
# stand-ins, which pellwick and kestrun run against.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-deps.sh g++-aarch64-linux-gnu

for preset in aarch64 aarch64-musl x86_64-musl; do
  cmake --preset "$preset" >/dev/null
  mapfile -t programs < <(cut -f1 "build/$preset/programs.txt")
  floors=()
  # The floor: hello with the same toolchain and flags, beside the programs.
  [ "$preset" = x86_64-musl ] || floors=(floor_c floor_cxx)
  cmake --build --preset "$preset" -j "$(nproc)" --target "${programs[@]}" "${floors[@]}"
done
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target sim_tools
/usr/bin/python3 scripts/footprint.py README.md build/aarch64 build/aarch64-musl build/x86_64-musl \
  build/default
