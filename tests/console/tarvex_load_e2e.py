#!/usr/bin/python3
"""Load and faults against the real tarvex and the simulated modem.

Eight well-behaved clients (python3-websockets) send a mix of AT, CMD(,
SEND_SMS and sealed commands in the JSON and plain forms, several at a time
without waiting; a ninth client is refused. Then three of them make room
for misbehaving clients, cycled until the time is up: clients that vanish
mid-handshake or mid-frame, connections that never send a byte,
half-closed connections, slow readers that never read their replies, and
clients that break the framing rules; meanwhile the modem goes silent and
comes back.

What must hold: every request of a well-behaved client gets exactly one
reply, in order, with its msg_check (replies are matched by identifier and,
in the plain form, by an echoed tag); after the run the server has as many
descriptors and threads as after warm-up, its RSS is within a small margin
of the warm-up figure, and it answers normally.

usage: tarvex_load_e2e.py [SECONDS]     (default 45: the load and fault phases)
environment: as tarvex_protocol_e2e.py (TARVEX, MODEM_SIM, STANDINS, WEB_ROOT,
             SEAL_VALUES); RSS_CHECK=off leaves out the RSS comparison, for
             builds under a sanitizer

Prints the figures, "ok NAME" or "FAILED NAME: why" per check and a closing
"N passed, N failed" line; exits 0 only when nothing failed.
"""
import asyncio
import base64
import json
import os
import random
import socket
import struct
import sys
import threading
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

from tarvex_protocol_e2e import KEY, SEAL, sealing  # noqa: E402  (the same sealing)
from tarvex_run import CheckFailed, expect, run_main  # noqa: E402  (the runner and main)

CLIENTS = 8
STAYING_CLIENTS = 5          # during the fault phase
PIPELINE_MAX = 3             # requests a client sends before reading replies
REPLY_TIMEOUT_S = 60.0       # a slow reader may hold the message lock for its send time-out
SETTLE_TIMEOUT_S = 20.0      # for the server to drop what the faults left behind
RSS_MARGIN_KIB = 1024        # RSS after the run may exceed the warm-up figure by this
RSS_MARGIN_SHARE = 0.10      # ... or by this share of it, whichever is larger
SILENT_S = 6.0               # how long the modem says nothing
# Each of these may hold the message lock for the server's send time-out or
# a slot for its handshake time-out: a few per 45 seconds show the behaviour.
SLOW_READERS_MAX = 2
SILENT_CONNECTIONS_MAX = 4
BIG_REPLY = "CMD(head -c 60000 /dev/zero | tr '\\000' '\\001')"
SMSC = "+8613800138000"


def proc_figures(pid):
    """Open descriptors, threads and resident KiB of the process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"fds": fds, "threads": threads, "rss_kib": rss}


def opened(text):
    """A result or data member, opened when it is sealed."""
    if text.startswith("ENC:"):
        return sealing.open_sealed(SEAL, KEY, text)
    return text


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n


# ---- well-behaved clients -------------------------------------------------

def make_request(client, seq):
    """One request of the mix: (message, check(reply) raising CheckFailed)."""
    tag = "c%d-%d" % (client, seq)
    kind = seq % 7

    def with_id(reply):
        obj = json.loads(reply)
        expect(list(obj) == ["msg_id", "msg_check", "result"], "members %r" % obj)
        expect(obj["msg_id"] == tag, "out of order: %r for %s" % (obj["msg_id"], tag))
        expect(obj["msg_check"] == sealing.msg_check(SEAL, tag), "msg_check of %s" % tag)
        return opened(obj["result"])

    def plain(reply):
        obj = json.loads(reply)
        expect(list(obj) == ["success", "data", "error"], "members %r" % obj)
        return opened(obj["data"] if obj["success"] else obj["error"])

    def modem_answer(answer):
        # While the modem is silent an AT command fails; it still gets its reply.
        expect(answer.rstrip().endswith(("OK", "ERROR")), "answer %r" % answer[:200])

    if kind == 0:
        msg = json.dumps({"msg_id": tag, "cmd_to_send": "AT+CSQ"})
        return "at", msg, lambda r: modem_answer(with_id(r))
    if kind == 1:
        msg = json.dumps({"msg_id": tag, "cmd_to_send": "CMD(echo %s)" % tag})
        return "cmd", msg, lambda r: expect(tag in with_id(r), "no %s" % tag)
    if kind == 2:
        nonce = os.urandom(8)
        sealed = sealing.seal(SEAL, KEY, nonce, "CMD(echo sealed-%s)" % tag)
        msg = json.dumps({"msg_id": tag, "cmd_to_send": sealed, "pub_key": KEY})
        return "sealed", msg, lambda r: expect("sealed-" + tag in with_id(r), "no %s" % tag)
    if kind == 3:
        msg = "CMD(echo plain-%s)" % tag
        return "cmd", msg, lambda r: expect("plain-" + tag in plain(r), "out of order: %s" % tag)
    if kind == 4:
        msg = json.dumps({"msg_id": tag, "cmd_to_send": "SEND_SMS,%s,10086,load %s" % (SMSC, tag)})
        return "sms", msg, lambda r: modem_answer(with_id(r))
    if kind == 5:
        # A plain AT command has no tag of its own: a plain CMD( follows it
        # in the same batch or the next, and pins the order.
        return "at", "ATI\r\n", lambda r: modem_answer(plain(r))
    msg = json.dumps({"msg_id": tag, "cmd_to_send": "ATI"}, ensure_ascii=False)
    return "at", msg, lambda r: modem_answer(with_id(r))


async def well_behaved(uri, client, stop_at, counts, failures, rng):
    seq = 0
    async with websockets.connect(uri, max_size=None, ping_interval=None,
                                  open_timeout=REPLY_TIMEOUT_S) as ws:
        while time.monotonic() < stop_at():
            batch = [make_request(client, seq + i) for i in range(rng.randint(1, PIPELINE_MAX))]
            seq += len(batch)
            for kind, msg, _ in batch:
                await ws.send(msg)
                counts.add("requests")
                counts.add("requests_" + kind)
            for kind, msg, check in batch:
                reply = await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT_S)
                counts.add("replies")
                try:
                    check(reply)
                except (CheckFailed, ValueError, KeyError) as e:
                    failures.append("client %d: %s (reply %r)" % (client, e, reply[:160]))
        # Nothing more may come: exactly one reply per request.
        try:
            extra = await asyncio.wait_for(ws.recv(), 0.5)
            failures.append("client %d: an extra reply %r" % (client, extra[:160]))
        except asyncio.TimeoutError:
            pass


# ---- misbehaving clients --------------------------------------------------

def handshake_bytes(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode()


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(REPLY_TIMEOUT_S)
    s.connect(("127.0.0.1", port))
    return s


def upgraded(port, rcvbuf=None):
    """A socket past the opening handshake, or None when the server refused."""
    s = connect(port, rcvbuf)
    s.sendall(handshake_bytes(port))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            s.close()
            return None
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        s.close()
        return None
    return s


def frame(payload, opcode=1, masked=True, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def vanish(s, reset):
    if reset:  # an RST rather than a FIN
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def closed_by_server(s, within_s):
    s.settimeout(within_s)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def fault_mid_handshake(port, rng):
    s = connect(port)
    request = handshake_bytes(port)
    s.sendall(request[:rng.randint(1, len(request) - 3)])
    vanish(s, rng.random() < 0.5)


def fault_mid_frame(port, rng):
    s = upgraded(port)
    if s is None:
        return False
    whole = frame(json.dumps({"msg_id": "gone", "cmd_to_send": "AT"}).encode())
    s.sendall(whole[:rng.randint(1, len(whole) - 1)])
    vanish(s, rng.random() < 0.5)
    return True


def fault_protocol(port, rng):
    """An unmasked frame or a reserved opcode: the server must close."""
    s = upgraded(port)
    if s is None:
        return False
    s.sendall(frame(b"AT", masked=False) if rng.random() < 0.5 else frame(b"x", opcode=3))
    ok = closed_by_server(s, 5.0)
    s.close()
    expect(ok, "a broken frame did not close the connection")
    return True


def fault_half_closed(port, _rng):
    """Upgraded, then the client's sending side shuts: the server ends it."""
    s = upgraded(port)
    if s is None:
        return False
    s.shutdown(socket.SHUT_WR)
    ok = closed_by_server(s, 5.0)
    s.close()
    expect(ok, "a half-closed connection stayed open")
    return True


def fault_slow_reader(port, _rng, held):
    """Asks for large replies and never reads them; kept open a while."""
    s = upgraded(port, rcvbuf=4096)
    if s is None:
        return False
    for i in range(8):
        msg = json.dumps({"msg_id": "slow-%d" % i, "cmd_to_send": BIG_REPLY})
        s.sendall(frame(msg.encode()))
    held.append(s)
    return True


def fault_silent_connection(port, _rng, held):
    """TCP connected, never a byte sent: the handshake time-out must end it."""
    held.append(connect(port))
    return True


def fault_loop(port, stop_at, counts, failures, seed, scale):
    rng = random.Random(seed)
    held = []  # sockets left open on purpose until the end
    faults = [
        ("vanished_mid_handshake", lambda: fault_mid_handshake(port, rng) or True),
        ("vanished_mid_frame", lambda: fault_mid_frame(port, rng)),
        ("broken_frames", lambda: fault_protocol(port, rng)),
        ("half_closed", lambda: fault_half_closed(port, rng)),
        ("slow_readers", lambda: fault_slow_reader(port, rng, held)),
        ("silent_connections", lambda: fault_silent_connection(port, rng, held)),
    ]
    caps = {"slow_readers": SLOW_READERS_MAX * scale,
            "silent_connections": SILENT_CONNECTIONS_MAX * scale}
    i = 0
    try:
        while time.monotonic() < stop_at():
            name, run = faults[i % len(faults)]
            i += 1
            if counts.values.get(name, 0) >= caps.get(name, 1 << 30):
                continue
            try:
                if run():
                    counts.add(name)
                else:
                    counts.add("refused_while_full")
            except CheckFailed as e:
                failures.append("%s: %s" % (name, e))
            except OSError:
                counts.add(name)  # the server hung up first: the fault still happened
            # Keep the slots turning over without flooding the accept loop.
            time.sleep(0.05)
            while len(held) > 2:
                held.pop(0).close()
    finally:
        for s in held:
            s.close()


def ninth_refused(port):
    s = connect(port)
    s.sendall(handshake_bytes(port))
    s.settimeout(5.0)
    try:
        data = s.recv(64)
    except ConnectionResetError:
        data = b""
    except socket.timeout:
        data = None
    s.close()
    return data == b""


# ---- the run --------------------------------------------------------------

async def warm_up(uri):
    """Every kind of request once from eight clients at once."""
    async def one(n):
        async with websockets.connect(uri, max_size=None, ping_interval=None) as ws:
            for seq in range(7):
                _, msg, check = make_request(100 + n, seq)
                await ws.send(msg)
                check(await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT_S))
    await asyncio.gather(*(one(n) for n in range(CLIENTS)))


async def answers_normally(uri):
    async with websockets.connect(uri, ping_interval=None) as ws:
        await ws.send(json.dumps({"msg_id": "after", "cmd_to_send": "AT+CSQ"}))
        obj = json.loads(await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT_S))
        answer = opened(obj["result"])
        expect(obj["msg_check"] == sealing.msg_check(SEAL, "after"), "msg_check")
        expect("+CSQ:" in answer and answer.rstrip().endswith("OK"), "answer %r" % answer)


async def settle(pid, want=None):
    """Waits until the threads and descriptors are back to want (or, without
    want, until they stop changing for a second), within SETTLE_TIMEOUT_S."""
    deadline = time.monotonic() + SETTLE_TIMEOUT_S
    last, stable_since = None, time.monotonic()
    while True:
        now = proc_figures(pid)
        shape = (now["threads"], now["fds"])
        if want is not None and now["threads"] <= want["threads"] and now["fds"] <= want["fds"]:
            return now
        if shape != last:
            last, stable_since = shape, time.monotonic()
        elif want is None and time.monotonic() - stable_since >= 1.0:
            return now
        if time.monotonic() > deadline:
            return now
        await asyncio.sleep(0.1)


async def run(tarvex, sim, seconds, results):
    uri = tarvex.uri
    pid = tarvex.proc.pid
    counts = Counts()
    failures = []

    await warm_up(uri)
    # A second warm-up, so that allocations that grow once are in the figure.
    await warm_up(uri)
    base = await settle(pid)
    print("after warm-up: %r" % base)

    start = time.monotonic()
    load_end = start + seconds / 3.0
    end = start + seconds
    loop = asyncio.get_running_loop()

    leaving = {"at": load_end}
    staying = {"at": end}
    clients = [asyncio.ensure_future(
        well_behaved(uri, n, (lambda n=n: (staying if n < STAYING_CLIENTS else leaving)["at"]),
                     counts, failures, random.Random(n)))
               for n in range(CLIENTS)]

    # All eight slots taken: a ninth client is refused.
    await asyncio.sleep(1.0)
    refused = await loop.run_in_executor(None, ninth_refused, tarvex.ws_port)
    results.check("a ninth client is refused", refused, "it was served")
    counts.add("ninth_refused" if refused else "ninth_served")

    # Three clients leave at load_end; then the faults take their slots.
    await asyncio.sleep(max(0.0, load_end - time.monotonic()))
    scale = max(1, int(seconds // 45))  # a longer run holds more of the costly faults
    fault_task = loop.run_in_executor(None, fault_loop, tarvex.ws_port, lambda: end, counts,
                                      failures, 99, scale)
    # The modem falls silent once a minute of the fault phase (at least once).
    silences = max(1, int((end - load_end) // 60))
    for k in range(silences):
        silent_at = load_end + (end - load_end) * (k + 1) / (silences + 2)
        await asyncio.sleep(max(0.0, silent_at - time.monotonic()))
        sim.control("silent", "on")
        counts.add("modem_silences")
        await asyncio.sleep(SILENT_S)
        sim.control("silent", "off")

    for c in clients:
        try:
            await c
        except (asyncio.TimeoutError, OSError, websockets.exceptions.WebSocketException) as e:
            failures.append("a well-behaved client failed: %s: %s" % (type(e).__name__, e))
    await fault_task

    after = await settle(pid, base)
    print("after the run: %r" % after)
    print("figures: %s" % json.dumps(dict(sorted(counts.values.items())), sort_keys=True))
    print("run time: %.1f s" % (time.monotonic() - start))

    results.check("every request got exactly one reply, in order, with its msg_check",
                  not failures and counts.values.get("requests") == counts.values.get("replies"),
                  "; ".join(failures[:5]))
    results.check("no descriptor leak", after["fds"] <= base["fds"],
                  "%d descriptors after, %d after warm-up" % (after["fds"], base["fds"]))
    results.check("no thread leak", after["threads"] <= base["threads"],
                  "%d threads after, %d after warm-up" % (after["threads"], base["threads"]))
    margin = max(RSS_MARGIN_KIB, int(base["rss_kib"] * RSS_MARGIN_SHARE))
    if os.environ.get("RSS_CHECK", "on") == "off":
        # A sanitizer's allocator holds freed memory back on purpose (to catch
        # late uses), so RSS says nothing about leaks in such a build.
        print("RSS not compared (RSS_CHECK=off): %d KiB after, %d KiB after warm-up"
              % (after["rss_kib"], base["rss_kib"]))
    else:
        results.check("RSS within %d KiB of the warm-up figure" % margin,
                      after["rss_kib"] <= base["rss_kib"] + margin,
                      "%d KiB after, %d KiB after warm-up" % (after["rss_kib"], base["rss_kib"]))
    try:
        await answers_normally(uri)
        results.check("answers normally afterwards", True)
    except (CheckFailed, asyncio.TimeoutError, OSError, ValueError,
            websockets.exceptions.WebSocketException) as e:
        results.check("answers normally afterwards", False, "%s: %s" % (type(e).__name__, e))


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 45.0

    def body(tarvex, sim, results):
        asyncio.run(run(tarvex, sim, seconds, results))
        code = tarvex.stop()
        results.check("stops with status 0 on SIGTERM", code == 0, "status %r" % code)

    return run_main("direct", body)


if __name__ == "__main__":
    sys.exit(main())
