#!/usr/bin/python3
"""The footprint table of README.md (run by scripts/footprint.sh).

usage: footprint.py README DYNAMIC_BUILD STATIC_BUILD NATIVE_BUILD SIM_BUILD

Per program listed in the builds' programs.txt: the size of the stripped
binary of the dynamic AArch64 build and of the static AArch64 musl build
(and the sum of the static ones, and the same sizes of the floor programs
of bench/floor.cpp where they were built),
and the resident memory of the daemon, idle and busy, measured natively on
the static x86_64 musl build (the router's C library and C++ runtime, none of
the emulator's own memory). pellwick and kestrun run against the simulated
modem and the stand-ins of SIM_BUILD (a native build of this tree), in a
private mount namespace, as their end-to-end tests do. Rewrites the table
between the footprint markers of README and prints it.
"""
import asyncio
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "support"))
from modem_sim import ModemSim  # noqa: E402
from readme_block import replace_block  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = "<!-- footprint:begin -->"
END = "<!-- footprint:end -->"

# The aims: stripped size of the dynamic binary; idle resident memory.
SIZE_AIM = {"tarvex": 150_000, "pellwick": 100_000, "kestrun": 60_000}
IDLE_RSS_AIM = {"tarvex": 1536 * 1024}
# The static builds of the three programs together.
STATIC_SUM_AIM = 800_000
# The floor: hello built with the toolchain and flags of what ships, through
# the C library alone and through one std::string (the C++ runtime).
FLOORS = {"floor_c": "hello, C library", "floor_cxx": "hello, one `std::string`"}

START_TIMEOUT_S = 20.0
SETTLE_S = 1.0
# Busy tarvex: every connection it takes, each sending shell commands whose
# answer nearly fills the 65536-byte output buffer, while pages are fetched.
WS_CLIENTS = 8
COMMANDS_PER_CLIENT = 5
BIG_COMMAND = "CMD(head -c 60000 /dev/zero | tr '\\000' x)"
HTTP_FETCHES = 20
# Busy pellwick: a pass that finds this many new messages (a full storage
# read, each forwarded; the push service refuses at once) after a first pass
# over as many stored ones.
PELLWICK_STORED = 20
PELLWICK_NEW = 20
PASS_TIMEOUT_S = 60.0
QUIET_S = 3.0
# Busy kestrun: this long of one-second cycles with its network checks and
# modem readings running.
KESTRUN_BUSY_S = 15.0


def programs(build):
    found = {}
    path = os.path.join(build, "programs.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                name, binary, _ = line.rstrip("\n").split("\t")
                if os.path.exists(binary):
                    found[name] = binary
    return found


def status_kib(pid, field):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.read()


async def busy_console(ws_port, http_port):
    async def client():
        async with websockets.connect("ws://127.0.0.1:%d/" % ws_port, max_size=None) as ws:
            for _ in range(COMMANDS_PER_CLIENT):
                await ws.send(BIG_COMMAND)
                await asyncio.wait_for(ws.recv(), 60)

    async def pages():
        loop = asyncio.get_running_loop()
        for _ in range(HTTP_FETCHES):
            await loop.run_in_executor(None, http_get, http_port, "/app.js")

    await asyncio.gather(pages(), *(client() for _ in range(WS_CLIENTS)))


def tarvex_rss(binary):
    """Idle and peak resident memory in KiB of tarvex serving the console."""
    with tempfile.TemporaryDirectory() as work:
        os.symlink(os.path.join(SOURCE, "web"), os.path.join(work, "web"))
        ws_port, http_port = free_port(), free_port()
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            f.write('{"WEBSOCKET":{"HOST":"127.0.0.1","PORT":%d},"HTTP":{"PORT":%d},'
                    '"SERIAL":{"PORT":"/dev/null","MODE":"direct"}}' % (ws_port, http_port))
        proc = subprocess.Popen([binary], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + START_TIMEOUT_S
            while True:
                try:
                    http_get(http_port, "/")
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise RuntimeError("tarvex did not start")
                    time.sleep(0.05)
            time.sleep(SETTLE_S)
            idle = status_kib(proc.pid, "VmRSS")
            asyncio.run(busy_console(ws_port, http_port))
            busy = status_kib(proc.pid, "VmHWM")
            return idle, busy
        finally:
            proc.terminate()
            proc.wait(10)


class output_reader:
    """What a process writes, read as it comes."""

    def __init__(self, proc):
        self.proc, self.text = proc, b""

    def wait_for(self, want, timeout):
        deadline = time.monotonic() + timeout
        while want.encode() not in self.text and time.monotonic() < deadline:
            if not self.read(0.2):
                break
        return want.encode() in self.text

    def read(self, timeout):
        """Reads what came within timeout; False at the end of the output."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if ready:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return False
            self.text += chunk
        return True

    def quiet(self, seconds, timeout):
        """Reads until nothing came for seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = len(self.text)
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if not self.read(0.2):
                    return
            if len(self.text) == before:
                return


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# pellwick reads /etc/config/pellwick and keeps its record in /etc/pellwick
# and its other files in /tmp: all come from the run's own directory.
PELLWICK_ROOT = r"""
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
mkdir -p /etc/config && cp "$3" /etc/config/pellwick || exit 91
mount --bind "$4" /tmp || exit 92
shift 4
exec "$@"
"""


def pellwick_rss(binary, sim_build):
    with tempfile.TemporaryDirectory() as work:
        dirs = [os.path.join(work, d) for d in ("upper", "work", "tmp", "sim")]
        for d in dirs:
            os.mkdir(d)
        with ModemSim(os.path.join(sim_build, "sim", "modem-sim"), dirs[3], capacity=80) as sim:
            for i in range(PELLWICK_STORED):
                sim.control("add-text", "+8613800138000", "stored message %d" % i)
            # Read already, as a storage is: the first start saves them unsent.
            for entry in sim.control("list").split():
                index, _, pdu = entry.split(":", 2)
                sim.control("store", index, pdu, "1")
            with socket.socket() as closed:  # a port that refuses: no push leaves
                closed.bind(("127.0.0.1", 0))
                refused = closed.getsockname()[1]
            config = os.path.join(work, "pellwick")
            with open(config, "w", encoding="utf-8") as f:
                f.write("config pellwick 'main'\n\toption enable '1'\n\toption push_type '0'\n"
                        "\toption at_port '%s'\n\toption at_mode 'direct'\n"
                        "\toption pushplus_token 'footprint'\n"
                        "\toption pushplus_server 'http://127.0.0.1:%d'\n" % (sim.port, refused))
            proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "/bin/sh",
                                     "-c", PELLWICK_ROOT, "sh", dirs[0], dirs[1], config, dirs[2],
                                     binary],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            out = output_reader(proc)
            try:
                if not out.wait_for("程序第一次运行", PASS_TIMEOUT_S):
                    raise RuntimeError("pellwick made no first pass: %r" % out.text)
                out.quiet(SETTLE_S, PASS_TIMEOUT_S)
                idle = status_kib(proc.pid, "VmRSS")
                for i in range(PELLWICK_NEW):
                    sim.control("add-text", "+8613800138001", "new message %d " % i + "长" * 60)
                if not out.wait_for("检测到新短信", PASS_TIMEOUT_S):
                    raise RuntimeError("pellwick saw no new message: %r" % out.text)
                out.quiet(QUIET_S, PASS_TIMEOUT_S)
                return idle, status_kib(proc.pid, "VmHWM")
            finally:
                stop(proc)


# kestrun writes the web panel's files under /www: it runs in a root of its
# own, this machine's files with the stand-ins over them, a /tmp of its own.
KESTRUN_ROOT = r"""
s=$1
mount -t tmpfs tmpfs "$s" && mkdir -p "$s/upper/usr/bin" "$s/work" "$s/root" || exit 90
mkdir -p "$s/upper/www/luci-static/resources" "$s/upper/usr/share/qmodem" "$s/upper/etc/config"
cp "$2"/tom_modem "$2"/uci "$3"/ping "$3"/free "$s/upper/usr/bin/" || exit 91
cp "$2"/modem_ctrl.sh "$s/upper/usr/share/qmodem/" || exit 91
printf "config modem-device 'modem1'\n\toption at_port '%s'\n" "$4" > "$s/upper/etc/config/qmodem"
mount -t overlay overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" "$s/root" || exit 92
for m in dev proc sys; do mount --rbind "/$m" "$s/root/$m" || exit 93; done
mount -t tmpfs tmpfs "$s/root/tmp" || exit 94
cp "$5" "$s/root/tmp/kestrun" || exit 95
exec chroot "$s/root" /tmp/kestrun
"""


def kestrun_rss(binary, sim_build):
    with tempfile.TemporaryDirectory() as work:
        scratch, sim_dir = os.path.join(work, "root"), os.path.join(work, "sim")
        os.mkdir(scratch)
        os.mkdir(sim_dir)
        with ModemSim(os.path.join(sim_build, "sim", "modem-sim"), sim_dir) as sim:
            sim.control("add-text", "+8613800138000", "stored message")
            proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 KESTRUN_ROOT, "sh", scratch, os.path.join(sim_build, "standins"),
                 os.path.join(sim_build, "standins-system"), sim.port, binary],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = output_reader(proc)
            try:
                if not out.wait_for("初始网络状态", PASS_TIMEOUT_S):
                    raise RuntimeError("kestrun did not start: %r" % out.text)
                out.quiet(SETTLE_S, SETTLE_S * 2)
                idle = status_kib(proc.pid, "VmRSS")
                end = time.monotonic() + KESTRUN_BUSY_S
                while time.monotonic() < end and out.read(0.5):
                    pass
                if proc.poll() is not None:
                    raise RuntimeError("kestrun ended: %r" % out.text)
                return idle, status_kib(proc.pid, "VmHWM")
            finally:
                stop(proc)


# A daemon joins the memory figures with a function that runs it and returns
# (idle KiB, busy KiB).
SCENARIOS = {"tarvex": lambda binary, _: tarvex_rss(binary), "pellwick": pellwick_rss,
             "kestrun": kestrun_rss}


def size_cell(name, binary):
    if binary is None:
        return "—"
    size = os.path.getsize(binary)
    cell = "%.1f kB" % (size / 1000)
    aim = SIZE_AIM.get(name)
    if aim is not None:
        cell += " (aim %d kB: %s)" % (aim / 1000, "met" if size <= aim else "missed")
    return cell


def rss_cells(name, binary, sim_build):
    if binary is None or name not in SCENARIOS:
        return "—", "—"
    idle, busy = SCENARIOS[name](binary, sim_build)
    idle_cell = "%.2f MiB" % (idle / 1024)
    aim = IDLE_RSS_AIM.get(name)
    if aim is not None:
        idle_cell += " (aim %.1f MiB: %s)" % (aim / 1024 / 1024,
                                              "met" if idle * 1024 <= aim else "missed")
    return idle_cell, "%.2f MiB" % (busy / 1024)


def floors(build):
    """The floor programs of a build (bench/floor.cpp), those that were built."""
    found = {}
    for name in FLOORS:
        binary = os.path.join(build, "bench", name)
        if os.path.exists(binary):
            found[name] = binary
    return found


def static_sum_cell(static, names):
    if not names or any(n not in static for n in names):
        return "—"
    size = sum(os.path.getsize(static[n]) for n in names)
    return "%.1f kB (aim %d kB: %s)" % (size / 1000, STATIC_SUM_AIM / 1000,
                                        "met" if size <= STATIC_SUM_AIM else "missed")


def table(dynamic, static, native, sim_build, dynamic_floors, static_floors):
    names = [n for n in ("tarvex", "pellwick", "kestrun") if n in dynamic or n in static]
    lines = ["| program | `aarch64` dynamic, stripped | `aarch64-musl` static, stripped "
             "| RSS idle | RSS busy |", "|---|---|---|---|---|"]
    for name in names:
        idle, busy = rss_cells(name, native.get(name), sim_build)
        lines.append("| `%s` | %s | %s | %s | %s |" % (
            name, size_cell(name, dynamic.get(name)), size_cell(None, static.get(name)),
            idle, busy))
    lines.append("| the three together | — | %s | — | — |" % static_sum_cell(static, names))
    for name, label in FLOORS.items():
        if name in dynamic_floors or name in static_floors:
            lines.append("| floor: %s | %s | %s | — | — |" % (
                label, size_cell(None, dynamic_floors.get(name)),
                size_cell(None, static_floors.get(name))))
    return "\n".join(lines) + "\n"


def main():
    readme, dynamic, static, native, sim_build = sys.argv[1:6]
    text = table(programs(dynamic), programs(static), programs(native), sim_build,
                 floors(dynamic), floors(static))
    replace_block(readme, BEGIN, END, text)
    print(text, end="")


if __name__ == "__main__":
    main()
