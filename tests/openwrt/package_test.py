#!/usr/bin/python3
"""The router packages and their init scripts.

scripts/package.sh packs each program this build made; the archives are
checked (layout, modes, owners, conffiles), unpacked into a temporary root,
and unpacked again as an upgrade that keeps the settings. Each init script's
start and stop run against the procd stand-in (procd_standin.sh), which
records what the script asks procd for. What it asks procd to run is then
run in a private mount and network namespace whose /usr and /etc show the
unpacked root over the real ones: through a probe that reports its working
directory and the forwarder's lock (every script, built or not), and for real
where the program was built (tarvex serving its installed console).

environment: BUILD_DIR, SOURCE_DIR, WORK_DIR (not under /tmp: the namespace
mounts a /tmp of its own), MT_TARGET_LAUNCHER (set by ctest)

Prints "ok NAME" or "FAILED NAME: why" per check and a closing
"N passed, N failed" line; exits 0 only when nothing failed.
"""
import json
import os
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
SERVE_TIMEOUT_S = 30.0
HOLDER_SLEEP_S = "60"

# Files each archive holds beyond the web files, with their modes; and its
# conffiles, which an upgrade keeps.
LAYOUT = {
    "tarvex": {"usr/bin/tarvex": 0o755, "etc/init.d/tarvex": 0o755,
               "etc/tarvex/config.json": 0o644},
    "pellwick": {"usr/bin/pellwick": 0o755, "etc/init.d/pellwick": 0o755,
                 "etc/config/pellwick": 0o600},
    "kestrun": {"usr/bin/kestrun": 0o755, "etc/init.d/kestrun": 0o755},
}
CONFFILES = {"tarvex": ["etc/tarvex/config.json"], "pellwick": ["etc/config/pellwick"],
             "kestrun": []}

# What each init script must ask procd for.
INSTANCE = {
    "tarvex": {"command": ["/bin/sh", "-c", "cd /usr/share/tarvex && exec /usr/bin/tarvex"],
               "files": ["/etc/tarvex/config.json"], "triggers": []},
    "pellwick": {"command": None,  # a shell that clears a stale lock, then execs pellwick
                 "files": ["/etc/config/pellwick"], "triggers": [["pellwick"]]},
    "kestrun": {"command": ["/usr/bin/kestrun"], "files": [], "triggers": []},
}
WORKDIR = {"tarvex": "/usr/share/tarvex", "pellwick": None, "kestrun": None}

# In the namespace: the layers over /usr and /etc (an overlay without an upper
# layer needs two below), a /tmp of its own, loopback up.
MOUNTS = r"""
mount -t overlay overlay -o "lowerdir=$1" /usr || exit 90
if [ "$2" != /etc ]; then mount -t overlay overlay -o "lowerdir=$2" /etc || exit 91; fi
mount -t tmpfs tmpfs /tmp || exit 92
ip link set lo up || exit 93
shift 2
exec "$@"
"""

PROBE = """#!/bin/sh
{ echo "cwd=$(pwd)"; echo "args=$*"
  if [ -e /tmp/pellwick.lock ]; then echo lock=present; else echo lock=absent; fi
  if [ -f web/index.html ]; then echo web=yes; else echo web=no; fi
} > /tmp/probe.out
"""

BUILD = os.environ["BUILD_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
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

def procd_records(name, uci_dir):
    """Runs the script's start and stop against the stand-in; returns its records."""
    with tempfile.TemporaryDirectory(dir=WORK) as d:
        log = os.path.join(d, "procd.log")
        env = dict(os.environ, PROCD_LOG=log, SERVICE=name, UCI_CONFIG_DIR=uci_dir)
        script = '. "$1"; . "$2"; start; stop'
        run = subprocess.run(["/bin/sh", "-c", script, "sh", STANDIN,
                              os.path.join(FILES, name + ".init")],
                             env=env, capture_output=True, timeout=RUN_TIMEOUT_S)
        expect(run.returncode == 0, "start/stop failed: %r" % run.stderr)
        raw = read(log) if os.path.exists(log) else ""
    return [r.split("\x1f")[:-1] for r in raw.split("\x1e")[:-1]]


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


def check_init_script(name):
    uci = uci_dir_with("1")
    found, triggers, kills = instances(procd_records(name, uci))
    expect(len(found) == 1, "%d instances" % len(found))
    inst, want = found[0], INSTANCE[name]
    if want["command"] is not None:
        expect(inst["params"].get("command") == want["command"],
               "command %r" % inst["params"].get("command"))
    else:
        command = inst["params"].get("command", [])
        expect(command[:2] == ["/bin/sh", "-c"] and command[2].endswith("exec /usr/bin/pellwick"),
               "command %r" % command)
    expect(inst["params"].get("respawn") == [], "respawn %r" % inst["params"].get("respawn"))
    expect(inst["params"].get("stdout") == ["1"], "stdout %r" % inst["params"].get("stdout"))
    expect(inst["params"].get("stderr") == ["1"], "stderr %r" % inst["params"].get("stderr"))
    expect(inst["files"] == want["files"], "watched files %r" % inst["files"])
    expect(triggers == want["triggers"], "reload triggers %r" % triggers)
    expect(kills == [[name]], "stop asked procd for %r" % kills)
    return inst["params"]["command"]


def check_pellwick_disabled():
    for enable in ("0", "no"):
        found, _, _ = instances(procd_records("pellwick", uci_dir_with(enable)))
        expect(found == [], "started with enable '%s'" % enable)


# --- the namespace ------------------------------------------------------

def sandbox(usr_layers, etc_layers, spec):
    """Runs this file's inside() with spec in the namespace; returns its answer.

    The namespace's own /tmp may hide this tree and the work directory (a
    clone under /tmp), so this file goes in with the layers over /usr."""
    tools = tempfile.mkdtemp(dir=WORK)
    os.makedirs(os.path.join(tools, "lib", "mt-package-test"))
    inside_copy = os.path.join(tools, "lib", "mt-package-test", "package_test.py")
    shutil.copy(os.path.abspath(__file__), inside_copy)
    run = subprocess.run(
        ["unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c", MOUNTS, "sh",
         ":".join([tools] + usr_layers + ["/usr"]), ":".join(etc_layers + ["/etc"]),
         "/usr/bin/python3", "/usr/lib/mt-package-test/package_test.py", "--inside",
         json.dumps(spec)],
        capture_output=True, timeout=RUN_TIMEOUT_S + SERVE_TIMEOUT_S + 30)
    expect(run.returncode == 0, "namespace run ended with %d: %r %r"
           % (run.returncode, run.stdout[-2000:], run.stderr[-2000:]))
    return json.loads(run.stdout.decode().splitlines()[-1])


def inside(spec):
    """In the namespace: prepares the lock, runs the command, answers in JSON."""
    holder = None
    answer = {}
    try:
        if spec.get("lock") == "holder":
            os.makedirs("/tmp/holder")
            os.symlink(shutil.which("sleep"), "/tmp/holder/pellwick")
            holder = subprocess.Popen(["/tmp/holder/pellwick", HOLDER_SLEEP_S])
            spec["lock"] = str(holder.pid)
        elif spec.get("lock") == "other":
            holder = subprocess.Popen(["sleep", HOLDER_SLEEP_S])
            spec["lock"] = str(holder.pid)
        if spec.get("lock") is not None:
            with open("/tmp/pellwick.lock", "w") as f:
                f.write(spec["lock"])
        # procd starts a command in /.
        if spec["mode"] == "probe":
            run = subprocess.run(spec["command"], cwd="/", capture_output=True,
                                 timeout=RUN_TIMEOUT_S)
            answer["rc"] = run.returncode
            answer["probe"] = read("/tmp/probe.out") if os.path.exists("/tmp/probe.out") else ""
        else:
            answer["body"] = serve(spec["command"], spec["path"])
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
    print(json.dumps(answer))


def serve(command, path):
    proc = subprocess.Popen(command, cwd="/", stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + SERVE_TIMEOUT_S
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return "exited with %d" % proc.returncode
            try:
                with urllib.request.urlopen("http://127.0.0.1:8001" + path, timeout=5) as r:
                    return r.read().decode("utf-8", "replace")
            except OSError:
                time.sleep(0.1)
        return "no answer"
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def probe_layer(names):
    layer = tempfile.mkdtemp(dir=WORK)
    os.makedirs(os.path.join(layer, "bin"))
    for name in names:
        path = os.path.join(layer, "bin", name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(PROBE)
        os.chmod(path, 0o755)
    return layer


def probe_answer(text):
    return dict(line.split("=", 1) for line in text.splitlines())


def check_working_directory(name, command, root):
    answer = sandbox([probe_layer([name]), os.path.join(root, "usr")], [],
                     {"mode": "probe", "command": command})
    expect(answer["rc"] == 0, "the command ended with %d" % answer["rc"])
    probe = probe_answer(answer["probe"])
    expect(probe.get("args") == "", "the program got arguments %r" % probe.get("args"))
    if WORKDIR[name] is not None:
        expect(probe.get("cwd") == WORKDIR[name], "started in %r" % probe.get("cwd"))
        expect(probe.get("web") == "yes", "no web/index.html where it starts")


def check_pellwick_lock(command, root):
    # What each lock left behind means for the next start.
    cases = [(None, "absent"), ("999999999", "absent"), ("not a pid", "absent"),
             ("../1", "absent"), ("other", "absent"), ("holder", "present")]
    for lock, seen in cases:
        answer = sandbox([probe_layer(["pellwick"]), os.path.join(root, "usr")], [],
                         {"mode": "probe", "command": command, "lock": lock})
        got = probe_answer(answer["probe"]).get("lock")
        expect(got == seen, "lock %r: pellwick saw it %s" % (lock, got))


def check_tarvex_serves(command, root):
    # Over the unpacked files: the real tarvex, through the emulator when
    # there is one, and a modem manager file that names its AT port.
    sys.path.insert(0, os.path.join(HERE, "..", "support"))
    from target import target_command

    layers = [os.path.join(root, "usr")]
    if target_command([]):
        # The packaged binary moves aside, into the layers (the namespace's
        # /tmp may hide the work directory), and a script in its place runs it.
        shim = tempfile.mkdtemp(dir=WORK)
        for d in ("bin", "libexec"):
            os.makedirs(os.path.join(shim, d))
        shutil.copy(os.path.join(root, "usr/bin/tarvex"), os.path.join(shim, "libexec/tarvex"))
        with open(os.path.join(shim, "bin/tarvex"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n"
                    % " ".join(target_command(["/usr/libexec/tarvex"])))
        os.chmod(os.path.join(shim, "bin/tarvex"), 0o755)
        layers.insert(0, shim)
    etc = tempfile.mkdtemp(dir=WORK)
    os.makedirs(os.path.join(etc, "config"))
    with open(os.path.join(etc, "config/qmodem"), "w", encoding="utf-8") as f:
        f.write("config modem-device 'modem1'\n\toption at_port '/dev/ttyUSB9'\n")
    for path, file in (("/", "index.html"), ("/app.js", "app.js")):
        answer = sandbox(layers, [etc, os.path.join(root, "etc")],
                         {"mode": "serve", "command": command, "path": path})
        want = read(os.path.join(SOURCE, "web", file))
        expect(answer["body"] == want, "GET %s: %r" % (path, answer["body"][:200]))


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
    check("init_script.pellwick_disabled", check_pellwick_disabled)
    for name in PROGRAMS:
        if name in commands:
            check("working_directory." + name, check_working_directory, name, commands[name], root)
    if "pellwick" in commands:
        check("pellwick_stale_lock", check_pellwick_lock, commands["pellwick"], root)
    if "tarvex" in programs and "tarvex" in commands:
        check("tarvex_serves_installed_console", check_tarvex_serves, commands["tarvex"], root)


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
