#!/usr/bin/python3
"""The footprint table of README.md (run by scripts/footprint.sh).

usage: footprint.py README DYNAMIC_BUILD STATIC_BUILD NATIVE_BUILD

Per program listed in the builds' programs.txt: the size of the stripped
binary of the dynamic AArch64 build and of the static AArch64 musl build,
and the resident memory of the daemon, idle and busy, measured natively on
the static x86_64 musl build (the router's C library and C++ runtime, none of
the emulator's own memory). Rewrites the table between the footprint
markers of README and prints it.
"""
import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = "<!-- footprint:begin -->"
END = "<!-- footprint:end -->"

# The aims: stripped size of the dynamic binary; idle resident memory.
SIZE_AIM = {"tarvex": 150_000, "pellwick": 100_000, "kestrun": 60_000}
IDLE_RSS_AIM = {"tarvex": 1536 * 1024}

START_TIMEOUT_S = 20.0
SETTLE_S = 1.0
# Busy tarvex: every connection it takes, each sending shell commands whose
# answer nearly fills the 65536-byte output buffer, while pages are fetched.
WS_CLIENTS = 8
COMMANDS_PER_CLIENT = 5
BIG_COMMAND = "CMD(head -c 60000 /dev/zero | tr '\\000' x)"
HTTP_FETCHES = 20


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


# A daemon joins the memory figures with a function that runs it and returns
# (idle KiB, busy KiB).
SCENARIOS = {"tarvex": tarvex_rss}


def size_cell(name, binary):
    if binary is None:
        return "—"
    size = os.path.getsize(binary)
    cell = "%.1f kB" % (size / 1000)
    aim = SIZE_AIM.get(name)
    if aim is not None:
        cell += " (aim %d kB: %s)" % (aim / 1000, "met" if size <= aim else "missed")
    return cell


def rss_cells(name, binary):
    if binary is None or name not in SCENARIOS:
        return "—", "—"
    idle, busy = SCENARIOS[name](binary)
    idle_cell = "%.2f MiB" % (idle / 1024)
    aim = IDLE_RSS_AIM.get(name)
    if aim is not None:
        idle_cell += " (aim %.1f MiB: %s)" % (aim / 1024 / 1024,
                                              "met" if idle * 1024 <= aim else "missed")
    return idle_cell, "%.2f MiB" % (busy / 1024)


def table(dynamic, static, native):
    names = [n for n in ("tarvex", "pellwick", "kestrun") if n in dynamic or n in static]
    lines = ["| program | `aarch64` dynamic, stripped | `aarch64-musl` static, stripped "
             "| RSS idle | RSS busy |", "|---|---|---|---|---|"]
    for name in names:
        idle, busy = rss_cells(name, native.get(name))
        lines.append("| `%s` | %s | %s | %s | %s |" % (
            name, size_cell(name, dynamic.get(name)), size_cell(None, static.get(name)),
            idle, busy))
    return "\n".join(lines) + "\n"


def main():
    readme, dynamic, static, native = sys.argv[1:5]
    text = table(programs(dynamic), programs(static), programs(native))
    with open(readme, encoding="utf-8") as f:
        content = f.read()
    start, end = content.index(BEGIN) + len(BEGIN), content.index(END)
    with open(readme, "w", encoding="utf-8") as f:
        f.write(content[:start] + "\n" + text + content[end:])
    print(text, end="")


if __name__ == "__main__":
    main()
