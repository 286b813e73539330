#!/usr/bin/python3
"""The router packages of scripts/package.sh, and the programs they hold run
as procd runs them.

scripts/package.sh packs each program this build made; the archives are
checked (layout, modes, owners, conffiles), unpacked into a temporary root,
and unpacked again as an upgrade that keeps the settings. The Makefile of
the OpenWrt feed states the licence and the conffiles the build installs.
Then each program is run from the unpacked files as procd runs it (from /,
procd's PATH, the command its init script gives procd), in a private mount
and network namespace whose root is this machine's with the unpacked
archives over it: tarvex serves its installed console, pellwick reads its
installed settings and makes its first pass against the simulated modem
through the tom_modem stand-in, kestrun writes the overlay's data file
through the links its init script makes and, for a minute, nothing to the
flash. In a cross build the programs run through the emulator.

The init scripts, UCI, procd and the hotplug hooks are tested on OpenWrt's
own userland (userland_test.py). What stays here is what cannot run there:
the archives, and the packaged programs of every build, the AArch64 ones
through the emulator, which the native userland does not run. So procd is
not here: the command each init script gives procd is the one the userland
stage checks, and tarvex gets the JSON its init script would write.

environment: BUILD_DIR, SOURCE_DIR, WORK_DIR, MODEM_SIM, STANDINS_DIR,
SYSTEM_STANDINS_DIR, MT_TARGET_LAUNCHER (set by ctest)

Prints "ok NAME" or "FAILED NAME: why" per check and a closing
"N passed, N failed" line; exits 0 only when nothing failed.
"""
import json
import select
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAMS = ("tarvex", "pellwick", "kestrun")
RUN_TIMEOUT_S = 30.0
# What a program gets to show that it works, emulated on a loaded machine.
SERVE_TIMEOUT_S = 60.0
STOP_TIMEOUT_S = 10.0
# procd's own PATH, which the services inherit.
PROCD_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# Files each archive holds beyond the web files, with their modes; and its
# conffiles, which an upgrade keeps.
LAYOUT = {
    "tarvex": {"usr/bin/tarvex": 0o755, "etc/init.d/tarvex": 0o755,
               "etc/config/tarvex": 0o644, "etc/hotplug.d/tty/30-tarvex": 0o644},
    "pellwick": {"usr/bin/pellwick": 0o755, "etc/init.d/pellwick": 0o755,
                 "etc/config/pellwick": 0o600, "etc/hotplug.d/tty/30-pellwick": 0o644,
                 "lib/upgrade/keep.d/pellwick": 0o644},
    "kestrun": {"usr/bin/kestrun": 0o755, "etc/init.d/kestrun": 0o755},
}
CONFFILES = {"tarvex": ["etc/config/tarvex", "etc/tarvex/config.json", "etc/tarvex/token"],
             "pellwick": ["etc/config/pellwick"], "kestrun": []}

# The command each init script gives procd.
COMMANDS = {name: ["/usr/bin/" + name] for name in PROGRAMS}
# What tarvex's init script writes as its JSON from the shipped settings.
TARVEX_JSON = """{
  "WEBSOCKET": { "HOST": "0.0.0.0", "PORT": 8765 },
  "HTTP": { "HOST": "0.0.0.0", "PORT": 8001, "ROOT": "/usr/share/tarvex/web" },
  "SERIAL": { "PORT": "qmodem", "MODE": "tom_modem" },
  "SHELL": { "TIMEOUT": 60 },
  "ALLOW_SHELL": true,
  "AUTH": { "TOKEN_FILE": "/etc/tarvex/token" }
}
"""
# The licence the feed's Makefile states, and the file it names.
LICENCE = "MIT"
LICENCE_FILE = "LICENSE"

# The namespace's root: this machine's files with the layers copied over them
# on a tmpfs (overlayfs refuses lower layers that lie inside one another, as
# every directory here lies inside /), its own /tmp, loopback up. Arguments:
# an empty directory for the tmpfs, the layers, "--", the command.
ROOT = r"""
s=$1
shift
mount -t tmpfs tmpfs "$s" && mkdir "$s/upper" "$s/work" "$s/root" || exit 90
while [ "$1" != -- ]; do cp -a "$1/." "$s/upper/" || exit 91; shift; done
# On a merged-/usr host /lib is a link into /usr: a package's own /lib would
# hide it (and the loader with it), so its files go where the link points.
for d in lib lib64 bin sbin; do
  if [ -L "/$d" ] && [ -d "$s/upper/$d" ]; then
    mkdir -p "$s/upper/usr/$d" && cp -a "$s/upper/$d/." "$s/upper/usr/$d/" &&
      rm -rf "${s:?}/upper/$d" || exit 91
  fi
done
shift
mount -t overlay overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" "$s/root" || exit 92
for m in dev proc sys; do mount --rbind "/$m" "$s/root/$m" || exit 93; done
mount -t tmpfs tmpfs "$s/root/tmp" || exit 94
ip link set lo up || exit 95
exec chroot "$s/root" "$@"
"""
INSIDE = "/usr/lib/mt-package-test/package_test.py"

BUILD = os.environ["BUILD_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from named_checks import check, expect, results, summary  # noqa: E402
FILES = os.path.join(SOURCE, "openwrt", "modem-tools", "files")
MAKEFILE = os.path.join(SOURCE, "openwrt", "modem-tools", "Makefile")
BUSYBOX = shutil.which("busybox") or "/bin/busybox"
# kestrun's files in RAM, which the links under /www name.
PANEL_DIR = "/www/luci-static/resources"
RAM_DIR = "/tmp/toastpane"
# How long kestrun runs while the writes under /www are counted.
FLASH_WATCH_S = 60.0

def built_programs():
    programs = {}
    with open(os.path.join(BUILD, "programs.txt"), encoding="utf-8") as f:
        for line in f:
            name, binary, conffiles = line.rstrip("\n").split("\t")
            programs[name] = {"binary": binary,
                              "conffiles": [] if conffiles == "-" else conffiles.split(" ")}
    return programs


def web_files():
    web = os.path.join(SOURCE, "web")
    return sorted(os.path.relpath(os.path.join(d, f), web)
                  for d, _, names in os.walk(web) for f in names)


def expected_layout(name):
    layout = dict(LAYOUT[name])
    if name == "tarvex":
        for f in web_files():
            layout["usr/share/tarvex/web/" + f] = 0o644
    return layout


def read(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


# --- archives -----------------------------------------------------------

def check_archive(name, program, out):
    with tarfile.open(os.path.join(out, name + ".tar.gz")) as tar:
        members = {m.name: m for m in tar.getmembers()}
        layout = expected_layout(name)
        expect(sorted(members) == sorted(layout),
               "members %s, wanted %s" % (sorted(members), sorted(layout)))
        for path, mode in layout.items():
            m = members[path]
            expect(m.isfile(), path + " is not a regular file")
            expect(m.uid == 0 and m.gid == 0, "%s owned by %d:%d" % (path, m.uid, m.gid))
            expect(stat.S_IMODE(m.mode) == mode, "%s has mode %o" % (path, m.mode))
        expect(tar.extractfile("usr/bin/" + name).read() == read(program["binary"], "rb"),
               "the binary is not the one built")
        expect(tar.extractfile("etc/init.d/" + name).read()
               == read(os.path.join(FILES, name + ".init"), "rb"), "the init script differs")
    conffiles = read(os.path.join(out, name + ".conffiles")).split()
    expect(conffiles == CONFFILES[name], "conffiles %s" % conffiles)
    expect(["/" + c for c in conffiles] == program["conffiles"], "manifest conffiles differ")


def check_unpacked(root, programs):
    for name in programs:
        for path, mode in expected_layout(name).items():
            st = os.stat(os.path.join(root, path))
            expect(stat.S_IMODE(st.st_mode) == mode, "/%s unpacked with mode %o" % (path, st.st_mode))
    # Unpacking made no directory more open or closed than tar's defaults.
    for d in ("usr", "usr/bin", "etc", "etc/init.d"):
        mode = stat.S_IMODE(os.stat(os.path.join(root, d)).st_mode)
        expect(mode == 0o755, "/%s has mode %o" % (d, mode))
    if "tarvex" in programs:
        uci = read(os.path.join(root, "etc/config/tarvex"))
        expect("option http_port '8001'" in uci and "option ws_port '8765'" in uci,
               "default ports %r" % uci)


def check_makefile(programs):
    """The feed states its licence, with the file that holds it, and declares
    the conffiles that the build installs."""
    text = read(MAKEFILE)
    fields = dict(re.findall(r"^(PKG_LICENSE(?:_FILES)?):=(.*)$", text, re.M))
    expect(fields.get("PKG_LICENSE") == LICENCE, "PKG_LICENSE %r" % fields.get("PKG_LICENSE"))
    expect(fields.get("PKG_LICENSE_FILES") == LICENCE_FILE,
           "PKG_LICENSE_FILES %r" % fields.get("PKG_LICENSE_FILES"))
    licence = read(os.path.join(SOURCE, LICENCE_FILE))
    expect(licence.startswith("MIT License\n"), "%s holds %r" % (LICENCE_FILE, licence[:80]))
    declared = {m.group(1): m.group(2).split() for m in re.finditer(
        r"^define Package/(\w+)/conffiles\n(.*?)^endef", text, re.M | re.S)}
    for name, program in programs.items():
        expect(declared.get(name, []) == program["conffiles"],
               "%s: the Makefile declares %r, the build %r"
               % (name, declared.get(name), program["conffiles"]))


def check_upgrade_keeps_conffiles(name, root, out):
    binary = os.path.join(root, "usr/bin", name)
    with open(binary, "wb") as f:
        f.write(b"old")
    edited = {}
    for c in CONFFILES[name]:
        edited[c] = "edited by the owner\n"
        os.makedirs(os.path.dirname(os.path.join(root, c)), exist_ok=True)
        with open(os.path.join(root, c), "w", encoding="utf-8") as f:
            f.write(edited[c])
    subprocess.run(["tar", "-xzf", os.path.join(out, name + ".tar.gz"), "-C", root,
                    "-X", os.path.join(out, name + ".conffiles")], check=True)
    expect(read(binary, "rb") != b"old", "the program was not replaced")
    for c, text in edited.items():
        expect(read(os.path.join(root, c)) == text, "/%s was overwritten" % c)


# --- the programs, run as procd runs them ------------------------------

def layer(files):
    """A new directory holding files: {relative path: (text or a file to copy, mode)}."""
    d = tempfile.mkdtemp(dir=WORK)
    os.chmod(d, 0o755)
    for path, (content, mode) in files.items():
        full = os.path.join(d, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(content, str):
            with open(full, "w", encoding="utf-8") as f:
                f.write(content)
        else:
            shutil.copy(content[0], full)
        os.chmod(full, mode)
    return d


def emulator_layer(root):
    """In a cross build: each packaged binary moved aside and a script in its
    place that runs it through the emulator, so procd's command stays the same."""
    from target import target_command

    if not target_command([]):
        return None
    files = {}
    for name in PROGRAMS:
        binary = os.path.join(root, "usr/bin", name)
        if os.path.exists(binary):
            moved = "/usr/libexec/mt-package-test/" + name
            files[moved[1:]] = ((binary,), 0o755)
            files["usr/bin/" + name] = ("#!/bin/sh\nexec %s \"$@\"\n"
                                        % " ".join(target_command([moved])), 0o755)
    return layer(files)


def platform_layer(at_port):
    """The platform's side: the stand-ins of tom_modem, uci, ping and free, the
    modem manager's script, its settings naming the simulated modem's port,
    and the web panel's directory."""
    standins, system = os.environ["STANDINS_DIR"], os.environ["SYSTEM_STANDINS_DIR"]
    return layer({
        "usr/bin/tom_modem": ((os.path.join(standins, "tom_modem"),), 0o755),
        "usr/bin/uci": ((os.path.join(standins, "uci"),), 0o755),
        "usr/bin/ping": ((os.path.join(system, "ping"),), 0o755),
        "usr/bin/free": ((os.path.join(system, "free"),), 0o755),
        "usr/share/qmodem/modem_ctrl.sh": ((os.path.join(standins, "modem_ctrl.sh"),), 0o755),
        "etc/config/qmodem": ("config modem-device 'modem1'\n\toption at_port '%s'\n" % at_port,
                              0o644),
        "www/luci-static/resources/.keep": ("", 0o644),
    })


def sandbox(layers, plan):
    """Runs this file's inside() with plan as root of the namespace; returns its answer."""
    # The script, with the module it imports beside it.
    tools = layer({INSIDE[1:]: ((os.path.abspath(__file__),), 0o755),
                   os.path.join(os.path.dirname(INSIDE), "named_checks.py")[1:]:
                   ((os.path.join(HERE, "..", "support", "named_checks.py"),), 0o644)})
    scratch = tempfile.mkdtemp(dir=WORK)
    run = subprocess.run(
        ["unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c", ROOT, "sh",
         scratch] + [d for d in layers if d] + [tools, "--", "/usr/bin/python3", INSIDE,
                                               "--inside", json.dumps(plan)],
        capture_output=True, timeout=2 * SERVE_TIMEOUT_S + FLASH_WATCH_S + 30)
    expect(run.returncode == 0, "namespace run ended with %d: %r %r"
           % (run.returncode, run.stdout[-2000:], run.stderr[-2000:]))
    return json.loads(run.stdout.decode().splitlines()[-1])


class Service:
    """One program started as procd starts it: from /, procd's PATH, no input."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, cwd="/", env={"PATH": PROCD_PATH},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.output = b""

    def wait_for(self, text, timeout=SERVE_TIMEOUT_S):
        """Reads its output until text came, it ended or the time is up."""
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.output += chunk
        return want in self.output

    def text(self):
        return self.output.decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def until(pred, timeout=SERVE_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def inside(plan):
    """In the namespace: runs the command the init script gave procd and
    answers what the checks outside need, as JSON on the last line."""
    run = RUNS[plan["mode"]]
    print(json.dumps(run(plan)))


def run_tarvex(plan):
    service = Service(plan["command"])
    try:
        bodies = {}
        for path in plan["paths"]:
            def fetch(path=path):
                try:
                    with urllib.request.urlopen("http://127.0.0.1:8001" + path, timeout=5) as r:
                        bodies[path] = r.read().decode("utf-8", "replace")
                        return True
                except OSError:
                    return service.proc.poll() is not None
            until(fetch)
        return {"bodies": bodies, "output": service.text()}
    finally:
        service.stop()


def run_pellwick(plan):
    # Left by a pellwick that was killed: no obstacle to the next start.
    with open("/tmp/pellwick.lock", "w", encoding="utf-8") as f:
        f.write("999999")
    service = Service(plan["command"])
    try:
        first_pass = service.wait_for("程序第一次运行，保存当前短信数据，不进行转发。\n")
        # The cache is written just after that line.
        until(lambda: os.path.exists("/tmp/last_sms_data.txt"), STOP_TIMEOUT_S)
        answer = {"output": service.text(), "first_pass": first_pass, "pid": service.proc.pid,
                  "lock": read("/tmp/pellwick.lock") if os.path.exists("/tmp/pellwick.lock")
                  else None,
                  "cache": os.path.exists("/tmp/last_sms_data.txt")}
        second = subprocess.run(plan["command"], cwd="/", env={"PATH": PROCD_PATH},
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=SERVE_TIMEOUT_S)
        answer["second"] = {"rc": second.returncode,
                            "output": second.stdout.decode("utf-8", "replace")}
        return answer
    finally:
        service.stop()


def flash_state(upper):
    """What the flash overlay's upper layer holds: every entry with its inode
    and times, so that any write, rename or new file shows as a change."""
    state = {}
    for top, dirs, files in os.walk(upper):
        for name in dirs + files:
            full = os.path.join(top, name)
            st = os.lstat(full)
            state[os.path.relpath(full, upper)] = (st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
    return state


def flash_changes(old, new):
    return sum(1 for k in set(old) | set(new) if old.get(k) != new.get(k))


def run_kestrun(plan):
    """/www gets an overlay of its own, its upper layer standing for the
    flash; the init script's start makes its links; then, while kestrun
    runs, every change to the upper layer is counted, once a second."""
    data = PANEL_DIR + "/toastpane-data.json"
    upper, work = "/tmp/flash/upper", "/tmp/flash/work"
    os.makedirs(upper)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/www,upperdir=%s,workdir=%s" % (upper, work), "/www"], check=True)
    bb = "/tmp/busybox-bin"
    os.mkdir(bb)
    busybox = shutil.which("busybox") or "/bin/busybox"
    for applet in subprocess.run([busybox, "--list"], capture_output=True, text=True,
                                 check=True).stdout.split():
        os.symlink(busybox, os.path.join(bb, applet))
    # The init script's own link making, under the router's shell.
    init = subprocess.run([busybox, "ash", "-c", '. "$1" && link_files', "ash",
                           "/etc/init.d/kestrun"], cwd="/", capture_output=True, text=True,
                          env={"PATH": bb})
    answer = {"init": [init.returncode, init.stderr],
              "links": {f: os.readlink(os.path.join(PANEL_DIR, f))
                        if os.path.islink(os.path.join(PANEL_DIR, f)) else None
                        for f in ("toastpane-data.json", "toastpane-trigger.json")}}
    service = Service(plan["command"])
    try:
        until(lambda: os.path.exists(data) or service.proc.poll() is not None)
        answer["data"] = read(data) if os.path.exists(data) else None
        service.wait_for("初始网络状态: ", STOP_TIMEOUT_S)
        before = flash_state(upper)
        writes, targets = 0, set()
        deadline = time.monotonic() + plan["watch_s"]
        while time.monotonic() < deadline and service.proc.poll() is None:
            time.sleep(1)
            now = flash_state(upper)
            writes += flash_changes(before, now)
            before = now
            if os.path.exists(RAM_DIR + "/toastpane-data.json"):
                targets.add(os.stat(RAM_DIR + "/toastpane-data.json").st_ino)
        answer.update(flash_writes=writes, ram_versions=len(targets),
                      running=service.proc.poll() is None,
                      link_after=os.readlink(data) if os.path.islink(data) else None)
        # The count can see a write: one file written under /www now.
        with open(PANEL_DIR + "/probe", "w", encoding="utf-8") as f:
            f.write("x")
        answer["probe_writes"] = flash_changes(before, flash_state(upper))
        answer["output"] = service.text()
        return answer
    finally:
        service.stop()


RUNS = {"tarvex": run_tarvex, "pellwick": run_pellwick, "kestrun": run_kestrun}


def check_tarvex_runs(command, layers):
    answer = sandbox(layers, {"mode": "tarvex", "command": command,
                              "paths": ["/", "/app.js"]})
    for path, file in (("/", "index.html"), ("/app.js", "app.js")):
        got = answer["bodies"].get(path)
        expect(got == read(os.path.join(SOURCE, "web", file)),
               "GET %s: %r; output %r" % (path, (got or "")[:200], answer["output"][-2000:]))


def check_pellwick_runs(command, layers, sim):
    sim.control("add-text", "+8613800138000", "stored before the start")
    answer = sandbox(layers, {"mode": "pellwick", "command": command})
    out = answer["output"]
    expect(out.startswith("正在读取配置文件: /etc/config/pellwick\n"), "output %r" % out)
    for line in ("解析配置项: enabled = 1\n", "推送方式: PushPlus\n",
                 "使用串口: %s (模式: tom_modem)\n" % sim.port):
        expect(line in out, "no %r in %r" % (line, out))
    expect(answer["first_pass"], "no first pass: %r" % out)
    expect(answer["cache"], "no message cache after the first pass")
    expect(answer["lock"] == str(answer["pid"]),
           "lock %r, pellwick is %d" % (answer["lock"], answer["pid"]))
    expect(answer["second"] == {"rc": 0, "output": "脚本已经在运行中。\n"},
           "a second start: %r" % answer["second"])
    expect("AT+CPMS?" in sim.commands(), "the modem saw %r" % sim.commands())


def check_kestrun_runs(command, layers):
    answer = sandbox(layers, {"mode": "kestrun", "command": command, "watch_s": FLASH_WATCH_S})
    expect(answer["init"][0] == 0, "the init script's start: %r" % answer["init"])
    expect(answer["links"] == {f: RAM_DIR + "/" + f
                               for f in ("toastpane-data.json", "toastpane-trigger.json")},
           "links under /www: %r" % answer["links"])
    expect(answer["output"].startswith(
        "系统监控程序启动...\n数据文件: /www/luci-static/resources/toastpane-data.json\n"),
        "output %r" % answer["output"])
    expect(answer["data"] is not None, "no data file; output %r" % answer["output"])
    data = json.loads(answer["data"])
    for key in ("cpu", "memory", "network", "smsCount", "alerts", "time"):
        expect(key in data, "no %r in %r" % (key, data))
    # A minute of running: no write reached the flash, the link is still the
    # link, and the file in RAM was replaced again and again.
    expect(answer["running"], "kestrun ended: %r" % answer["output"][-2000:])
    expect(answer["flash_writes"] == 0, "%d writes under /www" % answer["flash_writes"])
    expect(answer["link_after"] == RAM_DIR + "/toastpane-data.json",
           "the data file's link is now %r" % answer["link_after"])
    expect(answer["ram_versions"] >= FLASH_WATCH_S / 2,
           "the file in RAM was written %d times" % answer["ram_versions"])
    expect(answer["probe_writes"] >= 1, "a write under /www went uncounted")


def check_runs(commands, root):
    from modem_sim import ModemSim

    def settings_layer():
        # The owner enables the forwarder and gives the service's token.
        text = read(os.path.join(root, "etc/config/pellwick"))
        text = text.replace("\toption enabled '0'\n",
                            "\toption enabled '1'\n\toption pushplus_token 'package-test'\n")
        # tarvex's token and its JSON settings, as its init script makes
        # them before the start.
        return layer({"etc/config/pellwick": (text, 0o600),
                      "etc/tarvex/config.json": (TARVEX_JSON, 0o644),
                      "etc/tarvex/token": ("0123456789abcdef0123456789abcdef", 0o600)})

    sim_dir = tempfile.mkdtemp(dir=WORK)
    with ModemSim(os.environ["MODEM_SIM"], sim_dir) as sim:
        layers = [root, emulator_layer(root), platform_layer(sim.port), settings_layer()]
        if "tarvex" in commands:
            check("runs.tarvex", check_tarvex_runs, commands["tarvex"], layers)
        if "pellwick" in commands:
            check("runs.pellwick", check_pellwick_runs, commands["pellwick"], layers, sim)
        if "kestrun" in commands:
            check("runs.kestrun", check_kestrun_runs, commands["kestrun"], layers)


def main():
    programs = built_programs()
    out = os.path.join(WORK, "packages")
    root = os.path.join(WORK, "root")
    os.makedirs(root)

    def package():
        run = subprocess.run(["bash", os.path.join(SOURCE, "scripts/package.sh"), BUILD, out],
                             capture_output=True, timeout=300)
        expect(run.returncode == 0, "package.sh: %r" % run.stderr)
        text = run.stdout.decode()
        for name in programs:
            expect(os.path.join(out, name + ".tar.gz") in text, "no %s in its listing" % name)
            expect("/usr/bin/%s" % name in text, "its listing shows no /usr/bin/%s" % name)
    check("package_script", package)
    if not all(results):
        return

    for name, program in programs.items():
        check("archive." + name, check_archive, name, program, out)

    def unpack():
        for name in programs:
            subprocess.run(["tar", "-xzf", os.path.join(out, name + ".tar.gz"), "-C", root],
                           check=True)
        check_unpacked(root, programs)
    check("unpack", unpack)
    for name in programs:
        if CONFFILES[name]:
            check("upgrade_keeps_conffiles." + name, check_upgrade_keeps_conffiles, name, root,
                  out)
    # The upgrade checks left edited settings behind: unpack afresh.
    shutil.rmtree(root)
    os.makedirs(root)
    for name in programs:
        subprocess.run(["tar", "-xzf", os.path.join(out, name + ".tar.gz"), "-C", root],
                       check=True)

    check("makefile", check_makefile, programs)
    check_runs({n: COMMANDS[n] for n in PROGRAMS if n in programs}, root)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(json.loads(sys.argv[2]))
        sys.exit(0)
    os.makedirs(os.environ["WORK_DIR"], exist_ok=True)
    WORK = tempfile.mkdtemp(dir=os.environ["WORK_DIR"])
    try:
        main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(summary())
