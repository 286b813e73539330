"""Talks to ws_driver with python3-websockets, a client written elsewhere.

Usage: ws_interop.py PORT SCENARIO, SCENARIO one of messages, close, origins.
Prints one line per check and exits 0 only if all of them held.
"""
import asyncio
import sys

import websockets

PORT = int(sys.argv[1])
URI = f"ws://127.0.0.1:{PORT}/"


def check(name, ok, detail=""):
    print(("ok " if ok else "FAILED ") + name + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        raise SystemExit(1)


async def messages():
    async with websockets.connect(URI, max_size=None) as ws:
        await ws.send("hello")
        got = await ws.recv()
        check("text echo", got == "hello", repr(got))
        await ws.send(iter(["frag", "ment", "ed"]))
        got = await ws.recv()
        check("fragmented text", got == "fragmented", repr(got))
        await ws.send(iter([b"\x00\x01", b"\xff"]))
        got = await ws.recv()
        check("fragmented binary", got == b"\x00\x01\xff", repr(got))
        big = "z" * 70000
        await ws.send(big)
        got = await ws.recv()
        check("64-bit length both ways", got == big, len(got))
        await ws.send("")
        got = await ws.recv()
        check("empty message", got == "", repr(got))
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        check("ping answered", True)
        await ws.send("\u6d4b\u8bd5")
        got = await ws.recv()
        check("utf-8 text", got == "\u6d4b\u8bd5", repr(got))


async def close():
    ids = []
    for code, reason in [(1000, ""), (4001, "bye"), (3000, "")]:
        ws = await websockets.connect(URI)
        await ws.close(code=code, reason=reason)
        check(f"close {code} echoed", ws.close_code == code and ws.close_reason == reason,
              f"{ws.close_code} {ws.close_reason!r}")
    async with websockets.connect(URI) as ws:
        await ws.send("log?")
        log = await ws.recv()
    events = [e for e in log.split(";") if e]
    opened = [e.split()[1] for e in events if e.startswith("open")]
    closed = [e.split()[1] for e in events if e.startswith("close")]
    check("identifiers count up", opened == [str(i) for i in range(1, len(opened) + 1)], log)
    check("every closed connection saw on_close", closed == opened[:3], log)


async def refused(name, **kwargs):
    try:
        async with websockets.connect(**kwargs):
            check(name, False, "connection was accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        check(name, e.status_code == 403, e.status_code)


async def accepted(name, **kwargs):
    async with websockets.connect(**kwargs) as ws:
        await ws.send(name)
        check(name, await ws.recv() == name)


async def origins():
    await refused("foreign origin refused", uri=URI, origin="http://attacker.example.com")
    # DNS rebinding: the page's name now points at the router, so Origin and
    # Host agree, but on a public name.
    rebound = f"ws://attacker.example.com:{PORT}/"
    await refused("rebinding pair refused", uri=rebound, host="127.0.0.1", port=PORT,
                  origin=f"http://attacker.example.com:{PORT}")
    await accepted("no origin accepted", uri=URI)
    await accepted("same address accepted", uri=URI, origin="http://127.0.0.1:8001")
    await accepted("local name accepted", uri=f"ws://router.lan:{PORT}/", host="127.0.0.1",
                   port=PORT, origin="http://router.lan")
    await accepted("allow-listed origin accepted", uri=URI, origin="https://console.example")


scenario = {"messages": messages, "close": close, "origins": origins}[sys.argv[2]]
asyncio.run(scenario())
