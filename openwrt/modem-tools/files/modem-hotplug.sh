# shellcheck shell=sh
# The hotplug hook of one service (installed as /etc/hotplug.d/tty/30-NAME,
# with NAME filled in): restarts the service when a modem's serial port
# appears and procd is running it. The service picks its AT port once, at
# start, so after a modem reset or a USB hiccup it would keep talking to a
# device that is gone. A service that is not running (stopped by the
# administrator, or refused by its own settings) stays as it is.
# A modem brings up several ports within a second or two: the first event
# starts one waiter, every event notes itself, and the waiter restarts the
# service once no port has come for SETTLE_S seconds (at the latest after
# ROUNDS_MAX rounds), so a storm of ports makes one restart.

SERVICE=@SERVICE@
SETTLE_S=3
ROUNDS_MAX=10
STATE=/var/run/modem-hotplug-$SERVICE

[ "$ACTION" = add ] || exit 0
case "$DEVNAME" in ttyUSB* | ttyACM*) ;; *) exit 0 ;; esac

# Whether procd has a running instance of the service, from its own list.
# shellcheck disable=SC2154  # instances and running are set by jshn, through eval
service_running() {
	[ -x "/etc/init.d/$SERVICE" ] || return 1
	# shellcheck source=/dev/null
	. /usr/share/libubox/jshn.sh
	json_load "$(ubus call service list "{\"name\":\"$SERVICE\"}" 2>/dev/null)" 2>/dev/null || return 1
	json_select "$SERVICE" 2>/dev/null || return 1
	json_select instances 2>/dev/null || return 1
	json_get_keys instances
	for instance in $instances; do
		json_select "$instance"
		json_get_var running running
		json_select ..
		[ "$running" = 1 ] && return 0
	done
	return 1
}

service_running || exit 0

mkdir -p "${STATE%/*}"
echo "$DEVNAME $$" > "$STATE.last"
if ! mkdir "$STATE.wait" 2>/dev/null; then
	# A waiter is there, and sees this event; unless it died without
	# clearing up, when this event takes its place.
	kill -0 "$(cat "$STATE.wait/pid" 2>/dev/null)" 2>/dev/null && exit 0
	rm -rf "$STATE.wait"
	mkdir "$STATE.wait" 2>/dev/null || exit 0
fi
(
	rounds=0
	while [ "$rounds" -lt "$ROUNDS_MAX" ]; do
		seen=$(cat "$STATE.last" 2>/dev/null)
		sleep "$SETTLE_S"
		rounds=$((rounds + 1))
		[ "$(cat "$STATE.last" 2>/dev/null)" = "$seen" ] && break
	done
	# Cleared first: a port that comes from now on gets a restart of its own.
	rm -rf "$STATE.wait"
	# Stopped meanwhile: it stays stopped.
	service_running || exit 0
	logger -t "$SERVICE" "modem ports appeared ($DEVNAME first): restarting $SERVICE"
	"/etc/init.d/$SERVICE" restart
) </dev/null >/dev/null 2>&1 &
echo "$!" > "$STATE.wait/pid"
