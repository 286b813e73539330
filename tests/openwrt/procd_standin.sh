# shellcheck shell=sh
# A stand-in for what OpenWrt's rc.common, procd.sh and functions.sh give an
# init script, for tests: source it, then the init script, then call start
# or stop as rc.common would. Every request to procd is appended to
# $PROCD_LOG as one record: the call's words, each ended by \037 (unit
# separator), the record ended by \036 (record separator), so any word,
# line feeds included, comes back as it was.
# $SERVICE names the service (rc.common takes the script's file name).
# config_load reads $UCI_CONFIG_DIR/<package> (default /etc/config).
# Like procd, which keeps a checksum of each file an instance watches and
# restarts the instance on "reload" when one changed, close_instance records
# each watched file's MD5 ("-" for a missing file) as it is then.

procd_record() {
	printf '%s\037' "$@" >> "$PROCD_LOG"
	printf '\036' >> "$PROCD_LOG"
}

_procd_files=""
procd_open_instance() {
	_procd_files=""
	procd_record open_instance "$@"
}
procd_set_param() {
	[ "$1" = file ] && _procd_files=""
	procd_append_files "$@"
	procd_record set_param "$@"
}
procd_append_param() {
	procd_append_files "$@"
	procd_record append_param "$@"
}
procd_append_files() {
	[ "$1" = file ] || return 0
	shift
	for _file in "$@"; do _procd_files="$_procd_files $_file"; done
}
procd_close_instance() {
	for _file in $_procd_files; do
		_sum=$(md5sum 2>/dev/null < "$_file") || _sum=-
		procd_record file_hash "$_file" "${_sum%% *}"
	done
	procd_record close_instance
}
procd_add_reload_trigger() { procd_record reload_trigger "$@"; }
procd_open_trigger() { procd_record open_trigger; }
procd_close_trigger() { procd_record close_trigger; }

# The system log (busybox logger): recorded like a request, "logger" first.
logger() { procd_record logger "$@"; }

# rc.common's entry points for procd services.
start() {
	procd_record open_service "$SERVICE"
	start_service "$@"
	if command -v service_triggers >/dev/null 2>&1; then
		procd_open_trigger
		service_triggers
		procd_close_trigger
	fi
	procd_record close_service
}

# For a procd service, reload runs start_service again; procd then
# restarts an instance only when what it asks for differs from before.
reload() { start "$@"; }

stop() {
	if command -v stop_service >/dev/null 2>&1; then
		stop_service "$@"
	fi
	procd_record kill "$SERVICE"
}

# UCI: "config TYPE 'NAME'" and "option NAME 'VALUE'" lines, values in
# single or double quotes or bare; each option becomes CONFIG_<section>_<name>.
config_load() {
	_section=""
	while IFS= read -r _line || [ -n "$_line" ]; do
		set -f
		# shellcheck disable=SC2086  # split into words on purpose
		set -- $_line
		set +f
		case "${1:-}" in
			config) _section=$(printf '%s' "${3:-}" | tr -d "'\"") ;;
			option)
				_option=$2
				_value=$(printf '%s\n' "$_line" | sed -e "s/^[[:space:]]*option[[:space:]]*[^[:space:]]*[[:space:]]*//" \
					-e "s/^'\(.*\)'\$/\1/" -e 's/^"\(.*\)"$/\1/')
				case "$_section$_option" in
					*[!A-Za-z0-9_]*) ;;
					*) eval "CONFIG_${_section}_${_option}=\$_value" ;;
				esac
				;;
		esac
	done < "${UCI_CONFIG_DIR:-/etc/config}/$1"
}

config_get() {  # variable section option [default]
	eval "_value=\${CONFIG_${2}_${3}-\$4}"
	eval "$1=\$_value"
}

config_get_bool() {  # variable section option [default]
	config_get _bool "$2" "$3" "${4:-0}"
	case "$_bool" in
		1 | on | true | yes | enabled) _bool=1 ;;
		0 | off | false | no | disabled) _bool=0 ;;
		*) _bool=${4:-0} ;;
	esac
	eval "$1=\$_bool"
}
