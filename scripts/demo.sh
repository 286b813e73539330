#!/usr/bin/env bash
# Builds the programs' common base and runs its tests, as the console server
# that this command will start is not part of the tree yet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"

# The simulated modem that stands in for the USB modem: one call starts it.
build=build/default
work=$(mktemp -d)
port=$("$build/sim/modem-sim" --background --pid-file "$work/pid" --control "$work/ctl")
trap '"$build/sim/modem-sim" --send "$work/ctl" quit >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
echo "Simulated modem on $port"
"$build/sim/modem-sim" --send "$work/ctl" add-text +8613800138000 "Hello from the simulated modem"
"$build/sim/modem-sim" --send "$work/ctl" add-text 10086 "您的验证码是 123456"
export PATH="$PWD/$build/standins:$PATH"
echo "--- tom_modem $port -c 'AT+CPMS?'"
tom_modem "$port" -c 'AT+CPMS?'
echo "--- tom_modem -c 'AT+CMGL=4' -d $port -b 115200"
tom_modem "$port" -c 'AT+CMGF=0' >/dev/null
tom_modem -c 'AT+CMGL=4' -d "$port" -b 115200

echo "Built the common library (serial port, JSON, Base64, SHA-1, child processes)."
echo "The console server is not in the tree yet; this command will start it once it is."
