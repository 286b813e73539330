#!/usr/bin/python3
"""The console and the forwarder on one modem, end to end: the shipped tarvex
(direct mode, driven by python3-websockets) and the shipped pellwick (direct
mode, in a private mount namespace for its fixed paths, posting with the real
wget to the capture server) share the simulated modem's port, which answers at
a real modem's pace. The console sends AT+CSQ and ATI back to back while
pellwick saves the storage in its first pass and forwards a new message in
its second: every console reply must be its own, and no pass may be garbled.

environment: as tarvex_protocol_e2e.py, plus PELLWICK. Closes with "passed"
or the failures, and exits 1 on any.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)

from modem_sim import ModemSim  # noqa: E402
from tarvex_run import MODEM_SIM, Tarvex  # noqa: E402  (the tarvex runner)
from target import target_command  # noqa: E402

PELLWICK = os.environ["PELLWICK"]
PACE_MS = 20         # tens of milliseconds per answer, as real modems take
PASS_TIMEOUT_S = 40  # a 13-second pause, the pass itself and some slack
STOP_TIMEOUT_S = 5

# Mounts an overlay with the test's /etc/config/pellwick and the test's
# directory over /tmp, then becomes pellwick (same process id).
LAUNCHER = r'''
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
mkdir -p /etc/config && cp "$3" /etc/config/pellwick || exit 91
IFS=:
for p in $KEEP_DIRS; do
  case $p in
  /tmp/*) { mkdir -p "$4${p#/tmp}" && mount --bind "$p" "$4${p#/tmp}"; } || exit 93 ;;
  esac
done
unset IFS
mount --rbind "$4" /tmp || exit 92
shift 4
exec "$@"
'''

# Sender +8613912345678 (international), 7-bit text, stamped 2024-05-13
# 12:MM:00 +08:00.
def deliver(text, minute):
    septets, bits, n = bytearray(), 0, 0
    for ch in text:
        bits |= ord(ch) << n
        n += 7
        while n >= 8:
            septets.append(bits & 0xFF)
            bits >>= 8
            n -= 8
    if n:
        septets.append(bits)
    stamp = "42" + "50" + "31" + "21" + "%d%d" % (minute % 10, minute // 10) + "00" + "23"
    return ("0891683108100005F0" + "04" + "0D91683119325476F8" + "0000" + stamp
            + "%02X" % len(text) + septets.hex().upper())


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


async def console_loop(uri, done, wrong, counted):
    own = {"AT+CSQ": "+CSQ: 20,99", "ATI": "Model: Modem Simulator"}
    async with websockets.connect(uri) as ws:
        i = 0
        while not done.is_set():
            command = "AT+CSQ" if i % 2 == 0 else "ATI"
            i += 1
            await ws.send(command)
            reply = await asyncio.wait_for(ws.recv(), 30)
            counted.append(command)
            try:
                answer = json.loads(reply)
                data = answer["data"] if answer.get("success") is True else ""
            except (ValueError, KeyError, TypeError):
                data = ""
            if (own[command] not in data or not data.endswith("OK")
                    or "+CPMS" in data or "+CMGL" in data):
                wrong.append((command, reply))


async def run(work, sim, server_port, record):
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    config = os.path.join(work, "pellwick")
    with open(config, "w") as f:
        f.write("config pellwick 'main'\n\toption enable '1'\n\toption push_type '0'\n"
                "\toption pushplus_token 'e2e-token'\n"
                "\toption pushplus_server 'http://127.0.0.1:%d'\n"
                "\toption at_port '%s'\n\toption at_mode 'direct'\n" % (server_port, sim.port))
    for d in ("upper", "overlay-work", "tarvex"):
        os.mkdir(os.path.join(work, d))
    out_path = os.path.join(work, "pellwick.out")
    failures = []
    with Tarvex(os.path.join(work, "tarvex"), sim.port, "direct") as tarvex:
        done = asyncio.Event()
        wrong, counted = [], []
        console = asyncio.ensure_future(console_loop(tarvex.uri, done, wrong, counted))
        with open(out_path, "wb") as out:
            pellwick = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", LAUNCHER,
                 "launcher", os.path.join(work, "upper"), os.path.join(work, "overlay-work"),
                 config, tmp] + target_command([PELLWICK]),
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                env=dict(os.environ, KEEP_DIRS=os.environ.get("KEEP_DIRS", "")))
        try:
            async def until(text, timeout):
                deadline = time.monotonic() + timeout
                while text not in read(out_path) and time.monotonic() < deadline:
                    await asyncio.sleep(0.1)
                return text in read(out_path)

            if not await until("程序第一次运行，保存当前短信数据，不进行转发。", PASS_TIMEOUT_S):
                failures.append("no first pass:\n" + read(out_path))
            else:
                sim.control("add", deliver("a new one", 30))
                if not await until("检测到新短信！", PASS_TIMEOUT_S):
                    failures.append("the new message was not found:\n" + read(out_path))
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and "a new one" not in read(record):
                    await asyncio.sleep(0.1)
            done.set()
            await console
        finally:
            pellwick.kill()
            pellwick.wait(STOP_TIMEOUT_S)
    out = read(out_path)
    for bad in ("获取存储数量失败", "获取短信数据失败", "AT数据异常", "读取存储状态失败",
                "初始化AT客户端失败", "设置PDU模式失败", "读取短信列表失败"):
        if bad in out:
            failures.append("a garbled pass (%s):\n%s" % (bad, out))
    posted = [line for line in read(record).splitlines() if line.strip()]
    if len(posted) != 1:
        failures.append("%d posts instead of 1" % len(posted))
    if len(counted) < 20:
        failures.append("only %d console commands" % len(counted))
    for command, reply in wrong[:3]:
        failures.append("%s got another's reply: %r" % (command, reply))
    print("%d console commands, %d not their own; pellwick:\n%s" % (len(counted), len(wrong), out))
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        port_file = os.path.join(work, "capture.port")
        record = os.path.join(work, "capture.record")
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "capture_server.py"),
                                   "--port-file", port_file, "--record", record])
        try:
            if not wait_for(lambda: os.path.exists(port_file), 10):
                print("the capture server did not start")
                return 1
            with open(port_file) as f:
                server_port = int(f.read())
            with ModemSim(MODEM_SIM, work, pace_ms=PACE_MS) as sim:
                # Read already: the first start saves it without sending it.
                sim.control("store", "0", deliver("already there", 29), "1")
                failures = asyncio.run(run(work, sim, server_port, record))
        finally:
            server.terminate()
            server.wait(STOP_TIMEOUT_S)
    for f in failures:
        print("FAILED: " + f)
    print("passed" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
