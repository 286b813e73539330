#!/bin/sh
# Stand-in for the modem manager's information script, for tests and the demo.
# "modem_ctrl.sh info DEVICE" rewrites the cache file cache_info_DEVICE in
# $QMODEM_CACHE_DIR (default /tmp) with the values a test chose:
#   MODEM_CTRL_VALUES   file of KEY=VALUE lines (Band, ISP, RSRP), read on every run
#   MODEM_CTRL_BAND, MODEM_CTRL_ISP, MODEM_CTRL_RSRP   used for keys the file lacks
#   MODEM_CTRL_LOG      when set, each call's arguments are appended to it as a line
set -u

[ -n "${MODEM_CTRL_LOG:-}" ] && printf '%s\n' "$*" >> "$MODEM_CTRL_LOG"

[ "${1:-}" = info ] || exit 1
device=${2:-}
case "$device" in
  ''|*/*|.|..) echo "modem_ctrl.sh: bad device name" >&2; exit 1 ;;
esac

value() {  # key, fallback
  if [ -n "${MODEM_CTRL_VALUES:-}" ] && [ -r "$MODEM_CTRL_VALUES" ]; then
    v=$(awk -v k="$1" 'index($0, k "=") == 1 { print substr($0, length(k) + 2); found = 1; exit }
                       END { exit !found }' "$MODEM_CTRL_VALUES") && { printf '%s' "$v"; return; }
  fi
  printf '%s' "$2"
}

json_string() {  # escapes backslashes and quotes
  printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"
}

band=$(value Band "${MODEM_CTRL_BAND:-LTE BAND 3}")
isp=$(value ISP "${MODEM_CTRL_ISP:-CHINA MOBILE}")
rsrp=$(value RSRP "${MODEM_CTRL_RSRP:--95}")

dir=${QMODEM_CACHE_DIR:-/tmp}
out="$dir/cache_info_$device"
tmp="$out.tmp.$$"
{
  printf '{"modem_info":['
  printf '{"key":"Model","value":"Simulated modem"},'
  printf '{"key":"Band","value":%s},' "$(json_string "$band")"
  printf '{"key":"ISP","value":%s},' "$(json_string "$isp")"
  printf '{"key":"RSRP","value":%s},' "$(json_string "$rsrp")"
  printf '{"key":"SINR","value":"12"}'
  printf ']}\n'
} > "$tmp" && mv -f "$tmp" "$out"
