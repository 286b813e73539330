#!/usr/bin/env bash
# Builds the programs' common base and runs its tests, as the console server
# that this command will start is not part of the tree yet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
echo "Built the common library (serial port, JSON, Base64, SHA-1, child processes)."
echo "The console server is not in the tree yet; this command will start it once it is."
