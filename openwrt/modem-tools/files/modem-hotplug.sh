# shellcheck shell=sh
# The hotplug hook of one service (installed as /etc/hotplug.d/tty/30-NAME,
# with NAME filled in): restarts the service when a modem's serial port
# appears. The service picks its AT port once, at start, so after a modem
# reset or a USB hiccup it would keep talking to a device that is gone.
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
# Not installed or not enabled: a new modem port starts nothing.
[ -x "/etc/init.d/$SERVICE" ] && "/etc/init.d/$SERVICE" enabled || exit 0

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
	logger -t "$SERVICE" "modem ports appeared ($DEVNAME first): restarting $SERVICE"
	"/etc/init.d/$SERVICE" restart
) </dev/null >/dev/null 2>&1 &
echo "$!" > "$STATE.wait/pid"
