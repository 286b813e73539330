#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset fuzz) and runs each for a bounded
# time on its seed corpus, two at a time. A harness that fails stops nothing
# else; at the end every failure is listed with its reproducer and the
# script exits 1.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]    (default: 30 s each, all of them)
# New inputs go to build/fuzz/work/NAME (the seeds in tests/fuzz/corpus stay
# as they are), logs to build/fuzz/logs, reproducers to build/fuzz/artifacts.
# Replay one: build/fuzz/tests/fuzz/fuzz_NAME build/fuzz/artifacts/NAME/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/tests/fuzz
out=build/fuzz
if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  mapfile -t harnesses < <(ls tests/fuzz/corpus)
fi

# The dictionary that helps each harness, where one does.
dict_of() {
  case "$1" in
    json_reader) echo json ;;
    console_message) echo console ;;
    ws_handshake | ws_auth | http_request) echo http ;;
    sms_pdu | sms_list | storage_count) echo modem ;;
    sms_cache | forwarder_state) echo json ;;
    qmodem_config | forwarder_config | monitor_answers) echo uci ;;
  esac
}

run_one() {
  local name=$1 seconds=$2
  local work="$out/work/$name" artifacts="$out/artifacts/$name" log="$out/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$out/logs"
  # A unit that takes 25 s is a hang; less can be a busy machine (the
  # sanitizer returning freed memory to the system while other work runs).
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=8192
              -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/")
  local dict
  dict=$(dict_of "$name")
  [ -n "$dict" ] && args+=(-dict="tests/fuzz/dict/$dict.dict")
  local status=0
  "$bin/fuzz_$name" "${args[@]}" "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$name: ok, ${runs:-?} runs in ${seconds} s, corpus $(find "$work" -type f | wc -l) new"
  else
    local reproducer
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "fuzz_$name: FAILED (status $status), reproducer: ${reproducer:-none}, log: $log"
    grep -E 'fuzz check failed|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' \
      "$log" | head -5 | sed 's/^/    /'
    touch "$out/logs/$name.failed"
  fi
}
export -f run_one dict_of
export bin out

rm -f "$out"/logs/*.failed
# The single quotes are meant: the inner shell expands its own arguments.
# shellcheck disable=SC2016
printf '%s\n' "${harnesses[@]}" | xargs -P 2 -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"

# Counted without ls, whose "no such file" would end the script under pipefail.
failed=$(find "$out/logs" -maxdepth 1 -name '*.failed' | wc -l)
passed=$((${#harnesses[@]} - failed))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
