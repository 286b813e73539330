#!/usr/bin/python3
"""The router packages and their init scripts.

scripts/package.sh packs each program this build made; the archives are
checked (layout, modes, owners, conffiles), unpacked into a temporary root,
and unpacked again as an upgrade that keeps the settings. Each init script's
start, reload and stop run under busybox ash, the router's shell, with
busybox's applets first in PATH, against the procd stand-in
(procd_standin.sh), which records what the script asks procd for; procd's
log tag (the command's first word) and its restart on reload (a changed
command or watched file) are modelled from those records. The hotplug hooks
get a storm of modem ports. What it asks procd to run is then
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
               "etc/config/tarvex": 0o644, "etc/hotplug.d/tty/30-tarvex": 0o644},
    "pellwick": {"usr/bin/pellwick": 0o755, "etc/init.d/pellwick": 0o755,
                 "etc/config/pellwick": 0o600, "etc/hotplug.d/tty/30-pellwick": 0o644},
    "kestrun": {"usr/bin/kestrun": 0o755, "etc/init.d/kestrun": 0o755},
}
CONFFILES = {"tarvex": ["etc/config/tarvex", "etc/tarvex/config.json", "etc/tarvex/token"],
             "pellwick": ["etc/config/pellwick"], "kestrun": []}

# What each init script must ask procd for.
INSTANCE = {
    "tarvex": {"command": ["/usr/bin/tarvex"],
               "files": ["/etc/config/tarvex", "/etc/tarvex/config.json", "/etc/tarvex/token"],
               "triggers": [["tarvex"]]},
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
INSIDE_STANDIN = "/usr/lib/mt-package-test/procd_standin.sh"

BUILD = os.environ["BUILD_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
sys.path.insert(0, os.path.join(HERE, "..", "support"))
FILES = os.path.join(SOURCE, "openwrt", "modem-tools", "files")
STANDIN = os.path.join(HERE, "procd_standin.sh")
BUSYBOX = shutil.which("busybox") or "/bin/busybox"
# kestrun's files in RAM, which the links under /www name.
PANEL_DIR = "/www/luci-static/resources"
RAM_DIR = "/tmp/toastpane"
# How long kestrun runs while the writes under /www are counted.
FLASH_WATCH_S = 60.0
# The hooks' quiet time before a restart, and a margin for a loaded machine.
HOTPLUG_SETTLE_S = 3.0
HOTPLUG_MARGIN_S = 4.0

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
        uci = read(os.path.join(root, "etc/config/tarvex"))
        expect("option http_port '8001'" in uci and "option ws_port '8765'" in uci,
               "default ports %r" % uci)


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


# --- init scripts -------------------------------------------------------

# The init script runs with an /etc and a /var of its own: overlays whose
# upper layers show what the script wrote there. Then busybox ash, with
# busybox's applets alone in PATH, runs each step (start, stop, reload or a
# shell command) in turn.
INIT_RUN = r"""
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc,workdir=$1/etc-work" /etc || exit 90
mount -t overlay overlay -o "lowerdir=/var,upperdir=$1/var,workdir=$1/var-work" /var || exit 90
PATH=$2
shift 2
exec "$BUSYBOX" ash -c '
. "$1"
. "$2"
shift 2
for step in "$@"; do
	procd_record step "$step"
	eval "$step"
done
' ash "$@"
"""


def busybox_path():
    """A directory of busybox's applets: the router's commands, and no other."""
    d = os.path.join(WORK, "busybox-bin")
    if not os.path.isdir(d):
        os.mkdir(d)
        applets = subprocess.run([BUSYBOX, "--list"], capture_output=True, check=True,
                                 text=True).stdout.split()
        for a in applets:
            os.symlink(BUSYBOX, os.path.join(d, a))
    return d


def run_init(name, uci_dir, etc_files=None, steps=("start", "stop")):
    """Runs the script's steps against the stand-in; returns its records and
    what it left in /etc and /var (relative path: (mode, bytes), links as
    ("link", target)). etc_files: what /etc holds beforehand (path: text)."""
    with tempfile.TemporaryDirectory(dir=WORK) as d:
        log = os.path.join(d, "procd.log")
        for sub in ("etc", "etc-work", "var", "var-work"):
            os.mkdir(os.path.join(d, sub))
        upper = os.path.join(d, "etc")
        for path, text in (etc_files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(upper, path)), exist_ok=True)
            with open(os.path.join(upper, path), "w", encoding="utf-8") as f:
                f.write(text)
        before = set((etc_files or {}).items())
        env = dict(os.environ, PROCD_LOG=log, SERVICE=name, UCI_CONFIG_DIR=uci_dir,
                   BUSYBOX=BUSYBOX)
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              INIT_RUN, "sh", d, busybox_path(), STANDIN,
                              os.path.join(FILES, name + ".init")] + list(steps),
                             env=env, capture_output=True, timeout=RUN_TIMEOUT_S)
        expect(run.returncode == 0, "the steps failed: %r" % run.stderr)
        raw = read(log) if os.path.exists(log) else ""
        written = {}
        for top_name in ("etc", "var"):
            top_dir = os.path.join(d, top_name)
            for top, dirs, files in os.walk(top_dir):
                for f in files + [x for x in dirs if os.path.islink(os.path.join(top, x))]:
                    full = os.path.join(top, f)
                    rel = os.path.relpath(full, upper if top_name == "etc" else d)
                    if os.path.islink(full):
                        written[rel] = ("link", os.readlink(full))
                    elif (rel, read(full)) not in before:
                        written[rel] = (stat.S_IMODE(os.stat(full).st_mode), read(full, "rb"))
    return [r.split("\x1f")[:-1] for r in raw.split("\x1e")[:-1]], written


def procd_records(name, uci_dir, etc_files=None):
    return run_init(name, uci_dir, etc_files)


def instances(records):
    """The instances, triggers and kills that the records ask procd for."""
    found, triggers, kills, current = [], [], [], None
    for r in records:
        if r[0] == "open_instance":
            current = {"params": {}, "files": [], "hashes": {}}
        elif r[0] in ("set_param", "append_param") and current is not None:
            if r[1] == "file":
                current["files"] = (current["files"] if r[0] == "append_param" else []) + r[2:]
            elif r[0] == "append_param":
                current["params"][r[1]] = current["params"].get(r[1], []) + r[2:]
            else:
                current["params"][r[1]] = r[2:]
        elif r[0] == "file_hash" and current is not None:
            current["hashes"][r[1]] = r[2]
        elif r[0] == "close_instance":
            found.append(current)
            current = None
        elif r[0] == "reload_trigger":
            triggers.append(r[1:])
        elif r[0] == "kill":
            kills.append(r[1:])
    return found, triggers, kills


def by_step(records):
    """The records split at each step: [(step, records)]."""
    steps = []
    for r in records:
        if r[0] == "step":
            steps.append((r[1], []))
        elif steps:
            steps[-1][1].append(r)
    return steps


def log_tag(inst):
    """procd names an instance's log lines after its command's first word."""
    return os.path.basename(inst["params"]["command"][0])


def restarted(old, new):
    """Whether procd, given new on reload while old runs, restarts it: a
    changed command or parameter, or a watched file whose sum changed."""
    return old["params"] != new["params"] or old["hashes"] != new["hashes"]


UCI_DEFAULTS = {"tarvex": "tarvex.config", "pellwick": "pellwick.config"}


def uci_dir_with(enable, edits=None):
    """UCI files for both services: the shipped ones with pellwick's option
    enable set and each (file, old, new) of edits applied."""
    d = tempfile.mkdtemp(dir=WORK)
    for package, shipped in UCI_DEFAULTS.items():
        text = read(os.path.join(FILES, shipped))
        if package == "pellwick":
            text = text.replace("option enable '0'", "option enable '%s'" % enable)
        for where, old, new in edits or []:
            if where == package:
                expect(old in text, "no %r in the shipped %s" % (old, package))
                text = text.replace(old, new)
        with open(os.path.join(d, package), "w", encoding="utf-8") as f:
            f.write(text)
    return d


def pellwick_ready(enable="1"):
    return uci_dir_with(enable, [("pellwick", "option pushplus_token ''",
                                  "option pushplus_token 'token'")])


def check_init_script(name):
    uci = pellwick_ready()
    records, written = procd_records(name, uci)
    found, triggers, kills = instances(records)
    expect(len(found) == 1, "%d instances" % len(found))
    inst, want = found[0], INSTANCE[name]
    expect(inst["params"].get("command") == want["command"],
           "command %r" % inst["params"].get("command"))
    expect(log_tag(inst) == name, "procd logs its lines as %r" % log_tag(inst))
    expect(inst["params"].get("respawn") == [], "respawn %r" % inst["params"].get("respawn"))
    expect(inst["params"].get("stdout") == ["1"], "stdout %r" % inst["params"].get("stdout"))
    expect(inst["params"].get("stderr") == ["1"], "stderr %r" % inst["params"].get("stderr"))
    expect(inst["files"] == want["files"], "watched files %r" % inst["files"])
    expect(triggers == want["triggers"], "reload triggers %r" % triggers)
    expect(kills == [[name]], "stop asked procd for %r" % kills)
    logged = [r[1:] for r in records if r[0] == "logger"]
    if name != "tarvex":
        expect(written == {}, "wrote %s to /etc or /var" % sorted(written))
        return inst["params"]["command"]
    # The first start makes the access token, and says where it is without
    # putting it into the system log; the UCI settings become the JSON that
    # tarvex reads, in RAM, behind a link.
    expect(sorted(written) == ["tarvex/config.json", "tarvex/token", "var/etc/tarvex/config.json"],
           "wrote %s to /etc or /var" % sorted(written))
    expect(written["tarvex/config.json"] == ("link", "/var/etc/tarvex/config.json"),
           "config.json is %r" % (written["tarvex/config.json"],))
    mode, token = written.get("tarvex/token", (0, b""))
    expect(mode == 0o600, "token mode %o" % mode)
    expect(re.fullmatch(rb"[0-9a-f]{32}", token) is not None, "token %r" % token)
    expect(len(logged) == 1 and "/etc/tarvex/token" in logged[0][-1]
           and token.decode() not in logged[0][-1], "logged %r" % logged)
    GENERATED["tarvex"] = written["var/etc/tarvex/config.json"][1].decode()
    return inst["params"]["command"]


# The JSON that tarvex's init script made from the shipped UCI settings.
GENERATED = {}


def check_tarvex_keeps_token():
    records, written = procd_records("tarvex", uci_dir_with("1"), {"tarvex/token": "kept\n"})
    expect("tarvex/token" not in written, "a start replaced the token: %r" % written)
    expect(len(instances(records)[0]) == 1, "no instance with a token in place")


def check_tarvex_uci():
    """Each UCI option reaches tarvex's JSON or its command line; a value that
    could break out of the JSON starts nothing and says why."""
    edits = [("tarvex", "option http_port '8001'", "option http_port '9001'"),
             ("tarvex", "option ws_port '8765'", "option ws_port '9765'"),
             ("tarvex", "option bind '0.0.0.0'", "option bind '127.0.0.1'"),
             ("tarvex", "option allow_shell '1'", "option allow_shell '0'"),
             ("tarvex", "option shell_timeout '60'", "option shell_timeout '5'"),
             ("tarvex", "option token_file '/etc/tarvex/token'",
              "option token_file '/etc/tarvex/other'"),
             ("tarvex", "option web_root '/usr/share/tarvex/web'", "option web_root '/srv/web'"),
             ("tarvex", "option at_port 'qmodem'", "option at_port '/dev/ttyUSB3'"),
             ("tarvex", "option at_mode 'tom_modem'", "option at_mode 'direct'"),
             ("tarvex", "option debug '0'", "option debug '1'")]
    records, written = run_init("tarvex", uci_dir_with("1", edits), steps=["start"])
    found = instances(records)[0]
    expect(len(found) == 1, "%d instances" % len(found))
    expect(found[0]["params"]["command"] == ["/usr/bin/tarvex", "-d"],
           "command %r" % found[0]["params"]["command"])
    expect(found[0]["files"][-1] == "/etc/tarvex/other", "watched %r" % found[0]["files"])
    config = json.loads(written["var/etc/tarvex/config.json"][1])
    expect(config == {"WEBSOCKET": {"HOST": "127.0.0.1", "PORT": 9765},
                      "HTTP": {"HOST": "127.0.0.1", "PORT": 9001, "ROOT": "/srv/web"},
                      "SERIAL": {"PORT": "/dev/ttyUSB3", "MODE": "direct"},
                      "SHELL": {"TIMEOUT": 5}, "ALLOW_SHELL": False,
                      "AUTH": {"TOKEN_FILE": "/etc/tarvex/other"}}, "config %r" % config)
    expect("tarvex/other" in written, "no token made in the named file")

    for option, bad in (("bind '0.0.0.0'", "bind '0.0.0.0\", \"x'"),
                        ("http_port '8001'", "http_port '80a'"),
                        ("shell_timeout '60'", "shell_timeout '0'"),
                        ("web_root '/usr/share/tarvex/web'", "web_root 'web'")):
        records, written = run_init("tarvex", uci_dir_with(
            "1", [("tarvex", "option " + option, "option " + bad)]), steps=["start"])
        logged = [r[-1] for r in records if r[0] == "logger"]
        expect(instances(records)[0] == [], "started with %s" % bad)
        expect(len(logged) == 1 and logged[0].startswith("not started: " + bad.split()[0]),
               "with %s logged %r" % (bad, logged))
        expect("var/etc/tarvex/config.json" not in written, "wrote a config with %s" % bad)

    records, _ = run_init("tarvex", uci_dir_with(
        "1", [("tarvex", "option enabled '1'", "option enabled '0'")]), steps=["start"])
    expect(instances(records)[0] == [], "started with enabled 0")


def check_tarvex_hand_written():
    """A config.json that is a file of its own wins: left as it is, used as it is."""
    own = '{ "HTTP": { "PORT": 8001 }, "AUTH": { "TOKEN_FILE": "/etc/tarvex/mine" } }\n'
    records, written = run_init("tarvex", uci_dir_with("1"), {"tarvex/config.json": own},
                                steps=["start"])
    found = instances(records)[0]
    expect(len(found) == 1, "%d instances" % len(found))
    expect("tarvex/config.json" not in written and "var/etc/tarvex/config.json" not in written,
           "the hand-written file was replaced: %r" % sorted(written))
    expect(found[0]["files"] == ["/etc/config/tarvex", "/etc/tarvex/config.json",
                                 "/etc/tarvex/mine"], "watched %r" % found[0]["files"])
    logged = " ".join(r[-1] for r in records if r[0] == "logger")
    expect("wins over /etc/config/tarvex" in logged and "HTTP.ROOT" in logged,
           "logged %r" % logged)

    # The file that the package installed before it had UCI settings was not
    # written by hand: UCI takes over, or the console would lose its pages.
    shipped = ('{\n  "WEBSOCKET": { "HOST": "0.0.0.0", "PORT": 8765 },\n'
               '  "HTTP": { "PORT": 8001 },\n'
               '  "SERIAL": { "PORT": "qmodem", "MODE": "tom_modem" },\n'
               '  "AUTH": { "TOKEN_FILE": "/etc/tarvex/token" }\n}\n')
    _, written = run_init("tarvex", uci_dir_with("1"), {"tarvex/config.json": shipped},
                          steps=["start"])
    expect(written.get("tarvex/config.json") == ("link", "/var/etc/tarvex/config.json"),
           "the earlier package's file stayed: %r" % (written.get("tarvex/config.json"),))


def check_reload():
    """reload restarts tarvex when its token, its JSON or its UCI settings
    changed, and leaves it running when nothing did; so does pellwick's."""
    cases = [
        ("tarvex", [], False),
        ("tarvex", ["printf 'new token\\n' > /etc/tarvex/token"], True),
        ("tarvex", ["sed -i 's/8765/8766/' /var/etc/tarvex/config.json"], False),
        ("tarvex", ["sed -i \"s/ws_port '8765'/ws_port '8766'/\" \"$UCI_CONFIG_DIR/tarvex\""],
         True),
        ("tarvex", ["sed -i \"s/debug '0'/debug '1'/\" \"$UCI_CONFIG_DIR/tarvex\""], True),
        ("pellwick", [], False),
        ("pellwick", ["sed -i \"s/sms_title '.*'/sms_title 'new'/\" \"$UCI_CONFIG_DIR/pellwick\""],
         True),
    ]
    for name, change, want in cases:
        uci = pellwick_ready()
        # The UCI files are the stand-in's /etc/config: the watched path
        # /etc/config/NAME is linked to them.
        steps = ["mkdir -p /etc/config && ln -sf \"$UCI_CONFIG_DIR/%s\" /etc/config/%s"
                 % (name, name), "start"] + change + ["reload"]
        records, _ = run_init(name, uci, steps=steps)
        starts = [instances(r)[0] for step, r in by_step(records) if step in ("start", "reload")]
        expect(len(starts) == 2 and len(starts[0]) == 1 and len(starts[1]) == 1,
               "%s %r: instances %r" % (name, change, starts))
        expect(restarted(starts[0][0], starts[1][0]) == want,
               "%s after %r: restarted is %s, wanted %s" % (name, change, not want, want))


def check_pellwick_disabled():
    for enable in ("0", "no"):
        found, _, _ = instances(procd_records("pellwick", uci_dir_with(enable))[0])
        expect(found == [], "started with enable '%s'" % enable)


def check_pellwick_incomplete():
    """Enabled without the chosen service's settings: one clear line and no
    instance for procd to respawn into a crash loop."""
    cases = [
        ([], "push_type 0 (PushPlus) needs option pushplus_token"),
        ([("pellwick", "option push_type '0'", "option push_type '9'")],
         "push_type '9' is not 0 to 8"),
        ([("pellwick", "option push_type '0'", "option push_type '8'"),
          ("pellwick", "option telegram_bot_token ''", "option telegram_bot_token 'bot'")],
         "push_type 8 (Telegram) needs option telegram_chat_id"),
    ]
    for edits, line in cases:
        records, _ = run_init("pellwick", uci_dir_with("1", edits), steps=["start"])
        logged = [r[-1] for r in records if r[0] == "logger"]
        expect(instances(records)[0] == [], "started with %r" % edits)
        expect(logged == ["not started: %s in /etc/config/pellwick" % line],
               "with %r logged %r" % (edits, logged))


# The hook runs as procd's hotplug-call runs it: sourced in a subshell with
# the event in its environment. The services' init scripts are stand-ins
# that note each restart.
HOTPLUG_RUN = r"""
mount -t tmpfs tmpfs /etc/init.d || exit 90
mount -t tmpfs tmpfs /run || exit 90
mkdir -p /var/run || exit 90
for s in tarvex pellwick; do
	printf '#!/bin/sh\ncase "$1" in enabled) exit 0 ;; restart) echo "%s $(date +%%s.%%N)" >> /run/restarts ;; esac\n' $s > /etc/init.d/$s
	chmod 755 /etc/init.d/$s
done
event() {  # ACTION DEVNAME
	for hook in "$HOOKS"/*; do
		ACTION=$1 DEVNAME=$2 SUBSYSTEM=tty PATH=$BB "$BUSYBOX" ash -c '. "$1"' ash "$hook"
	done
}
event add ttyUSB0; sleep 0.5
event add ttyUSB1; sleep 0.5
event remove ttyUSB0; event add ttyS0; sleep 0.5
event add ttyUSB2; event add ttyUSB3
sleep $WAIT_S
cat /run/restarts 2>/dev/null
echo "-- quiet"
event remove ttyUSB2; event add ttyACM0
sleep $WAIT_S
cat /run/restarts
"""


def check_hotplug_storm():
    """Four ports within two seconds make one restart of each service once
    they stop coming; a port that comes later makes another; removals and
    other ttys make none."""
    hooks = os.path.join(WORK, "hooks")
    os.makedirs(hooks, exist_ok=True)
    for name in ("tarvex", "pellwick"):
        shutil.copy(os.path.join(BUILD, "hotplug", "30-" + name), hooks)
    env = dict(os.environ, HOOKS=hooks, BB=busybox_path(), BUSYBOX=BUSYBOX,
               WAIT_S=str(HOTPLUG_SETTLE_S + HOTPLUG_MARGIN_S))
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          HOTPLUG_RUN], env=env, capture_output=True, text=True,
                         timeout=RUN_TIMEOUT_S + 4 * HOTPLUG_SETTLE_S)
    expect(run.returncode == 0, "hotplug run: %r" % run.stderr)
    first, _, second = run.stdout.partition("-- quiet\n")
    names = sorted(line.split()[0] for line in first.splitlines())
    expect(names == ["pellwick", "tarvex"], "restarts after the storm: %r" % first)
    names = sorted(line.split()[0] for line in second.splitlines())
    expect(names == ["pellwick", "pellwick", "tarvex", "tarvex"],
           "restarts after a later port: %r" % second)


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
    tools = layer({INSIDE[1:]: ((os.path.abspath(__file__),), 0o755),
                   INSIDE_STANDIN[1:]: ((STANDIN,), 0o644)})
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
    init = subprocess.run([busybox, "ash", "-c", '. "$1"; . "$2"; start', "ash", INSIDE_STANDIN,
                           "/etc/init.d/kestrun"], cwd="/", capture_output=True, text=True,
                          env={"PATH": bb, "PROCD_LOG": "/tmp/procd.log", "SERVICE": "kestrun"})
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
        text = text.replace("option enable '0'", "option enable '1'")
        text = text.replace("option pushplus_token ''", "option pushplus_token 'package-test'")
        # tarvex's token and its JSON settings, as its init script makes
        # them before the start.
        return layer({"etc/config/pellwick": (text, 0o600),
                      "etc/tarvex/config.json": (GENERATED.get("tarvex", "{}"), 0o644),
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
    check("init_script.tarvex_uci", check_tarvex_uci)
    check("init_script.tarvex_hand_written", check_tarvex_hand_written)
    check("init_script.reload", check_reload)
    check("init_script.pellwick_disabled", check_pellwick_disabled)
    check("init_script.pellwick_incomplete", check_pellwick_incomplete)
    if "tarvex" in programs and "pellwick" in programs:
        check("hotplug.storm", check_hotplug_storm)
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
