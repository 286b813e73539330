#!/usr/bin/env bash
# Builds everything and runs the console server against the simulated modem:
# starts modem-sim with two stored messages, writes a config.json that points
# tarvex at it, and runs tarvex -d in the foreground until Ctrl-C.
# The console is protected by an access token, made once from the kernel's
# random source and kept in build/default/demo.token (delete it to make a new
# one); the printed address carries it in its fragment.
# HTTP_PORT and WS_PORT choose other ports than 8001 and 8765; RADIO chooses
# what the modem says of its network and signal (lte, nr, roaming, legacy,
# fixed, or a maker's module such as quectel-nsa: modem-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

build=$PWD/build/default
http_port=${HTTP_PORT:-8001}
ws_port=${WS_PORT:-8765}
for port in "$http_port" "$ws_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port is in use; free it or choose others with HTTP_PORT=... WS_PORT=..." >&2
    exit 1
  fi
done

# 128 random bits as URL-safe Base64 (22 characters), made on the first run.
token_file=$build/demo.token
if [ ! -s "$token_file" ]; then
  (umask 077 && head -c 16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n' > "$token_file")
fi
token=$(head -n 1 "$token_file")

# tarvex reads ./config.json and serves ./web from its working directory.
run=$build/demo
rm -rf "$run"
mkdir -p "$run"
ln -s "$PWD/web" "$run/web"

modem=$("$build/sim/modem-sim" --background --pid-file "$run/modem.pid" \
        --control "$run/modem.sock" --record "$run/submitted.txt" \
        --radio "${RADIO:-lte}")
tarvex_pid=""
cleanup() {
  if [ -n "$tarvex_pid" ]; then
    kill "$tarvex_pid" 2>/dev/null || true
    wait "$tarvex_pid" 2>/dev/null || true
  fi
  "$build/sim/modem-sim" --send "$run/modem.sock" quit >/dev/null 2>&1 ||
    kill "$(cat "$run/modem.pid" 2>/dev/null)" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM
"$build/sim/modem-sim" --send "$run/modem.sock" add-text +8613800138000 "Hello from the simulated modem" >/dev/null
"$build/sim/modem-sim" --send "$run/modem.sock" add-text 10086 "您的验证码是 123456" >/dev/null

cat > "$run/config.json" <<JSON
{
  "WEBSOCKET": { "HOST": "0.0.0.0", "PORT": $ws_port },
  "HTTP": { "PORT": $http_port },
  "SERIAL": { "PORT": "$modem", "MODE": "tom_modem" },
  "AUTH": { "TOKEN_FILE": "$token_file" }
}
JSON

echo
echo "Simulated modem on $modem (two messages stored; try AT+CMGF=0 then AT+CMGL=4)."
echo "Submitted SMS are recorded in $run/submitted.txt"
echo "Open the console:  http://127.0.0.1:$http_port/#token=$token"
for ip in $(hostname -I 2>/dev/null); do
  case $ip in *:*) ;; *) echo "               or  http://$ip:$http_port/#token=$token" ;; esac
done
echo "(The page keeps the token and removes it from the address bar.)"
[ "$ws_port" = 8765 ] || echo "In the page's Settings, set Server to ws://<this host>:$ws_port"
echo "Ctrl-C stops the server and the simulated modem."
echo

cd "$run"
PATH="$build/standins:$PATH" "$build/console/tarvex" -d &
tarvex_pid=$!
wait "$tarvex_pid"
