#!/usr/bin/python3
"""The router packages and their init scripts.

scripts/package.sh packs each program this build made; the archives are
checked (layout, modes, owners, conffiles), unpacked into a temporary root,
and unpacked again as an upgrade that keeps the settings. Each init script's
start and stop run against the procd stand-in (procd_standin.sh), which
records what the script asks procd for. What it asks procd to run is then
run for real, as procd would (from /, procd's PATH), in a private mount and
network namespace whose root is this machine's with the unpacked archives
over it: tarvex serves its installed console, pellwick reads its installed
settings and makes its first pass against the simulated modem through the
tom_modem stand-in, kestrun writes the overlay's data file. In a cross build
the programs run through the emulator.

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
               "etc/tarvex/config.json": 0o644},
    "pellwick": {"usr/bin/pellwick": 0o755, "etc/init.d/pellwick": 0o755,
                 "etc/config/pellwick": 0o600},
    "kestrun": {"usr/bin/kestrun": 0o755, "etc/init.d/kestrun": 0o755},
}
CONFFILES = {"tarvex": ["etc/tarvex/config.json", "etc/tarvex/token"], "pellwick": ["etc/config/pellwick"],
             "kestrun": []}

# What each init script must ask procd for.
INSTANCE = {
    "tarvex": {"command": ["/bin/sh", "-c", "cd /usr/share/tarvex && exec /usr/bin/tarvex"],
               "files": ["/etc/tarvex/config.json"], "triggers": []},
    "pellwick": {"command": ["/usr/bin/pellwick"],
                 "files": ["/etc/config/pellwick"], "triggers": [["pellwick"]]},
    "kestrun": {"command": ["/usr/bin/kestrun"], "files": [], "triggers": []},
}

# The namespace's root: this machine's files with the layers copied over them
# on a tmpfs (overlayfs refuses lower layers that lie inside one another, as
# every directory here lies inside /), its own /tmp, loopback up. Arguments:
# an empty directory for the tmpfs, the layers, "--", the command.
ROOT = r"""
s=$1
shift
mount -t tmpfs tmpfs "$s" && mkdir "$s/upper" "$s/work" "$s/root" || exit 90
while [ "$1" != -- ]; do cp -a "$1/." "$s/upper/" || exit 91; shift; done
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
FILES = os.path.join(SOURCE, "openwrt", "modem-tools", "files")
STANDIN = os.path.join(HERE, "procd_standin.sh")

results = []


class CheckFailed(Exception):
    pass


def expect(cond, why):
    if not cond:
        raise CheckFailed(why)


def check(name, fn, *args):
    try:
        fn(*args)
        results.append(True)
        print("ok " + name, flush=True)
    except CheckFailed as e:
        results.append(False)
        print("FAILED %s: %s" % (name, e), flush=True)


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
        config = json.loads(read(os.path.join(root, "etc/tarvex/config.json")))
        expect(config["HTTP"]["PORT"] == 8001 and config["WEBSOCKET"]["PORT"] == 8765,
               "default ports %s" % config)


def check_upgrade_keeps_conffiles(name, root, out):
    binary = os.path.join(root, "usr/bin", name)
    with open(binary, "wb") as f:
        f.write(b"old")
    edited = {}
    for c in CONFFILES[name]:
        edited[c] = "edited by the owner\n"
        with open(os.path.join(root, c), "w", encoding="utf-8") as f:
            f.write(edited[c])
    subprocess.run(["tar", "-xzf", os.path.join(out, name + ".tar.gz"), "-C", root,
                    "-X", os.path.join(out, name + ".conffiles")], check=True)
    expect(read(binary, "rb") != b"old", "the program was not replaced")
    for c, text in edited.items():
        expect(read(os.path.join(root, c)) == text, "/%s was overwritten" % c)


# --- init scripts -------------------------------------------------------

# The init script runs with an /etc of its own: an overlay whose upper layer
# shows what the script wrote there.
ETC_OVERLAY = r"""
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
shift 2
. "$1"
. "$2"
start
stop
"""


def procd_records(name, uci_dir, etc_files=None):
    """Runs the script's start and stop against the stand-in; returns its
    records and what it left in /etc (relative path: (mode, bytes)).
    etc_files: what /etc holds beforehand (relative path: text)."""
    with tempfile.TemporaryDirectory(dir=WORK) as d:
        log = os.path.join(d, "procd.log")
        upper, work = os.path.join(d, "upper"), os.path.join(d, "work")
        os.mkdir(upper)
        os.mkdir(work)
        for path, text in (etc_files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(upper, path)), exist_ok=True)
            with open(os.path.join(upper, path), "w", encoding="utf-8") as f:
                f.write(text)
        before = set((etc_files or {}).items())
        env = dict(os.environ, PROCD_LOG=log, SERVICE=name, UCI_CONFIG_DIR=uci_dir)
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              ETC_OVERLAY, "sh", upper, work, STANDIN,
                              os.path.join(FILES, name + ".init")],
                             env=env, capture_output=True, timeout=RUN_TIMEOUT_S)
        expect(run.returncode == 0, "start/stop failed: %r" % run.stderr)
        raw = read(log) if os.path.exists(log) else ""
        written = {}
        for top, _, files in os.walk(upper):
            for f in files:
                full = os.path.join(top, f)
                rel = os.path.relpath(full, upper)
                if (rel, read(full)) not in before:
                    written[rel] = (stat.S_IMODE(os.stat(full).st_mode), read(full, "rb"))
    return [r.split("\x1f")[:-1] for r in raw.split("\x1e")[:-1]], written


def instances(records):
    """The instances, triggers and kills that the records ask procd for."""
    found, triggers, kills, current = [], [], [], None
    for r in records:
        if r[0] == "open_instance":
            current = {"params": {}, "files": []}
        elif r[0] == "set_param" and current is not None:
            if r[1] == "file":
                current["files"] += r[2:]
            else:
                current["params"][r[1]] = r[2:]
        elif r[0] == "close_instance":
            found.append(current)
            current = None
        elif r[0] == "reload_trigger":
            triggers.append(r[1:])
        elif r[0] == "kill":
            kills.append(r[1:])
    return found, triggers, kills


def uci_dir_with(enable):
    d = tempfile.mkdtemp(dir=WORK)
    text = read(os.path.join(FILES, "pellwick.config"))
    with open(os.path.join(d, "pellwick"), "w", encoding="utf-8") as f:
        f.write(text.replace("option enable '0'", "option enable '%s'" % enable))
    return d


def installed_etc(name):
    """What the package installed in /etc before its init script first runs."""
    if name == "tarvex":
        return {"tarvex/config.json": read(os.path.join(FILES, "tarvex.json"))}
    return None


def check_init_script(name):
    uci = uci_dir_with("1")
    records, written = procd_records(name, uci, installed_etc(name))
    found, triggers, kills = instances(records)
    expect(len(found) == 1, "%d instances" % len(found))
    inst, want = found[0], INSTANCE[name]
    expect(inst["params"].get("command") == want["command"],
           "command %r" % inst["params"].get("command"))
    expect(inst["params"].get("respawn") == [], "respawn %r" % inst["params"].get("respawn"))
    expect(inst["params"].get("stdout") == ["1"], "stdout %r" % inst["params"].get("stdout"))
    expect(inst["params"].get("stderr") == ["1"], "stderr %r" % inst["params"].get("stderr"))
    expect(inst["files"] == want["files"], "watched files %r" % inst["files"])
    expect(triggers == want["triggers"], "reload triggers %r" % triggers)
    expect(kills == [[name]], "stop asked procd for %r" % kills)
    logged = [r[1:] for r in records if r[0] == "logger"]
    if name != "tarvex":
        expect(written == {}, "wrote %s to /etc" % sorted(written))
        return inst["params"]["command"]
    # The first start makes the access token, and says where it is without
    # putting it into the system log.
    expect(sorted(written) == ["tarvex/token"], "wrote %s to /etc" % sorted(written))
    mode, token = written.get("tarvex/token", (0, b""))
    expect(mode == 0o600, "token mode %o" % mode)
    expect(re.fullmatch(rb"[0-9a-f]{32}", token) is not None, "token %r" % token)
    expect(len(logged) == 1 and "/etc/tarvex/token" in logged[0][-1]
           and token.decode() not in logged[0][-1], "logged %r" % logged)
    return inst["params"]["command"]


def check_tarvex_keeps_token():
    records, written = procd_records("tarvex", uci_dir_with("1"),
                                     dict(installed_etc("tarvex"), **{"tarvex/token": "kept\n"}))
    expect(written == {}, "a start replaced the token: %r" % written)
    expect(len(instances(records)[0]) == 1, "no instance with a token in place")


def check_pellwick_disabled():
    for enable in ("0", "no"):
        found, _, _ = instances(procd_records("pellwick", uci_dir_with(enable))[0])
        expect(found == [], "started with enable '%s'" % enable)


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
    tools = layer({INSIDE[1:]: ((os.path.abspath(__file__),), 0o755)})
    scratch = tempfile.mkdtemp(dir=WORK)
    run = subprocess.run(
        ["unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c", ROOT, "sh",
         scratch] + [d for d in layers if d] + [tools, "--", "/usr/bin/python3", INSIDE,
                                               "--inside", json.dumps(plan)],
        capture_output=True, timeout=2 * SERVE_TIMEOUT_S + 30)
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


def run_kestrun(plan):
    data = "/www/luci-static/resources/toastpane-data.json"
    service = Service(plan["command"])
    try:
        until(lambda: os.path.exists(data) or service.proc.poll() is not None)
        text = read(data) if os.path.exists(data) else None
        service.wait_for("初始网络状态: ", STOP_TIMEOUT_S)
        return {"data": text, "output": service.text()}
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
    for line in ("解析配置项: enable = 1\n", "推送方式: PushPlus\n",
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
    answer = sandbox(layers, {"mode": "kestrun", "command": command})
    expect(answer["output"].startswith(
        "系统监控程序启动...\n数据文件: /www/luci-static/resources/toastpane-data.json\n"),
        "output %r" % answer["output"])
    expect(answer["data"] is not None, "no data file; output %r" % answer["output"])
    data = json.loads(answer["data"])
    for key in ("cpu", "memory", "network", "smsCount", "alerts", "time"):
        expect(key in data, "no %r in %r" % (key, data))


def check_runs(commands, root):
    from modem_sim import ModemSim

    def settings_layer():
        # The owner enables the forwarder and gives the service's token.
        text = read(os.path.join(root, "etc/config/pellwick"))
        text = text.replace("option enable '0'", "option enable '1'")
        text = text.replace("option pushplus_token ''", "option pushplus_token 'package-test'")
        # tarvex's token, as its init script makes it before the start.
        return layer({"etc/config/pellwick": (text, 0o600),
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

    commands = {}
    for name in PROGRAMS:
        def init(name=name):
            commands[name] = check_init_script(name)
        check("init_script." + name, init)
    check("init_script.tarvex_keeps_token", check_tarvex_keeps_token)
    check("init_script.pellwick_disabled", check_pellwick_disabled)
    check_runs({n: c for n, c in commands.items() if n in programs}, root)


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
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    sys.exit(1 if failed or not results else 0)
