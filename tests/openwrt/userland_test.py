#!/usr/bin/python3
"""The router packages on OpenWrt's own userland.

OpenWrt's procd, ubusd, uci, jshn, rc.common, functions.sh, procd.sh and
reload_config are built from their sources (openwrt-userland beside the
project's directory, or where $OPENWRT_USERLAND says) once per build
directory, into its openwrt-userland/, and again only when their VERSIONS
file changes. Each group of cases boots a router of its own: inside
`unshare --mount --pid --fork --net --ipc --uts`, a private root of
busybox's applets (without `stat`, which OpenWrt's busybox may be built
without; util-linux's flock for busybox's, which Debian's lacks), busybox
syslogd in logd's place, ubusd, and procd as the service manager. procd is
not PID 1 there: it serves `service`, `system` and `hotplug.*` on ubus,
starts, stops, respawns, reloads on config triggers, logs each service's
output and runs the hotplug.d hooks; boot and coldplug are not run. The
packages are installed as opkg installs them: the files of the Makefile's
install sections (each program's CMake component), its conffiles kept where
the owner changed them, and the postinst and prerm that OpenWrt's package
build writes (default_postinst enables and starts, default_prerm stops).
The cases then drive them as an owner does: start, stop, restart, reload
after uci set and uci commit, kill -9, hotplug events through procd, an
upgrade, and read the system log.

No stand-in of procd, uci or the shell files is used here. Not here: the
modem (the modem manager's file names a port that is not there, so nothing
talks to a modem, and the modem manager's tools are absent; each program's
end-to-end tests cover that), and the AArch64 build: this is the native
one, and package_test.py runs the packaged AArch64 programs through the
emulator.

environment: BUILD_DIR, SOURCE_DIR, WORK_DIR; OPENWRT_USERLAND when the
sources are not beside the project

Prints "ok NAME" or "FAILED NAME: why" per case and a closing "N passed, N
failed" line; exits 0, 1 when a case failed, or 77 (skipped) without the
sources.
"""
import contextlib
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from named_checks import CheckFailed, check, expect, results, summary  # noqa: E402

SKIPPED = 77
BUILD = os.environ["BUILD_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
MAKEFILE = os.path.join(SOURCE, "openwrt", "modem-tools", "Makefile")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
PROGRAMS = ("tarvex", "pellwick", "kestrun")

# The router's PATH, which procd and everything it starts inherit.
ROUTER_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Applets left out of the router's busybox: OpenWrt's may be built without them.
MISSING_APPLETS = ("stat",)

USERLAND_BUILD_TIMEOUT_S = 900
BOOT_TIMEOUT_S = 30
COMMAND_TIMEOUT_S = 60
# How long a service gets to start, stop or serve, on a loaded machine.
EVENT_TIMEOUT_S = 30
# A hook waits for 3 quiet seconds, up to ten rounds, then restarts.
HOTPLUG_TIMEOUT_S = 60
PAGE_TIMEOUT_S = 5
POLL_S = 0.1

# The modem manager's settings, naming an AT port: the programs start at
# once and find no modem there, which these cases do not need.
QMODEM = "\nconfig modem-device 'modem1'\n\toption at_port '/dev/ttyUSB2'\n\n"
# A push service's token, so that pellwick's settings are complete.
TOKEN = "package-test"

def until(pred, timeout=EVENT_TIMEOUT_S):
    """pred's first true answer within the time, else its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        answer = pred()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(POLL_S)


def read(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def md5(path):
    return hashlib.md5(read(path, "rb")).hexdigest()


# --- OpenWrt's userland, built once per build directory ------------------

def userland_sources():
    given = os.environ.get("OPENWRT_USERLAND")
    src = given or os.path.join(SOURCE, "..", "shared", "openwrt-userland")
    src = os.path.abspath(src)
    if not os.path.isfile(os.path.join(src, "build.sh")) or \
            not os.path.isfile(os.path.join(src, "src", "VERSIONS")):
        return None, src
    return src, src


def userland_prefix(src):
    """The built prefix; built here when missing or built from other commits."""
    cache = os.path.join(BUILD, "openwrt-userland")
    os.makedirs(cache, exist_ok=True)
    prefix = os.path.join(cache, "prefix")
    stamp = os.path.join(cache, "VERSIONS")
    versions = read(os.path.join(src, "src", "VERSIONS"))
    with open(os.path.join(cache, "lock"), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp) and read(stamp) == versions and \
                os.path.exists(os.path.join(prefix, "sbin", "procd")):
            return prefix
        for d in ("prefix", "build"):
            shutil.rmtree(os.path.join(cache, d), ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.remove(stamp)
        start = time.monotonic()
        run = subprocess.run(["bash", os.path.join(src, "build.sh"), prefix], capture_output=True,
                             text=True, timeout=USERLAND_BUILD_TIMEOUT_S)
        if run.returncode != 0:
            raise CheckFailed("build.sh: %s %s" % (run.stdout[-2000:], run.stderr[-2000:]))
        with open(stamp, "w", encoding="utf-8") as f:
            f.write(versions)
        print("built OpenWrt's userland in %.0f s into %s" % (time.monotonic() - start, prefix),
              flush=True)
        return prefix


# --- the router -----------------------------------------------------------

# Run by unshare in the new namespaces: the root's own /proc, /tmp (OpenWrt's
# /var is a link to it) and /dev, the loopback up, then the router's PID 1.
ENTER = r"""
r=$1
mount -t proc proc "$r/proc" && mount -t tmpfs -o mode=1777 tmpfs "$r/tmp" &&
	mount -t tmpfs -o mode=755 tmpfs "$r/dev" || exit 90
mknod -m 666 "$r/dev/null" c 1 3 && mknod -m 666 "$r/dev/zero" c 1 5 &&
	mknod -m 666 "$r/dev/random" c 1 8 && mknod -m 666 "$r/dev/urandom" c 1 9 &&
	mknod -m 666 "$r/dev/tty" c 5 0 || exit 91
mkdir "$r/dev/pts" && mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts" &&
	ln -s pts/ptmx "$r/dev/ptmx" || exit 92
hostname OpenWrt && ip link set lo up || exit 93
exec chroot "$r" /bin/sh /harness/init
"""

# The router's PID 1: the system log, ubus and procd, then it reaps what is
# left to it (the hotplug hooks' waiters) until the namespace is killed.
INIT = r"""
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p /tmp/lock /tmp/run /tmp/log /tmp/state /tmp/etc
syslogd -n -C1024 &
ubusd &
until [ -S /var/run/ubus/ubus.sock ]; do sleep 0.1; done
# procd writes its own lines to standard error until the first line of a
# service's output makes it open the system log.
procd -S 2>&1 | logger -t procd &
while :; do sleep 1; done
"""

# What OpenWrt's package build writes as each package's postinst and prerm.
POSTINST = """#!/bin/sh
[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_postinst $0 $@
"""
PRERM = """#!/bin/sh
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_prerm $0 $@
"""


def copy(src, dst, mode=None):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copy(src, dst)
    if mode is not None:
        os.chmod(dst, mode)


def shared_libraries(binaries, lib_dir):
    """What the binaries load from the machine (the userland's own libraries aside)."""
    found = set()
    env = dict(os.environ, LD_LIBRARY_PATH=lib_dir)
    for binary in binaries:
        out = subprocess.run(["ldd", binary], env=env, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m and not m.group(1).startswith(lib_dir):
                found.add(m.group(1))
    return found


def make_root(root, prefix):
    """A router's root: busybox, OpenWrt's userland and shell files, the libraries they
    and the programs load, and the directories a fresh image has."""
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "lib/functions", "lib/config",
              "usr/share/libubox", "usr/lib/opkg/info", "etc/init.d", "etc/rc.d", "etc/config",
              "etc/hotplug.d", "www", "root", "proc", "dev", "tmp", "harness"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.symlink("tmp", os.path.join(root, "var"))
    busybox = shutil.which("busybox")
    flock = shutil.which("flock")
    copy(busybox, os.path.join(root, "bin/busybox"))
    # Each applet where busybox installs it, as on OpenWrt (/usr/bin/md5sum,
    # /sbin/logread ...): scripts name some by their full path.
    applets = subprocess.run([busybox, "--list-full"], capture_output=True, text=True,
                             check=True).stdout.split()
    for applet in applets:
        if os.path.basename(applet) not in MISSING_APPLETS + ("busybox",):
            os.symlink("/bin/busybox", os.path.join(root, applet))
    copy(flock, os.path.join(root, "usr/bin/flock"))
    for src, dst in (("sbin/procd", "sbin/procd"), ("sbin/ubusd", "sbin/ubusd"),
                     ("bin/uci", "sbin/uci"), ("bin/ubus", "bin/ubus"),
                     ("bin/jshn", "usr/bin/jshn")):
        copy(os.path.join(prefix, src), os.path.join(root, dst))
    lib = os.path.join(prefix, "lib")
    for name in os.listdir(lib):
        if name.endswith(".so"):
            copy(os.path.join(lib, name), os.path.join(root, "lib", name))
    files = os.path.join(prefix, "openwrt-files")
    for src, dst, mode in (("rc.common", "etc/rc.common", 0o755),
                           ("functions.sh", "lib/functions.sh", 0o644),
                           ("service.sh", "lib/functions/service.sh", 0o644),
                           ("procd.sh", "lib/functions/procd.sh", 0o644),
                           ("uci.sh", "lib/config/uci.sh", 0o644),
                           ("jshn.sh", "usr/share/libubox/jshn.sh", 0o644),
                           ("reload_config", "sbin/reload_config", 0o755),
                           ("hotplug-call", "sbin/hotplug-call", 0o755)):
        copy(os.path.join(files, src), os.path.join(root, dst), mode)
    os.symlink("../lib/functions.sh", os.path.join(root, "etc/functions.sh"))
    binaries = [busybox, flock] + [os.path.join(prefix, b) for b in (
        "sbin/procd", "sbin/ubusd", "bin/uci", "bin/ubus", "bin/jshn")] + PROGRAM_BINARIES
    for path in shared_libraries(binaries, lib):
        copy(path, root + path)
    with open(os.path.join(root, "etc/passwd"), "w", encoding="utf-8") as f:
        f.write("root:x:0:0:root:/root:/bin/ash\n")
    with open(os.path.join(root, "etc/group"), "w", encoding="utf-8") as f:
        f.write("root:x:0:\n")
    with open(os.path.join(root, "harness/init"), "w", encoding="utf-8") as f:
        f.write(INIT)


def set_parent_death_signal():
    """The namespace goes with this test: unshare (and, by --kill-child, the
    router's PID 1 with everything in it) is killed when the test ends."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Router:
    """One router in namespaces of its own; commands run in it through nsenter."""

    def __init__(self, name, prefix):
        self.name = name
        self.root = os.path.join(WORK, name)
        make_root(self.root, prefix)
        self.console = open(os.path.join(WORK, name + ".console"), "wb")
        self.unshare = subprocess.Popen(
            ["unshare", "--mount", "--pid", "--fork", "--net", "--ipc", "--uts", "--kill-child",
             "/bin/sh", "-c", ENTER, "sh", self.root],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            preexec_fn=set_parent_death_signal)
        self.pid = None
        try:
            # The router's PID 1 is unshare's child; commands join its namespaces.
            children = "/proc/%d/task/%d/children" % (self.unshare.pid, self.unshare.pid)
            self.pid = until(lambda: int((read(children).split() or [0])[0])
                             if os.path.exists(children) else 0, BOOT_TIMEOUT_S) or None
            expect(self.pid, "%s: no router process" % name)
            self.ns = os.readlink("/proc/%d/ns/pid" % self.pid)
            booted = until(lambda: self.sh("ubus list service", check=False).returncode == 0 and
                           self.sh("ubus list system", check=False).returncode == 0,
                           BOOT_TIMEOUT_S)
            expect(booted, "%s did not boot: %r" % (name, read(self.console.name)))
        except BaseException:
            self.close()
            raise

    def close(self):
        """Kills the router's PID 1, and with it everything in its namespace."""
        with contextlib.suppress(ProcessLookupError):
            if self.pid:
                os.kill(self.pid, signal.SIGKILL)
            else:
                self.unshare.kill()
        self.unshare.wait()
        self.console.close()

    def sh(self, script, env=None, check=True, timeout=COMMAND_TIMEOUT_S):
        """Runs script in the router's shell, as root at its console."""
        run = subprocess.run(
            ["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "-i", "-u", "-r", "-w",
             "/bin/sh", "-c", script],
            env=dict({"PATH": ROUTER_PATH, "HOME": "/root"}, **(env or {})),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        run.stdout = run.stdout.decode("utf-8", "replace")
        run.stderr = run.stderr.decode("utf-8", "replace")
        if check:
            expect(run.returncode == 0, "%r ended with %d: %s %s"
                   % (script, run.returncode, run.stdout[-1000:], run.stderr[-1000:]))
        return run

    def path(self, path):
        return self.root + path

    def write(self, path, text, mode=0o644):
        """Writes a file of the router's from outside. A link there is replaced,
        never followed: its target is the router's path, not this machine's."""
        full = self.path(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.islink(full):
            os.unlink(full)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(full, mode)

    def cat(self, path):
        """A file as the router sees it (/tmp is the router's own)."""
        run = self.sh("cat '%s'" % path, check=False)
        return run.stdout if run.returncode == 0 else None

    def log(self):
        return self.sh("logread").stdout

    def instances(self, service):
        out = self.sh("ubus call service list '{\"name\": \"%s\"}'" % service).stdout
        return json.loads(out).get(service, {}).get("instances", {})

    def pid_of(self, service):
        """The running instance's process id, or None."""
        for instance in self.instances(service).values():
            if instance.get("running"):
                return instance.get("pid")
        return None

    def page(self, port, host="127.0.0.1"):
        """What a browser gets at the port: curl, from this machine, in the router's network."""
        run = subprocess.run(["nsenter", "-t", str(self.pid), "-n", "curl", "-sS", "--max-time",
                              str(PAGE_TIMEOUT_S), "http://%s:%d/" % (host, port)],
                             stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=COMMAND_TIMEOUT_S)
        return run.stdout if run.returncode == 0 else None

    def listening(self, port):
        out = self.sh("netstat -ltn").stdout
        return any(line.split()[3].endswith(":%d" % port) for line in out.splitlines()
                   if line.startswith("tcp") and len(line.split()) > 3)

    def processes(self):
        """The router's processes: this machine's id of each, its /proc status
        and its arguments (one that ends meanwhile is left out)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) == self.ns:
                    yield int(entry), read("/proc/%s/status" % entry), \
                        read("/proc/%s/cmdline" % entry, "rb").split(b"\0")
            except OSError:
                continue

    def settled(self):
        """No init script or hotplug hook (or a hook's waiter) is running."""
        return not any(b"/etc/rc.common" in a or b"/etc/hotplug.d/" in a
                       for _, _, argv in self.processes() for a in argv)

    def hotplug(self, action, devname):
        """A kernel event for a tty, as procd hands it to /etc/hotplug.d/tty."""
        event = json.dumps({"env": ["ACTION=" + action, "DEVNAME=" + devname, "SUBSYSTEM=tty",
                                    "DEVPATH=/devices/platform/usb/" + devname]})
        # procd makes hotplug.tty once it sees the directory that the packages made.
        sent = until(lambda: self.sh("ubus call hotplug.tty call '%s'" % event,
                                     check=False).returncode == 0)
        expect(sent, "procd took no tty event")


@contextlib.contextmanager
def router(name, packages=PROGRAMS, qmodem=True, stages=None):
    """A booted router with the packages installed as opkg installs them
    (from stages, when given, instead of this build's)."""
    r = Router(name, PREFIX)
    try:
        if qmodem:
            r.write("/etc/config/qmodem", QMODEM)
        for package in packages:
            install(r, package, (stages or STAGES)[package])
        # reload_config compares the configuration with its previous run's:
        # this first run only records it.
        r.sh("reload_config")
        yield r
    finally:
        r.close()


# --- packages, installed as opkg installs them ----------------------------

def makefile_conffiles():
    """Each package's conffiles, from the Makefile's conffiles sections."""
    text = read(MAKEFILE)
    return {m.group(1): m.group(2).split()
            for m in re.finditer(r"^define Package/(\w+)/conffiles\n(.*?)^endef", text,
                                 re.M | re.S)}


def stage(name):
    """The package's files, as the Makefile's install sections gather them."""
    d = os.path.join(WORK, "stage", name)
    run = subprocess.run(["cmake", "--install", BUILD, "--component", name],
                         env=dict(os.environ, DESTDIR=d), capture_output=True, text=True)
    expect(run.returncode == 0, "cmake --install %s: %s" % (name, run.stderr))
    return d


def install(r, name, staged, upgrade=False):
    """opkg install (or upgrade): the old package's prerm, the files (a conffile
    the owner changed stays, the new one beside it as FILE-opkg), the new
    package's postinst. Returns the postinst's run."""
    info = "/usr/lib/opkg/info/" + name
    env = {"PKG_UPGRADE": "1"} if upgrade else {}
    if upgrade:
        r.sh(info + ".prerm upgrade", env=env)
    conffiles = CONFFILES.get(name, [])
    record = r.path(info + ".conffiles.json")
    installed = json.loads(read(record)) if os.path.exists(record) else {}
    files = []
    for top, _, names in os.walk(staged):
        for f in sorted(names):
            src = os.path.join(top, f)
            path = "/" + os.path.relpath(src, staged)
            dst = r.path(path)
            files.append(path)
            # (A link in the router is never followed from here.)
            if path in conffiles and os.path.lexists(dst) and \
                    (os.path.islink(dst) or md5(dst) != installed.get(path)):
                if os.path.islink(dst) or md5(dst) != md5(src):
                    shutil.copy2(src, dst + "-opkg")
                continue
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.islink(dst):
                os.unlink(dst)
            shutil.copy2(src, dst)
    r.write(info + ".list", "".join(p + "\n" for p in sorted(files)))
    r.write(info + ".postinst", POSTINST, 0o755)
    r.write(info + ".prerm", PRERM, 0o755)
    r.write(record, json.dumps({p: md5(os.path.join(staged, p[1:])) for p in files
                                if p in conffiles}))
    return r.sh(info + ".postinst configure", env=env)


def staged_with(name, path, text):
    """A copy of the package's files with one file replaced."""
    d = tempfile.mkdtemp(dir=WORK)
    shutil.copytree(STAGES[name], d, dirs_exist_ok=True, symlinks=True)
    with open(os.path.join(d, path.lstrip("/")), "w", encoding="utf-8") as f:
        f.write(text)
    return d


def new_log(r, since):
    return r.log()[len(since):]


def changed_pid(r, service, old):
    pid = r.pid_of(service)
    return pid if pid and pid != old else None


def serving(r, port, host="127.0.0.1"):
    return r.page(port, host) == INDEX and r.listening(port)


def generated(r):
    text = r.cat("/var/etc/tarvex/config.json")
    expect(text is not None, "no /var/etc/tarvex/config.json")
    return json.loads(text)


def gone(r, pid):
    """Whether the router's process pid (its own numbering) has ended."""
    return not any(line.startswith("NSpid:") and int(line.split()[-1]) == pid
                   for _, status, _ in r.processes() for line in status.splitlines())


# --- the cases ----------------------------------------------------------

def check_installed(r):
    """opkg's install enabled and started what can start; pellwick, off in its
    shipped settings, says so in the log."""
    for name in PROGRAMS:
        expect(os.path.islink(r.path("/etc/rc.d/S99" + name)), "%s is not enabled" % name)
    expect(until(lambda: serving(r, 8001)), "tarvex serves nothing on 8001")
    expect(r.listening(8765), "nothing listens on 8765")
    kestrun = r.pid_of("kestrun")
    expect(kestrun, "kestrun is not running")
    # procd logs a service's output under its command's name.
    expect(until(lambda: "kestrun[%d]: 系统监控程序启动..." % kestrun in r.log()),
           "kestrun's output is not in the log: %r" % r.log()[-1500:])
    data = "/www/luci-static/resources/toastpane-data.json"
    link = os.readlink(r.path(data)) if os.path.islink(r.path(data)) else None
    expect(link == "/tmp/toastpane/toastpane-data.json", "the panel's data file is %r" % link)
    expect(until(lambda: r.cat(data)), "kestrun wrote no data")
    expect(r.pid_of("pellwick") is None, "pellwick runs with its shipped settings")
    expect("pellwick: not started: option enabled is not 1 in /etc/config/pellwick"
           in r.log(), "no reason in the log: %r" % r.log()[-2000:])


def check_respawn(r):
    """kill -9: procd starts each again after its respawn delay (5 s)."""
    old = {name: r.pid_of(name) for name in ("tarvex", "kestrun")}
    expect(all(old.values()), "not running: %r" % old)
    r.sh("kill -9 %s" % " ".join(str(pid) for pid in old.values()))
    for name, pid in old.items():
        expect(until(lambda name=name, pid=pid: changed_pid(r, name, pid)),
               "procd did not respawn %s" % name)
    expect(until(lambda: serving(r, 8001)), "the respawned tarvex serves nothing")


def check_restart(r):
    old = r.pid_of("tarvex")
    r.sh("/etc/init.d/tarvex restart")
    expect(until(lambda: changed_pid(r, "tarvex", old)), "no new tarvex")
    expect(until(lambda: serving(r, 8001)), "the restarted tarvex serves nothing")


def check_reload(r):
    """uci set, uci commit and reload_config, as LuCI's apply does: tarvex
    restarts with the new port and its own log lines in the system log."""
    old = r.pid_of("tarvex")
    r.sh("uci set tarvex.@tarvex[0].http_port=8002 && uci set tarvex.@tarvex[0].debug=1 && "
         "uci commit tarvex && reload_config")
    pid = until(lambda: changed_pid(r, "tarvex", old))
    expect(pid, "reload_config did not restart tarvex")
    expect(until(lambda: serving(r, 8002)), "tarvex serves nothing on 8002")
    expect(not r.listening(8001), "8001 is still served")
    expect(until(lambda: "tarvex[%d]: 调试日志已开启" % pid in r.log()),
           "tarvex's own lines are not in the log: %r" % r.log()[-2000:])


def check_stop(r):
    old = r.pid_of("tarvex")
    r.sh("/etc/init.d/tarvex stop")
    expect(until(lambda: not r.instances("tarvex") and gone(r, old)), "tarvex did not stop")
    expect(not r.listening(8002), "8002 is still served")
    expect(os.path.islink(r.path("/etc/rc.d/S99tarvex")), "stop disabled it")
    r.sh("/etc/init.d/tarvex disable")
    expect(not os.path.lexists(r.path("/etc/rc.d/S99tarvex")), "disable left it enabled")


def check_services():
    with router("services") as r:
        check("services.installed", check_installed, r)
        check("services.respawn", check_respawn, r)
        check("services.restart", check_restart, r)
        check("services.reload", check_reload, r)
        check("services.stop", check_stop, r)


def check_stops_at_once(r):
    """Looking for the modem manager's port, tarvex still stops on procd's
    SIGTERM, whether procd stops, restarts or reloads it."""
    for action in ("/etc/init.d/tarvex restart",
                   "uci set tarvex.@tarvex[0].shell_timeout=30 && uci commit tarvex && "
                   "reload_config",
                   "/etc/init.d/tarvex stop"):
        old = r.pid_of("tarvex")
        expect(old, "tarvex is not running before %r" % action)
        r.sh(action)
        expect(until(lambda old=old: gone(r, old)), "tarvex did not end after %r" % action)
        if "stop" not in action:
            expect(until(lambda old=old: changed_pid(r, "tarvex", old)),
                   "no tarvex after %r" % action)
    killed = [line for line in r.log().splitlines() if "not stopped on SIGTERM" in line]
    expect(killed == [], "procd had to kill it: %r" % killed)


def check_serves_while_looking(r):
    expect(until(lambda: r.page(8001) == INDEX), "nothing served on 8001 while tarvex looks "
           "for the modem's port: %r" % r.log()[-1500:])
    expect(r.listening(8765), "nothing listens on 8765 while tarvex looks for the modem's port")


def check_no_modem_port():
    # At boot and during a modem reset the modem manager has not written its
    # AT port yet: no /etc/config/qmodem at all.
    with router("noport", packages=("tarvex",), qmodem=False) as r:
        check("no_modem_port.serves", check_serves_while_looking, r)
        check("no_modem_port.stops_on_sigterm", check_stops_at_once, r)


def check_anonymous_sections(r):
    """Sections as "uci add" and LuCI make them, with no name."""
    r.sh("uci delete tarvex.main && uci add tarvex tarvex && "
         "uci set tarvex.@tarvex[0].bind=127.0.0.1 && "
         "uci set tarvex.@tarvex[0].http_port=8003 && "
         "uci set tarvex.@tarvex[0].allow_shell=0 && uci commit tarvex && "
         "/etc/init.d/tarvex restart")
    config = generated(r)
    expect(config["HTTP"] == {"HOST": "127.0.0.1", "PORT": 8003,
                              "ROOT": "/usr/share/tarvex/web"} and
           config["WEBSOCKET"]["HOST"] == "127.0.0.1" and config["ALLOW_SHELL"] is False,
           "the anonymous section was not read: %r" % config)
    expect(until(lambda: serving(r, 8003)), "tarvex serves nothing on 127.0.0.1:8003")
    run = r.sh("uci delete pellwick.main && uci add pellwick pellwick && "
               "uci set pellwick.@pellwick[0].enabled=1 && "
               "uci set pellwick.@pellwick[0].pushplus_token=%s && uci commit pellwick && "
               "/etc/init.d/pellwick start" % TOKEN, check=False)
    expect(run.returncode == 0 and until(lambda: r.pid_of("pellwick")),
           "pellwick did not start: %d %r" % (run.returncode, run.stderr))


def check_two_targets(r):
    """Two targets as uci add, set, add_list and commit write them, one
    without a name: pellwick reads both, their lists too, and names each in
    its test (no network here, so each test fails, and says so)."""
    r.sh("uci add pellwick target && uci set pellwick.@target[-1].type=ntfy && "
         "uci set pellwick.@target[-1].name=phone && "
         "uci set pellwick.@target[-1].topic=sms_in && "
         "uci add_list pellwick.@target[-1].sender='+8610086' && "
         "uci add_list pellwick.@target[-1].keyword='验证码' && "
         "uci set pellwick.family=target && uci set pellwick.family.type=webhook && "
         "uci set pellwick.family.url='http://127.0.0.1:9/hook?k=s3cret' && "
         "uci add_list pellwick.family.header='X-Key: s3cret' && uci commit pellwick")
    run = r.sh("pellwick --test", check=False)
    out = run.stdout
    expect(run.returncode == 1 and "test main failed" in out and "test phone failed" in out
           and "test family failed" in out and "解析配置项: @target[0].keyword = 验证码" in out,
           "the targets were not read: %d %r" % (run.returncode, out[-1500:]))
    expect("s3cret" not in out, "a secret in the clear: %r" % out)
    run = r.sh("pellwick --test nobody", check=False)
    expect(run.returncode == 2, "an unknown target: %d %r" % (run.returncode, run.stdout))


def shipped(name):
    return read(os.path.join(STAGES[name], "etc/config", name))


def check_commit_keeps_file(r):
    """The shipped files are what uci writes: a commit changes only the
    changed line, and every option stays in view."""
    for name, option, value in (("tarvex", "http_port", "8002"), ("pellwick", "push_type", "4")):
        before = shipped(name)
        line = re.search(r"^\toption %s '[^']*'$" % option, before, re.M)
        expect(line, "no option %s in the shipped %s" % (option, name))
        r.sh("uci set %s.@%s[0].%s=%s && uci commit %s" % (name, name, option, value, name))
        after = read(r.path("/etc/config/" + name))
        want = before.replace(line.group(0), "\toption %s '%s'" % (option, value))
        expect(after == want, "uci commit made %s\n%r\nof\n%r" % (name, after, before))


def check_upgrade_from_commented(r):
    """An upgrade from the packages' commented files keeps the owner's values:
    the owner's file stays (the new one beside it, as opkg does), and the
    services start on it."""
    pellwick_old = read(os.path.join(FIXTURES, "pellwick.config.commented"))
    owners = pellwick_old.replace("option enable '0'", "option enable '1'").replace(
        "option pushplus_token ''", "option pushplus_token '%s'" % TOKEN)
    r.write("/etc/config/pellwick", owners, 0o600)
    r.sh("uci set tarvex.main.http_port=8004 && uci commit tarvex")
    tarvex_owners = read(r.path("/etc/config/tarvex"))
    for name in ("tarvex", "pellwick"):
        install(r, name, STAGES[name], upgrade=True)
    expect(read(r.path("/etc/config/pellwick")) == owners, "the owner's pellwick file changed")
    expect(read(r.path("/etc/config/tarvex")) == tarvex_owners, "the owner's tarvex file changed")
    for name in ("tarvex", "pellwick"):
        expect(read(r.path("/etc/config/%s-opkg" % name)) == shipped(name),
               "no new %s file beside the owner's" % name)
    expect(until(lambda: r.pid_of("pellwick")), "pellwick did not start on the owner's file: "
           "%r" % r.log()[-1500:])
    expect(until(lambda: serving(r, 8004)), "tarvex serves nothing on the owner's port")


def check_uci_files():
    with router("commit", packages=("tarvex", "pellwick")) as r:
        check("uci_files.commit_keeps_every_option", check_commit_keeps_file, r)
    # The version before: the same files but the commented settings.
    old = {name: staged_with(name, "/etc/config/" + name,
                             read(os.path.join(FIXTURES, name + ".config.commented")))
           for name in ("tarvex", "pellwick")}
    with router("upgrade", packages=("tarvex", "pellwick"), stages=old) as r:
        check("uci_files.upgrade_from_commented", check_upgrade_from_commented, r)
    with router("sections", packages=("tarvex", "pellwick")) as r:
        check("uci_files.anonymous_sections", check_anonymous_sections, r)
        check("uci_files.two_targets", check_two_targets, r)


# /etc/config/tarvex as an owner may leave it, and what tarvex is started
# with: the shipped line replaced, the JSON members wanted, the log lines.
SEMANTICS = [
    ("empty_means_default", "option token_file ''",
     {"AUTH": {"TOKEN_FILE": "/etc/tarvex/token"}}, []),
    ("comment_after_value", "option http_port \"8002\" # moved",
     {"HTTP": {"HOST": "0.0.0.0", "PORT": 8002, "ROOT": "/usr/share/tarvex/web"}}, []),
    ("unterminated_allow_shell", "option allow_shell '1",
     {"ALLOW_SHELL": False},
     ["tarvex: warning: /etc/config/tarvex: Parse error (EOF with unterminated ')",
      "tarvex: /etc/config/tarvex names allow_shell on a line uci cannot read: "
      "shell commands are off"]),
    ("misspelt_allow_shell", "optoin allow_shell '1'", {"ALLOW_SHELL": False},
     ["tarvex: warning: /etc/config/tarvex: Parse error (invalid command) at line 7",
      "shell commands are off"]),
    ("allow_shell_not_a_boolean", "option allow_shell 'sometimes'", {"ALLOW_SHELL": False},
     ["tarvex: allow_shell 'sometimes' in /etc/config/tarvex is not 0 or 1: "
      "shell commands are off"]),
    ("empty_allow_shell", "option allow_shell ''", {"ALLOW_SHELL": True}, []),
    ("damaged_other_line", "optoin debug '1'", {"ALLOW_SHELL": True},
     ["tarvex: warning: /etc/config/tarvex: Parse error (invalid command) at line 13"]),
]


def check_semantics(r, replace, want, lines):
    text = shipped("tarvex")
    option = replace.split()[1]
    old = re.search(r"^\toption %s '[^']*'$" % option, text, re.M)
    expect(old, "no option %s in the shipped file" % option)
    before = r.log()
    r.write("/etc/config/tarvex", text.replace(old.group(0), "\t" + replace))
    run = r.sh("/etc/init.d/tarvex restart", check=False)
    expect(run.returncode == 0, "tarvex not started: %r" % run.stderr)
    config = generated(r)
    for key, value in want.items():
        expect(config.get(key) == value, "%s is %r, wanted %r" % (key, config.get(key), value))
    logged = new_log(r, before)
    for line in lines:
        expect(line in logged, "no %r in the log: %r" % (line, logged))
    if not any("warning:" in line for line in lines):
        expect("warning:" not in logged, "a warning for a sound file: %r" % logged)


def check_openwrt_semantics():
    with router("semantics", packages=("tarvex",)) as r:
        for name, replace, want, lines in SEMANTICS:
            check("openwrt_semantics." + name, check_semantics, r, replace, want, lines)


def check_token(r):
    """The first start makes the access token (128 bits as hex, root's alone)
    and names its file in the log, never the token; a restart keeps it, and
    a new token with reload restarts tarvex, which reads it at start only."""
    path = r.path("/etc/tarvex/token")
    token = read(path)
    expect(os.stat(path).st_mode & 0o777 == 0o600, "token mode %o" % os.stat(path).st_mode)
    expect(re.fullmatch(r"[0-9a-f]{32}", token), "token %r" % token)
    log = r.log()
    expect("tarvex: console: http://<router>:8001/#token=<the contents of /etc/tarvex/token>"
           in log and token not in log, "the log: %r" % log[-1500:])
    old = r.pid_of("tarvex")
    r.sh("/etc/init.d/tarvex restart")
    pid = until(lambda: changed_pid(r, "tarvex", old))
    expect(pid and read(path) == token, "a restart changed the token")
    r.write("/etc/tarvex/token", "0123456789abcdef0123456789abcdef\n", 0o600)
    r.sh("/etc/init.d/tarvex reload")
    expect(until(lambda: changed_pid(r, "tarvex", pid)), "reload kept the old token's tarvex")


def check_every_option(r):
    """Each UCI option reaches the JSON tarvex starts with, or its command line."""
    r.write("/etc/config/tarvex", shipped("tarvex"))
    settings = (("http_port", "9001"), ("ws_port", "9765"), ("bind", "127.0.0.1"),
                ("allow_shell", "0"), ("shell_timeout", "5"), ("token_file", "/etc/tarvex/other"),
                ("web_root", "/srv/web"), ("at_port", "/dev/ttyUSB3"), ("at_mode", "direct"),
                ("debug", "1"))
    r.sh(" && ".join("uci set tarvex.@tarvex[0].%s=%s" % s for s in settings) +
         " && uci commit tarvex && /etc/init.d/tarvex restart")
    config = generated(r)
    expect(config == {"WEBSOCKET": {"HOST": "127.0.0.1", "PORT": 9765},
                      "HTTP": {"HOST": "127.0.0.1", "PORT": 9001, "ROOT": "/srv/web"},
                      "SERIAL": {"PORT": "/dev/ttyUSB3", "MODE": "direct"},
                      "SHELL": {"TIMEOUT": 5}, "ALLOW_SHELL": False,
                      "AUTH": {"TOKEN_FILE": "/etc/tarvex/other"}}, "config %r" % config)
    commands = [i.get("command") for i in r.instances("tarvex").values()]
    expect(commands == [["/usr/bin/tarvex", "-d"]], "procd runs %r" % commands)
    expect(os.path.exists(r.path("/etc/tarvex/other")), "no token made in the named file")


# Values that could break out of the JSON, or make no sense: nothing starts,
# and one line says which.
INVALID = [("bind", "0.0.0.0\", \"x"), ("http_port", "80a"), ("shell_timeout", "0"),
           ("web_root", "web")]


def check_invalid(r, option, value):
    r.write("/etc/config/tarvex", shipped("tarvex"))
    r.sh("/etc/init.d/tarvex restart")
    before = r.log()
    run = r.sh("uci set tarvex.@tarvex[0].%s='%s' && uci commit tarvex && "
               "/etc/init.d/tarvex restart" % (option, value), check=False)
    logged = [line for line in new_log(r, before).splitlines() if "not started" in line]
    expect(run.returncode != 0, "a refused start ended with 0")
    expect(len(logged) == 1 and ("tarvex: not started: %s '%s'" % (option, value)) in logged[0],
           "logged %r" % logged)
    expect(until(lambda: r.pid_of("tarvex") is None), "tarvex runs with %s '%s'" % (option, value))


def check_hand_written(r):
    """A config.json that is a file of its own wins: left as it is, used as it
    is; the one an earlier package installed gives way to the UCI settings."""
    r.write("/etc/config/tarvex", shipped("tarvex"))
    own = '{ "HTTP": { "PORT": 8001 }, "AUTH": { "TOKEN_FILE": "/etc/tarvex/mine" } }\n'
    r.write("/etc/tarvex/config.json", own)
    before = r.log()
    r.sh("/etc/init.d/tarvex restart")
    expect(not os.path.islink(r.path("/etc/tarvex/config.json")) and
           read(r.path("/etc/tarvex/config.json")) == own, "the hand-written file was replaced")
    logged = new_log(r, before)
    expect("wins over /etc/config/tarvex" in logged and "HTTP.ROOT" in logged,
           "logged %r" % logged)
    expect(os.path.exists(r.path("/etc/tarvex/mine")), "no token made in the file it names")
    earlier = ('{\n  "WEBSOCKET": { "HOST": "0.0.0.0", "PORT": 8765 },\n'
               '  "HTTP": { "PORT": 8001 },\n'
               '  "SERIAL": { "PORT": "qmodem", "MODE": "tom_modem" },\n'
               '  "AUTH": { "TOKEN_FILE": "/etc/tarvex/token" }\n}\n')
    r.write("/etc/tarvex/config.json", earlier)
    r.sh("/etc/init.d/tarvex restart")
    link = r.path("/etc/tarvex/config.json")
    expect(os.path.islink(link) and os.readlink(link) == "/var/etc/tarvex/config.json",
           "the earlier package's file stayed")
    expect(until(lambda: serving(r, 8001)), "tarvex serves nothing")


def check_tarvex_settings():
    with router("settings", packages=("tarvex",)) as r:
        check("tarvex_settings.token", check_token, r)
        check("tarvex_settings.every_option", check_every_option, r)
        for option, value in INVALID:
            check("tarvex_settings.invalid_" + option, check_invalid, r, option, value)
        check("tarvex_settings.hand_written_json", check_hand_written, r)


RAM_DIR = "/tmp/toastpane"

# What /tmp/toastpane is before a restart of kestrun, and whether the file
# left in it survives: root's own directory stays, anything else is replaced.
RAM_DIR_STATES = [
    ("roots_own", "touch %s/kept" % RAM_DIR, True),
    ("another_users", "touch %s/kept && chown -R 1000 %s" % (RAM_DIR, RAM_DIR), False),
    ("a_link", "mkdir -p /tmp/elsewhere && touch /tmp/elsewhere/kept && rm -rf %s && "
               "ln -s /tmp/elsewhere %s" % (RAM_DIR, RAM_DIR), False),
]


def check_ram_dir(r, setup, kept):
    expect(until(lambda: r.sh("[ -d %s ]" % RAM_DIR, check=False).returncode == 0),
           "no %s" % RAM_DIR)
    r.sh(setup)
    r.sh("/etc/init.d/kestrun restart")
    listing = r.sh("ls -ldn %s; ls %s" % (RAM_DIR, RAM_DIR)).stdout
    expect(listing.startswith("d") and listing.split()[2] == "0",
           "%s is not root's directory: %r" % (RAM_DIR, listing))
    expect(("kept" in listing.split()) == kept,
           "the file in it %s: %r" % ("is gone" if kept else "stayed", listing))
    expect(until(lambda: r.pid_of("kestrun")), "kestrun is not running")


def check_kestrun_ram_dir():
    with router("ramdir", packages=("kestrun",)) as r:
        expect(r.sh("command -v stat", check=False).returncode != 0, "the router has stat")
        for name, setup, kept in RAM_DIR_STATES:
            check("kestrun_ram_dir." + name, check_ram_dir, r, setup, kept)


def restarts(r, service):
    return r.log().count("%s: modem ports appeared" % service)


def check_hotplug_storm(r):
    """Four modem ports, a removal and another tty restart tarvex once; pellwick,
    enabled at boot but off in its settings, is not started by them."""
    old = r.pid_of("tarvex")
    expect(old, "tarvex is not running")
    for action, dev in (("add", "ttyUSB0"), ("add", "ttyUSB1"), ("remove", "ttyUSB0"),
                        ("add", "ttyS0"), ("add", "ttyUSB2"), ("add", "ttyUSB3")):
        r.hotplug(action, dev)
    expect(until(lambda: restarts(r, "tarvex") >= 1, HOTPLUG_TIMEOUT_S),
           "no restart: %r" % r.log()[-1500:])
    expect(until(r.settled, HOTPLUG_TIMEOUT_S), "the hooks did not finish")
    expect(restarts(r, "tarvex") == 1, "%d restarts" % restarts(r, "tarvex"))
    expect(until(lambda: changed_pid(r, "tarvex", old)), "tarvex was not restarted")
    expect(restarts(r, "pellwick") == 0 and r.pid_of("pellwick") is None,
           "the hook started pellwick: %r" % r.log()[-1500:])


def check_hotplug_stopped(r):
    """Stopped by the administrator, tarvex stays stopped when a port comes;
    pellwick, running, is restarted by the same event."""
    r.sh("/etc/init.d/tarvex stop")
    expect(until(lambda: r.pid_of("tarvex") is None), "tarvex did not stop")
    r.sh("uci set pellwick.@pellwick[0].enabled=1 && "
         "uci set pellwick.@pellwick[0].pushplus_token=%s && uci commit pellwick && "
         "/etc/init.d/pellwick start" % TOKEN)
    old = until(lambda: r.pid_of("pellwick"))
    expect(old, "pellwick did not start")
    tarvex_before = restarts(r, "tarvex")
    r.hotplug("add", "ttyUSB4")
    expect(until(lambda: restarts(r, "pellwick") == 1, HOTPLUG_TIMEOUT_S),
           "pellwick was not restarted: %r" % r.log()[-1500:])
    expect(until(r.settled, HOTPLUG_TIMEOUT_S), "the hooks did not finish")
    expect(until(lambda: changed_pid(r, "pellwick", old)), "no new pellwick")
    expect(restarts(r, "tarvex") == tarvex_before and r.pid_of("tarvex") is None,
           "the hook started the stopped tarvex")


def check_hotplug():
    with router("hotplug", packages=("tarvex", "pellwick")) as r:
        check("hotplug.storm", check_hotplug_storm, r)
        check("hotplug.stopped_stays_stopped", check_hotplug_stopped, r)


# /etc/config/pellwick's switch and settings, and whether a start starts it:
# the line the system log must show when it does not.
SWITCHES = [
    ("off", "option enabled '0'", None,
     "pellwick: not started: option enabled is not 1 in /etc/config/pellwick"),
    ("incomplete", "option enabled '1'", None,
     "pellwick: not started: push_type 0 (PushPlus) needs option pushplus_token in "
     "/etc/config/pellwick"),
    ("on", "option enabled '1'", TOKEN, None),
    ("old_spelling", "option enable '1'", TOKEN, None),
    ("new_spelling_wins", "option enabled '0'\n\toption enable '1'", TOKEN,
     "pellwick: not started: option enabled is not 1"),
]


def check_switch(r, switch, token, reason):
    r.sh("/etc/init.d/pellwick stop")
    expect(until(lambda: r.pid_of("pellwick") is None), "pellwick did not stop")
    text = shipped("pellwick").replace("\toption enabled '0'", "\t" + switch)
    if token:
        text = text.replace("\toption push_type '0'\n",
                            "\toption push_type '0'\n\toption pushplus_token '%s'\n" % token)
    r.write("/etc/config/pellwick", text, 0o600)
    before = r.log()
    run = r.sh("/etc/init.d/pellwick start", check=False)
    if reason is None:
        expect(run.returncode == 0, "start ended with %d: %r" % (run.returncode, run.stderr))
        expect(until(lambda: r.pid_of("pellwick")), "pellwick is not running")
        return
    expect(run.returncode != 0, "a refused start ended with 0")
    expect(reason in new_log(r, before), "no %r in the log: %r" % (reason, new_log(r, before)))
    expect(r.pid_of("pellwick") is None, "pellwick runs")


def check_switched_off_by_reload(r):
    """Running, then switched off with uci: reload_config stops it and says why."""
    r.sh("uci set pellwick.@pellwick[0].enabled=1 && uci commit pellwick && "
         "/etc/init.d/pellwick start")
    expect(until(lambda: r.pid_of("pellwick")), "pellwick did not start")
    before = r.log()
    r.sh("uci set pellwick.@pellwick[0].enabled=0 && uci commit pellwick && reload_config")
    expect(until(lambda: r.pid_of("pellwick") is None), "pellwick still runs")
    expect("pellwick: not started: option enabled is not 1" in new_log(r, before),
           "no reason in the log")


def check_pellwick_damage(r):
    """A line uci cannot read is named in the log; the rest still counts."""
    r.sh("/etc/init.d/pellwick stop")
    text = shipped("pellwick").replace("\toption enabled '0'\n", "\toption enabled '1'\n"
                                       "\toption pushplus_token '%s'\n\toptoin push_type '4'\n"
                                       % TOKEN)
    line = text.splitlines().index("\toptoin push_type '4'") + 1
    r.write("/etc/config/pellwick", text, 0o600)
    before = r.log()
    r.sh("/etc/init.d/pellwick start")
    warning = ("pellwick: warning: /etc/config/pellwick: Parse error (invalid command) at line %d"
               % line)
    expect(warning in new_log(r, before), "no %r in %r" % (warning, new_log(r, before)))
    expect(until(lambda: r.pid_of("pellwick")), "pellwick is not running")


def check_tarvex_off(r):
    before = r.log()
    run = r.sh("uci set tarvex.@tarvex[0].enabled=0 && uci commit tarvex && "
               "/etc/init.d/tarvex restart", check=False)
    expect(run.returncode != 0, "a refused start ended with 0")
    expect("tarvex: not started: option enabled is 0 in /etc/config/tarvex"
           in new_log(r, before), "no reason in the log: %r" % new_log(r, before))
    expect(until(lambda: r.pid_of("tarvex") is None), "tarvex runs")


def check_switches():
    with router("switch", packages=("tarvex", "pellwick")) as r:
        for name, switch, token, reason in SWITCHES:
            check("switch.pellwick_" + name, check_switch, r, switch, token, reason)
        check("switch.pellwick_off_by_reload", check_switched_off_by_reload, r)
        check("switch.pellwick_damaged_line", check_pellwick_damage, r)
        check("switch.tarvex_off", check_tarvex_off, r)


def main():
    global PREFIX, STAGES, CONFFILES, INDEX, PROGRAM_BINARIES
    src, where = userland_sources()
    if src is None:
        print("SKIPPED: no OpenWrt userland sources at %s (see README, \"Run every test\"; "
              "OPENWRT_USERLAND names another place)" % where, flush=True)
        return SKIPPED
    try:
        PREFIX = userland_prefix(src)
        CONFFILES = makefile_conffiles()
        STAGES = {name: stage(name) for name in PROGRAMS}
    except CheckFailed as e:
        print("FAILED userland: %s" % e, flush=True)
        return 1
    PROGRAM_BINARIES = [os.path.join(STAGES[n], "usr/bin", n) for n in PROGRAMS]
    INDEX = read(os.path.join(SOURCE, "web", "index.html"), "rb")
    for group in (check_services, check_no_modem_port, check_tarvex_settings, check_uci_files,
                  check_openwrt_semantics, check_kestrun_ram_dir, check_hotplug, check_switches):
        start = time.monotonic()
        try:
            group()
        except CheckFailed as e:
            results.append(False)
            print("FAILED %s: %s" % (group.__name__, e), flush=True)
        print("  (%s: %.1f s)" % (group.__name__, time.monotonic() - start), flush=True)
    return summary()


if __name__ == "__main__":
    os.makedirs(os.environ["WORK_DIR"], exist_ok=True)
    WORK = tempfile.mkdtemp(dir=os.environ["WORK_DIR"])
    try:
        status = main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(status)
