#!/bin/sh
# Runs a command as root of its own little machine, for kestrun's end-to-end
# test and benchmark: call it inside "unshare --mount --propagation private"
# (plus --net to keep every packet in). The new root is an overlay of this
# machine's root, with DIR's own directories over the paths kestrun uses:
#   DIR/tmp -> /tmp, DIR/www -> /www, DIR/config -> /etc/config,
#   DIR/qmodem -> /usr/share/qmodem
# and, when the file DIR/meminfo exists, it over /proc/meminfo.
# DIR/layers and DIR/root must exist and be empty. The command becomes the
# process (same id), so signals reach it directly.
#   [KEEP_DIRS=DIR:DIR...] private_root.sh DIR COMMAND [ARG...]
d=$1
shift
r=$d/root
mount -t tmpfs tmpfs "$d/layers" && mkdir "$d/layers/upper" "$d/layers/work" || exit 90
# The layers sit on their own tmpfs: an upper directory inside the lower
# root would overlap it.
mount -t overlay overlay -o "lowerdir=/,upperdir=$d/layers/upper,workdir=$d/layers/work" "$r" ||
  exit 91
for m in dev proc sys; do mount --rbind "/$m" "$r/$m" || exit 92; done
if [ -f "$d/meminfo" ]; then mount --bind "$d/meminfo" "$r/proc/meminfo" || exit 96; fi
mkdir -p "$r/www" "$r/etc/config" "$r/usr/share/qmodem" || exit 93
mount --bind "$d/tmp" "$r/tmp" && mount --bind "$d/www" "$r/www" &&
  mount --bind "$d/config" "$r/etc/config" && mount --bind "$d/qmodem" "$r/usr/share/qmodem" ||
  exit 94
# KEEP_DIRS (colon-separated): directories under /tmp that must stay
# reachable, e.g. the tree under test when it was cloned there.
IFS=:
for p in ${KEEP_DIRS-}; do
  case $p in
  /tmp/*) { mkdir -p "$r$p" && mount --bind "$p" "$r$p"; } || exit 95 ;;
  esac
done
unset IFS
exec chroot "$r" "$@"
