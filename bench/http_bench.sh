#!/usr/bin/env bash
# Requests per second of the console's static file server for a 1 KiB and a
# 1 MiB file, one and eight connections, every request with "Connection:
# close", side by side in one run with nginx (one worker, sendfile on, no
# keep-alive, no access log) and busybox httpd (a process per request).
# Servers share CPU 0, wrk runs on CPU 1. Prints the median of ROUNDS runs of
# DURATION each, the ratios, the servers' CPU time per request, and their
# peak resident memory. With BENCH_RESULTS naming a file, also appends the
# medians to it as "http.FILE.CONNS.SERVER VALUE" lines (bench/run.sh).
#
#   bash bench/http_bench.sh            (DURATION=5s ROUNDS=3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
SERVER_CPU=${SERVER_CPU:-0}
CLIENT_CPU=${CLIENT_CPU:-1}

# The load generator and the two servers compared with, beyond the build.
bash scripts/install-deps.sh wrk nginx-light busybox util-linux procps bc curl
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target http_driver >/dev/null
driver=build/default/tests/net/http_driver

work=$(mktemp -d /tmp/http-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
mkdir -p "$work/web" "$work/nginx"
head -c 1024 /dev/urandom >"$work/web/1k.bin"
head -c 1048576 /dev/urandom >"$work/web/1m.bin"
echo "<p>bench</p>" >"$work/web/index.html"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_serving() {  # url
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "server at $1 did not come up" >&2
  return 1
}

# Ours: port 0, the bound port is in the start-up line.
taskset -c "$SERVER_CPU" "$driver" 127.0.0.1 0 "$work/web" >"$work/ours.out" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")
for _ in $(seq 100); do
  ours_port=$(sed -n 's/^HTTP Server is running: http:\/\/127.0.0.1:\([0-9]*\) .*/\1/p' "$work/ours.out")
  [ -n "$ours_port" ] && break
  sleep 0.05
done

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  sendfile on;
  keepalive_timeout 0;
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
  }
}
EOF
taskset -c "$SERVER_CPU" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

busybox_port=$(free_port)
taskset -c "$SERVER_CPU" busybox httpd -f -p "127.0.0.1:$busybox_port" -h "$work/web" &
busybox_pid=$!
pids+=("$busybox_pid")

wait_serving "http://127.0.0.1:$ours_port/index.html"
wait_serving "http://127.0.0.1:$nginx_port/index.html"
wait_serving "http://127.0.0.1:$busybox_port/index.html"
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

# CPU time a server has used so far, its reaped children included (busybox
# forks one per request), in clock ticks.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

# One wrk run; prints requests per second and the server's CPU microseconds
# per request. The second figure is steadier on a busy machine.
run() {  # port server-pid file connections
  local out t0 t1 count
  t0=$(ticks "$2")
  out=$(taskset -c "$CLIENT_CPU" wrk -t1 -c"$4" -d"$DURATION" -H "Connection: close" \
    "http://127.0.0.1:$1/$3" 2>&1)
  t1=$(ticks "$2")
  if grep -qE "Non-2xx|Socket errors: connect [1-9]|read [1-9]" <<<"$out"; then
    echo "$out" | grep -E "Non-2xx|Socket errors" >&2
  fi
  count=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v t="$((t1 - t0))" -v c="$count" -v us="$tick_us" \
    '/^Requests\/sec:/ {printf "%s %.1f\n", $2, t * us / c}' <<<"$out"
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

printf "\nHTTP static files, Connection: close, %s x %s runs (median), servers on CPU %s, wrk on CPU %s\n" \
  "$DURATION" "$ROUNDS" "$SERVER_CPU" "$CLIENT_CPU"
printf "requests per second, ratios, and server CPU microseconds per request\n"
printf "%-7s %5s %9s %9s %9s %10s %12s %8s %8s %8s\n" file conns ours nginx busybox \
  ours/nginx ours/busybox cpu:ours nginx busybox
for file in 1k.bin 1m.bin; do
  for conns in 1 8; do
    : >"$work/ours.r"; : >"$work/nginx.r"; : >"$work/busybox.r"
    for _ in $(seq "$ROUNDS"); do
      # Interleaved, so that drift on the machine hits all three alike.
      run "$ours_port" "$ours_pid" "$file" "$conns" >>"$work/ours.r"
      run "$nginx_port" "$nginx_worker" "$file" "$conns" >>"$work/nginx.r"
      run "$busybox_port" "$busybox_pid" "$file" "$conns" >>"$work/busybox.r"
    done
    o=$(cut -d' ' -f1 "$work/ours.r" | median); n=$(cut -d' ' -f1 "$work/nginx.r" | median)
    b=$(cut -d' ' -f1 "$work/busybox.r" | median)
    oc=$(cut -d' ' -f2 "$work/ours.r" | median); nc=$(cut -d' ' -f2 "$work/nginx.r" | median)
    bc_=$(cut -d' ' -f2 "$work/busybox.r" | median)
    printf "%-7s %5s %9.0f %9.0f %9.0f %9.2fx %11.2fx %8.0f %8.0f %8.0f\n" "$file" "$conns" \
      "$o" "$n" "$b" "$(echo "$o / $n" | bc -l)" "$(echo "$o / $b" | bc -l)" "$oc" "$nc" "$bc_"
    if [ -n "${BENCH_RESULTS:-}" ]; then
      printf "http.%s.%s.%s %s\n" "${file%.bin}" "$conns" ours "$o" "${file%.bin}" "$conns" nginx "$n" \
        "${file%.bin}" "$conns" busybox "$b" "${file%.bin}" "$conns" ours_cpu_us "$oc" \
        "${file%.bin}" "$conns" nginx_cpu_us "$nc" >>"$BENCH_RESULTS"
    fi
  done
done

hwm() { awk '/^VmHWM/ {print $2 " " $3}' "/proc/$1/status"; }
printf "\nPeak resident memory while serving: ours %s, nginx worker %s\n" \
  "$(hwm "$ours_pid")" "$(hwm "$nginx_worker")"
