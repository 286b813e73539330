#!/usr/bin/python3
"""The console protocol end to end: the real tarvex binary, started in a
temporary working directory with a config.json that points it at a simulated
modem, driven by python3-websockets (a client nobody here wrote) and, for
what that library refuses to send, by raw socket frames.

usage: tarvex_protocol_e2e.py SCENARIO
  direct      the table of console cases, AT commands on the serial port
  tom_modem   the same table, AT commands through the tom_modem stand-in
  servers     HTTP serving ./web, the Origin check and the ORIGINS allow-list
  auth        an access token and ALLOW_SHELL false: the handshake table, the
              slowdown of a failing address, refused shell commands
  peers       (slow, about 80 s) eight peers that vanish are pinged and
              dropped; a message announced but never sent times out
  modem_later the port from the modem manager's file ("qmodem") before the
              file names one: page and WebSocket served at once, commands
              answered that the modem is not found yet, the port used as
              soon as the file names it, a prompt stop

environment: TARVEX, MODEM_SIM, STANDINS (directory put first on PATH),
             WEB_ROOT (the console's files), SEAL_VALUES (console/seal_values.h)

Prints "ok NAME" or "FAILED NAME: why" per case and a closing
"N passed, N failed" line; exits 0 only when nothing failed.
"""
import asyncio
import base64
import json
import os
import socket
import sys
import threading
import time
import urllib.request

import websockets
import websockets.exceptions  # not loaded by the package itself until a failure names it

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import check_seal_vectors as sealing  # noqa: E402  (the independent sealing code)
import pdu_oracle  # noqa: E402  (python3-gammu)
from tarvex_run import (  # noqa: E402  (the runner and main the console's scripts share)
    WEB_ROOT, CheckFailed, expect, run_main)

SEAL = sealing.read_values(os.environ["SEAL_VALUES"])

REPLY_TIMEOUT_S = 30.0  # an SMS may take up to about 18 s
REPLY_BUFFER_SIZE = 131072
KEY = "e2e-key-7f3a"
ALLOWED_ORIGIN = "https://console.example.net"
FOREIGN_ORIGIN = "http://evil.example.com"
SMSC = "+8613800138000"


async def exchange(ws, message):
    await ws.send(message)
    return await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT_S)


def as_object(reply, keys):
    """The reply as a JSON object whose members are exactly keys, in order."""
    try:
        obj = json.loads(reply)
    except ValueError:
        raise CheckFailed("not JSON: %r" % reply[:200])
    expect(isinstance(obj, dict) and list(obj) == keys, "members %r" % (obj,))
    return obj


def plain_ok(reply):
    obj = as_object(reply, ["success", "data", "error"])
    expect(obj["success"] is True and obj["error"] is None, "not success: %r" % obj)
    return obj["data"]


def plain_failed(reply):
    obj = as_object(reply, ["success", "data", "error"])
    expect(obj["success"] is False and obj["data"] is None, "not failure: %r" % obj)
    return obj["error"]


def with_id(reply, msg_id):
    obj = as_object(reply, ["msg_id", "msg_check", "result"])
    expect(obj["msg_id"] == msg_id, "msg_id %r" % obj["msg_id"])
    expect(obj["msg_check"] == sealing.msg_check(SEAL, msg_id), "msg_check %r" % obj["msg_check"])
    return obj["result"]


def modem_ok(answer, contains=""):
    expect(answer.rstrip().endswith("OK") and contains in answer, "answer %r" % answer)


def open_reply(text):
    expect(text.startswith("ENC:"), "not sealed: %r" % text)
    return sealing.open_sealed(SEAL, KEY, text)


def json_message(**members):
    return json.dumps(members, ensure_ascii=False)


class Context:
    def __init__(self, tarvex, sim):
        self.tarvex = tarvex
        self.sim = sim


def new_commands(ctx, since):
    return ctx.sim.commands()[since:]


def new_submissions(ctx, since):
    return [pdu_oracle.decode(p) for p in ctx.sim.submitted()[since:]]


# ---- the table of console cases -------------------------------------------
# Each row: (name, message, check). message is a text, bytes, or a callable
# taking the context; check(reply, ctx, before) raises CheckFailed, where
# before holds the simulator's command and submission counts before the row.

def check_sms(number, text):
    def check(reply, ctx, before):
        got = new_submissions(ctx, before["submitted"])
        expect(len(got) == 1 and got[0]["ok"], "submissions %r" % got)
        expect(got[0]["smsc"] == SMSC and got[0]["number"] == number and got[0]["text"] == text,
               "decoded %r" % got[0])
    return check


def sealed_command(_ctx):
    nonce = os.urandom(8)
    return json_message(msg_id="s-1", cmd_to_send=sealing.seal(SEAL, KEY, nonce, "AT+CSQ"),
                        pub_key=KEY)


def check_sealed(reply, ctx, before):
    modem_ok(open_reply(with_id(reply, "s-1")), "+CSQ:")
    expect(new_commands(ctx, before["commands"]) == ["AT+CSQ"],
           "the modem heard %r" % new_commands(ctx, before["commands"]))


def deep_message(_ctx):
    depth = 100000
    return '{"msg_id":"deep","cmd_to_send":"AT","x":' + "[" * depth + "]" * depth + "}"


BIG_OUTPUT = "CMD(head -c 30000 /dev/zero | tr '\\000' '\\001')"
BIG_ANSWER = "\x01" * 30000 + "\nOK"


def check_big(extract):
    def check(reply, ctx, before):
        expect(len(reply) > REPLY_BUFFER_SIZE, "reply of only %d bytes" % len(reply))
        expect(extract(reply) == BIG_ANSWER, "answer differs")
    return check


# ---- SEND_SMS texts --------------------------------------------------------
# The text runs to the end of the command, commas included, and is sent whole
# in up to ten linked parts, or refused whole with the modem hearing nothing.

SMS_TO = "+8613912345678"
CHINESE_200 = ("今天下午三点开会，请准时参加。" * 14)[:200]
TEN_PARTS = "中" * 335 + "x" * 335  # 670 units
GOLDEN_SHORT_TEXT = "中文短信" * 21 + "完"  # 255 bytes: the longest text the old cut let through

# PDUs recorded from the build before texts kept their commas, for texts that
# were sendable then: they must go out byte for byte the same. {ref} stands
# for the concatenation reference, new for each message.
GOLDEN = [
    ("Hello 你好", ["0891683108108300F011000D91683119325476F80008a71000480065006C006C006F00204F60"
                    "597D"]),
    ("See you 😀", ["0891683108108300F011000D91683119325476F80008a71400530065006500200079006F0075"
                    "0020D83DDE00"]),
    ('"quoted"', ["0891683108108300F011000D91683119325476F80008a70C00710075006F007400650064"]),
    ("0123456789" * 7, ["0891683108108300F011000D91683119325476F80008a78C0030003100320033003400350036"
                         "0037003800390030003100320033003400350036003700380039003000310032003300340035"
                         "0036003700380039003000310032003300340035003600370038003900300031003200330034"
                         "0035003600370038003900300031003200330034003500360037003800390030003100320033"
                         "003400350036003700380039"]),
    (GOLDEN_SHORT_TEXT, ["0891683108108300F051000D91683119325476F80008a78C050003{ref}02014E2D658777ED4"
                          "FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D65877"
                          "7ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D6"
                          "58777ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE14"
                          "E2D658777ED4FE14E2D658777ED",
                         "0891683108108300F051000D91683119325476F80008a72A050003{ref}02024FE14E2D65877"
                          "7ED4FE14E2D658777ED4FE14E2D658777ED4FE14E2D658777ED4FE15B8C"]),
]


def check_sms_parts(text, parts):
    """parts linked messages (1: a single one) whose texts join to text; 0:
    refused whole, and the modem heard nothing at all."""
    def check(reply, ctx, before):
        if parts == 0:
            expect(plain_failed(reply) == "短信内容过长\nERROR", repr(reply))
            expect(new_commands(ctx, before["commands"]) == [],
                   "the modem heard %r" % new_commands(ctx, before["commands"]))
            expect(ctx.sim.submitted()[before["submitted"]:] == [], "something was sent")
            return
        want = "OK" if parts == 1 else "".join(
            "分段 %d/%d: OK\n" % (i, parts) for i in range(1, parts + 1)) + "OK"
        expect(plain_ok(reply) == want, repr(reply))
        got = new_submissions(ctx, before["submitted"])
        expect(len(got) == parts and all(g["ok"] and g["number"] == SMS_TO for g in got),
               "submissions %r" % got)
        if parts > 1:
            expect(len({g["udh"]["ref"] for g in got}) == 1, "references differ")
            expect([(g["udh"]["part"], g["udh"]["total"]) for g in got]
                   == [(i, parts) for i in range(1, parts + 1)], "part numbers")
        else:
            expect(got[0]["udh"] is None, "a header on a single message")
        joined = "".join(g["text"] for g in got)
        expect(joined == text, "joined %r" % joined)
    return check


def check_golden(pdus):
    def check(reply, ctx, before):
        plain_ok(reply)
        sent = ctx.sim.submitted()[before["submitted"]:]
        ref = ""
        if len(sent) > 1:
            ref = "%02X" % new_submissions(ctx, before["submitted"])[0]["udh"]["ref"]
        expect(sent == [p.replace("{ref}", ref) for p in pdus], "sent %r" % sent)
    return check


SMS_TEXT_ROWS = [
    ("SMS: " + name, "SEND_SMS,%s,%s,%s" % (SMSC, SMS_TO, field), check_sms_parts(text, parts))
    for name, field, text, parts in [
        ("commas in the text", "Hi, see you at 5, ok?", "Hi, see you at 5, ok?", 1),
        ("a quoted text with commas", '"Hi, there, friend"', "Hi, there, friend", 1),
        ("200 Chinese characters in three parts", CHINESE_200, CHINESE_200, 3),
        ("exactly ten parts", TEN_PARTS, TEN_PARTS, 10),
        ("ten parts and one unit, refused", TEN_PARTS + "y", None, 0),
    ]
] + [("SMS: the same PDUs as before for %r" % text[:12], "SEND_SMS,%s,%s,%s" % (SMSC, SMS_TO, text),
      check_golden(pdus)) for text, pdus in GOLDEN]


TABLE = [
    ("JSON with msg_id", json_message(msg_id="m-1", cmd_to_send="AT"),
     lambda r, c, b: modem_ok(with_id(r, "m-1"))),
    ("JSON with a numeric msg_id", '{"msg_id":42,"cmd_to_send":"AT"}',
     lambda r, c, b: modem_ok(with_id(r, "42"))),
    ("JSON with an empty msg_id", json_message(msg_id="", cmd_to_send="AT"),
     lambda r, c, b: modem_ok(with_id(r, ""))),
    # json.dumps writes everything past ASCII as \u escapes, surrogate pairs
    # for what lies beyond 16 bits: the SMS must carry the text itself.
    ("SEND_SMS from json.dumps escapes",
     json.dumps({"msg_id": "sms-u", "cmd_to_send": "SEND_SMS,%s,+8613912345678,你好😀" % SMSC}),
     lambda r, c, b: (expect(with_id(r, "sms-u") == "OK", r),
                      check_sms("+8613912345678", "你好😀")(r, c, b))),
    ("JSON without msg_id: bare answer", json_message(cmd_to_send="ATI"),
     lambda r, c, b: (expect(not r.startswith("{"), "JSON: %r" % r), modem_ok(r, "Model"))),
    ("JSON without cmd_to_send", json_message(msg_id="m-2"),
     lambda r, c, b: expect(r == "ERROR: 无法解析命令", repr(r))),
    ("JSON whose cmd_to_send is no text", '{"msg_id":"m-3","cmd_to_send":{"x":1}}',
     lambda r, c, b: expect(r == "ERROR: 无法解析命令", repr(r))),
    ("plain with CR LF", "AT+CSQ\r\n",
     lambda r, c, b: (modem_ok(plain_ok(r), "+CSQ:"),
                      expect(new_commands(c, b["commands"]) == ["AT+CSQ"],
                             repr(new_commands(c, b["commands"]))))),
    ("plain answered ERROR", "AT+NOSUCH",
     lambda r, c, b: expect(plain_failed(r).rstrip().endswith("ERROR"), r)),
    ("ENC: without a key is carried out as it is",
     json_message(msg_id="e-1", cmd_to_send="ENC:QUJDREVGR0hJSktM"),
     lambda r, c, b: (expect(with_id(r, "e-1").rstrip().endswith("ERROR"), r),
                      expect(new_commands(c, b["commands"])[:1] == ["ENC:QUJDREVGR0hJSktM"],
                             repr(new_commands(c, b["commands"]))))),
    ("CMD( with )", "CMD(echo hello; echo world >&2) ignored",
     lambda r, c, b: expect(plain_ok(r) == "hello\nworld\nOK", r)),
    ("CMD( without )", "CMD(echo hello",
     lambda r, c, b: expect(plain_ok(r) == "CMD语法错误", r)),
    ("CMD() runs an empty command", "CMD()",
     lambda r, c, b: expect(plain_failed(r) == "\nERROR", r)),
    ("SEND_SMS with three fields", "SEND_SMS,%s,+8613912345678" % SMSC,
     lambda r, c, b: (expect(plain_failed(r) == "参数不足\nERROR", r),
                      expect(c.sim.submitted()[b["submitted"]:] == [], "something was sent"))),
    ("SEND_SMS", "SEND_SMS,%s,+8613912345678,Hello 你好" % SMSC,
     lambda r, c, b: (expect(plain_ok(r) == "OK", r),
                      check_sms("+8613912345678", "Hello 你好")(r, c, b))),
    ("SEND_SMS with commas in the text, msg_id",
     json_message(msg_id="sms-2",
                  cmd_to_send="SEND_SMS,%s,+8613711112222,first part,second," % SMSC),
     lambda r, c, b: (expect(with_id(r, "sms-2") == "OK", r),
                      check_sms("+8613711112222", "first part,second,")(r, c, b))),
] + SMS_TEXT_ROWS + [
    ("output escaping past 131072 bytes, plain", BIG_OUTPUT, check_big(plain_ok)),
    ("output escaping past 131072 bytes, msg_id",
     json_message(msg_id="big", cmd_to_send=BIG_OUTPUT),
     check_big(lambda r: with_id(r, "big"))),
    # The client library fails the connection on a text message that is not
    # UTF-8, so getting this reply at all is part of the check.
    ("output that is not UTF-8", "CMD(printf 'a\\377b\\344\\270')",
     lambda r, c, b: expect(plain_ok(r) == "a\ufffdb\ufffd\ufffd\nOK", r)),
    ("100000-deep nesting", deep_message,
     lambda r, c, b: expect(r == "ERROR: 无法解析命令", repr(r))),
    ("answers after the deep message", json_message(msg_id="m-4", cmd_to_send="AT"),
     lambda r, c, b: modem_ok(with_id(r, "m-4"))),
    ("sealed command, sealed reply", sealed_command, check_sealed),
    ("plain reply sealed while the key is set", "AT",
     lambda r, c, b: modem_ok(open_reply(plain_ok(r)))),
    ("ERROR tested before sealing", "AT+NOSUCH",
     lambda r, c, b: expect(open_reply(plain_failed(r)).rstrip().endswith("ERROR"), r)),
]


async def run_table(ctx, results):
    ws = None
    try:
        for name, message, check in TABLE:
            if ws is None:
                ws = await websockets.connect(ctx.tarvex.uri, max_size=None)
            if callable(message):
                message = message(ctx)
            before = {"commands": len(ctx.sim.commands()),
                      "submitted": len(ctx.sim.submitted())}
            try:
                reply = await exchange(ws, message)
                check(reply, ctx, before)
                results.ok(name)
            except (CheckFailed, asyncio.TimeoutError) as e:
                results.failed(name, e)
            except websockets.exceptions.ConnectionClosed as e:
                # The server (or the client library, over a bad frame) ended
                # the connection: this row failed, the next ones get a new one.
                results.failed(name, "connection closed: %s" % e)
                ws = None
    finally:
        if ws is not None:
            await ws.close()


async def each_client_seals_with_its_own_key(ctx):
    # A sealing key belongs to the connection that sent it: another tab that
    # never sent one reads its replies plain, and clears nobody else's key.
    async with websockets.connect(ctx.tarvex.uri) as sealer, \
            websockets.connect(ctx.tarvex.uri) as other:
        modem_ok(open_reply(with_id(await exchange(sealer, sealed_command(ctx)), "s-1")))
        answer = plain_ok(await exchange(other, "AT"))
        expect(not answer.startswith("ENC:"), "sealed for a client without a key: %r" % answer)
        modem_ok(answer)
        modem_ok(with_id(await exchange(other, json_message(msg_id="o-1", cmd_to_send="AT")),
                         "o-1"))
        # The sealer's key stays its own across requests that do not repeat it.
        modem_ok(open_reply(plain_ok(await exchange(sealer, "AT"))))
        # An empty key clears the sender's own key only.
        modem_ok(with_id(await exchange(other, json_message(msg_id="o-2", cmd_to_send="AT",
                                                            pub_key="")), "o-2"))
        modem_ok(open_reply(with_id(await exchange(sealer, json_message(msg_id="s-2",
                                                                        cmd_to_send="AT")),
                                    "s-2")))
        modem_ok(with_id(await exchange(sealer, json_message(msg_id="s-3", cmd_to_send="AT",
                                                             pub_key="")), "s-3"))
        modem_ok(plain_ok(await exchange(sealer, "AT")))


async def binary_message_gets_no_reply(ctx):
    async with websockets.connect(ctx.tarvex.uri) as ws:
        await ws.send(b"AT")
        # Messages of one connection are handled in order: had the binary
        # message been answered, that reply would come first.
        reply = await exchange(ws, json_message(msg_id="after-binary", cmd_to_send="AT"))
        modem_ok(with_id(reply, "after-binary"))
        expect("收到非文本消息，类型: 2，忽略" in ctx.tarvex.log(), "no log line for it")


async def clients_get_their_own_replies(ctx):
    async def client(n):
        async with websockets.connect(ctx.tarvex.uri) as ws:
            for i in range(3):
                await ws.send(json_message(msg_id="c%d-%d" % (n, i), cmd_to_send="CMD(echo %d)" % n))
            for i in range(3):
                reply = await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT_S)
                expect(with_id(reply, "c%d-%d" % (n, i)) == "%d\nOK" % n, reply)
    await asyncio.gather(*(client(n) for n in range(4)))


def raw_connect(port):
    """A WebSocket client of our own, for frames the library will not send."""
    s = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT_S)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        expect(chunk, "handshake cut short")
        head += chunk
    expect(head.startswith(b"HTTP/1.1 101"), "handshake %r" % head)
    return s


def raw_send_text(s, payload):
    mask = os.urandom(4)
    header = bytes([0x81, 0x80 | len(payload)]) if len(payload) < 126 else \
        bytes([0x81, 0x80 | 126]) + len(payload).to_bytes(2, "big")
    s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def raw_receive(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        expect(chunk, "connection closed")
        data += chunk
    return data


def raw_read_frame(s):
    b0, b1 = raw_receive(s, 2)
    length = b1 & 0x7F
    if length == 126:
        length = int.from_bytes(raw_receive(s, 2), "big")
    elif length == 127:
        length = int.from_bytes(raw_receive(s, 8), "big")
    return b0 & 0x0F, raw_receive(s, length)


async def text_frame_not_utf8(ctx):
    def run():
        with raw_connect(ctx.tarvex.ws_port) as s:
            raw_send_text(s, b'{"msg_id":"r\xff","cmd_to_send":"AT"}')
            opcode, payload = raw_read_frame(s)
            expect(opcode == 1, "opcode %d" % opcode)
            reply = payload.decode("utf-8")  # strict: the reply must be UTF-8
            obj = as_object(reply, ["msg_id", "msg_check", "result"])
            expect(obj["msg_id"] == "r\ufffd", "msg_id %r" % obj["msg_id"])
            modem_ok(obj["result"])
    await asyncio.get_running_loop().run_in_executor(None, run)


async def key_not_in_log(ctx):
    log = ctx.tarvex.log()
    expect(KEY not in log, "the key is in the log")
    expect('"pub_key": "***"' in log, "no masked key in the log")


async def allow_list_empty_by_default(ctx):
    await refused(ctx.tarvex.uri, ALLOWED_ORIGIN)


UNPROTECTED_WARNING = "] WARN 未设置访问令牌"


async def unprotected_warning_once(ctx):
    log = ctx.tarvex.log()
    expect(log.count(UNPROTECTED_WARNING) == 1, "warning lines: %d" % log.count(UNPROTECTED_WARNING))
    async with websockets.connect(ctx.tarvex.uri) as ws:
        info = with_id(await exchange(ws, json_message(msg_id="i", cmd_to_send="SERVER_INFO")), "i")
        expect(info == "ALLOW_SHELL=true\nSHELL_TIMEOUT=60\nBUSY=none\nOK", repr(info))


CONNECTION_CASES = [
    ("each client's replies are sealed with its own key only",
     each_client_seals_with_its_own_key),
    ("binary message: no reply", binary_message_gets_no_reply),
    ("four clients at once get their own replies", clients_get_their_own_replies),
    ("raw text frame that is not UTF-8", text_frame_not_utf8),
    ("the key is masked in the log", key_not_in_log),
    ("no ORIGINS: other origins refused", allow_list_empty_by_default),
    ("no token: accepted, one warning line; SERVER_INFO says the shell is on",
     unprotected_warning_once),
]


# ---- the servers ----------------------------------------------------------

async def refused(uri, origin):
    try:
        async with websockets.connect(uri, origin=origin):
            pass
    except websockets.exceptions.InvalidStatusCode as e:
        expect(e.status_code == 403, "status %d" % e.status_code)
        return
    raise CheckFailed("origin %s was accepted" % origin)


async def accepted(uri, origin):
    async with websockets.connect(uri, origin=origin) as ws:
        modem_ok(with_id(await exchange(ws, json_message(msg_id="o", cmd_to_send="AT")), "o"))


def http_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


async def serves_web_root(ctx):
    def run():
        for path, name in (("/", "index.html"), ("/app.js", "app.js"), ("/seal.js", "seal.js")):
            with open(os.path.join(WEB_ROOT, name), "rb") as f:
                want = f.read()
            status, _, body = http_get(ctx.tarvex.http_port, path)
            expect(status == 200 and body == want, "%s: %d, %d bytes" % (path, status, len(body)))
    await asyncio.get_running_loop().run_in_executor(None, run)


async def origins(ctx):
    uri = ctx.tarvex.uri
    await refused(uri, FOREIGN_ORIGIN)
    await accepted(uri, ALLOWED_ORIGIN)
    # The console page as tarvex serves it: same local host as the socket.
    await accepted(uri, "http://127.0.0.1:%d" % ctx.tarvex.http_port)
    # Not a browser: no Origin at all.
    await accepted(uri, None)


SERVER_CASES = [
    ("HTTP serves ./web, index.html at /", serves_web_root),
    ("foreign Origin refused, ORIGINS and the console's own page accepted", origins),
]


# ---- access token and ALLOW_SHELL ----------------------------------------

TOKEN = base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()
AUTH_EXTRA = {"AUTH": {"TOKEN": TOKEN}, "ALLOW_SHELL": False}
UNAUTHORIZED = b"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
DELAY_S = 2.0  # WSS_FAIL_DELAY_MS
FAIL_LIMIT = 5  # WSS_FAIL_LIMIT


def raw_handshake(port, target="/", protocols=None, origin=None, source="127.0.0.1"):
    """One upgrade request from the source address; the whole answer (the
    server closes after a refusal) or the head of a 101."""
    s = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT_S,
                                 source_address=(source, 0))
    with s:
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n" \
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" \
               % (target, port, base64.b64encode(os.urandom(16)).decode())
        if protocols is not None:
            head += "Sec-WebSocket-Protocol: %s\r\n" % protocols
        if origin is not None:
            head += "Origin: %s\r\n" % origin
        s.sendall((head + "\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer


def protocol_named(answer):
    for line in answer.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.lower() == "sec-websocket-protocol":
            return value.strip()
    return None


PERCENT_TOKEN = "".join("%%%02X" % ord(c) for c in TOKEN)
# (name, target, Sec-WebSocket-Protocol value or None, accepted, protocol named)
HANDSHAKES = [
    ("query, right", "/?token=" + TOKEN, None, True, None),
    ("query, missing", "/", None, False, None),
    ("query, percent-encoded right", "/?token=" + PERCENT_TOKEN, None, True, None),
    ("query, wrong", "/?token=" + TOKEN[::-1], None, False, None),
    ("query, empty", "/?token=", None, False, None),
    ("protocol, right", "/", "token." + TOKEN, True, None),
    ("query, prefix of the right value", "/?token=" + TOKEN[:-1], None, False, None),
    ("protocol, right with a real protocol", "/", "tarvex, token." + TOKEN, True, "tarvex"),
    ("protocol, wrong", "/", "token." + TOKEN[:-1] + "x", False, None),
    ("protocol, wrong with a real protocol", "/", "token.x, tarvex", False, None),
    ("query and protocol at once", "/?token=" + TOKEN, "token." + TOKEN, False, None),
    ("query, right among other parameters", "/?x=1&token=%s&y=2" % TOKEN, None, True, None),
]


async def handshake_table(ctx):
    port = ctx.tarvex.ws_port
    failures = []

    def run():
        refused = 0
        for name, target, protocols, accepted, protocol in HANDSHAKES:
            answer = raw_handshake(port, target, protocols)
            if accepted:
                ok = answer.startswith(b"HTTP/1.1 101 ") and protocol_named(answer) == protocol
                # The Origin check still applies: a foreign page is refused
                # with the right token, the allowed one is not.
                foreign = raw_handshake(port, target, protocols, origin=FOREIGN_ORIGIN)
                allowed = raw_handshake(port, target, protocols, origin=ALLOWED_ORIGIN)
                ok = ok and foreign.startswith(b"HTTP/1.1 403 ") and allowed.startswith(b"HTTP/1.1 101 ")
            else:
                ok = answer == UNAUTHORIZED
                refused += 1
            if not ok:
                failures.append("%s: %r" % (name, answer[:80]))
        return refused

    refused_count = await asyncio.get_running_loop().run_in_executor(None, run)
    expect(not failures, "; ".join(failures))
    log = ctx.tarvex.log()
    lines = [l for l in log.splitlines() if "WebSocket握手被拒绝 (" in l and "访问令牌" in l]
    expect(len(lines) == refused_count, "%d refusal lines for %d refusals" % (len(lines), refused_count))
    expect(all("127.0.0.1:" in l for l in lines), "a refusal line without the peer")


async def library_client(ctx):
    """python3-websockets checks the 101 as a browser would (a subprotocol
    named must be one it offered)."""
    uri = ctx.tarvex.uri
    async with websockets.connect(uri + "?token=" + TOKEN) as ws:
        expect(ws.subprotocol is None, "subprotocol %r" % ws.subprotocol)
        modem_ok(with_id(await exchange(ws, json_message(msg_id="q", cmd_to_send="AT")), "q"))
    async with websockets.connect(uri, subprotocols=["tarvex", "token." + TOKEN]) as ws:
        expect(ws.subprotocol == "tarvex", "subprotocol %r" % ws.subprotocol)
        modem_ok(with_id(await exchange(ws, json_message(msg_id="p", cmd_to_send="AT")), "p"))
    try:
        async with websockets.connect(uri, subprotocols=["tarvex", "token.nope"]):
            pass
    except websockets.exceptions.InvalidStatusCode as e:
        expect(e.status_code == 401, "status %d" % e.status_code)
    else:
        raise CheckFailed("a wrong token was accepted")


async def failing_address_slowed(ctx):
    port = ctx.tarvex.ws_port

    def timed(source, target="/?token=guess"):
        start = time.monotonic()
        answer = raw_handshake(port, target, source=source)
        return answer, time.monotonic() - start

    def run():
        for i in range(FAIL_LIMIT):
            answer, took = timed("127.0.0.3")
            expect(answer == UNAUTHORIZED and took < DELAY_S, "attempt %d: %r after %.2f s" % (i + 1, answer, took))
        answer, took = timed("127.0.0.3")
        expect(answer == UNAUTHORIZED and took >= DELAY_S * 0.9,
               "sixth attempt answered after %.2f s" % took)
        answer, took = timed("127.0.0.2")
        expect(answer == UNAUTHORIZED and took < DELAY_S, "another address waited %.2f s" % took)
        # The right token gets in at once, and clears the count.
        answer, took = timed("127.0.0.3", "/?token=" + TOKEN)
        expect(answer.startswith(b"HTTP/1.1 101 ") and took < DELAY_S / 2,
               "right token: %r after %.2f s" % (answer[:20], took))
        answer, took = timed("127.0.0.3")
        expect(took < DELAY_S, "still slowed after a success: %.2f s" % took)

    await asyncio.get_running_loop().run_in_executor(None, run)


def attack(port, source, guess, stop):
    """Connects from source again and again until stop is set: silent, or
    sending a wrong token; each connection is held until the server drops it."""
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=0.2,
                                         source_address=(source, 0))
        except OSError:
            continue
        with s:
            if guess:
                try:
                    s.sendall(("GET /?token=guess HTTP/1.1\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
                except OSError:
                    continue
            while not stop.is_set():
                try:
                    if not s.recv(4096):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break


async def owner_not_locked_out(ctx):
    port = ctx.tarvex.ws_port

    def run():
        for name, source, guess, owner in (("silent connections", "127.0.0.4", False, "127.0.0.5"),
                                           ("guessing from the owner's address", "127.0.0.6", True,
                                            "127.0.0.6")):
            stop = threading.Event()
            threads = [threading.Thread(target=attack, args=(port, source, guess, stop))
                       for _ in range(10)]
            for t in threads:
                t.start()
            try:
                time.sleep(0.3)  # let them pile up
                served = 0
                for _ in range(20):
                    start = time.monotonic()
                    answer = raw_handshake(port, "/?token=" + TOKEN, source=owner)
                    # Served at all is what the fault took away; the time
                    # leaves room for a connection request dropped in the
                    # flood and retried a second later.
                    if answer.startswith(b"HTTP/1.1 101 ") and time.monotonic() - start < 5.0:
                        served += 1
                expect(served == 20, "%s: %d of 20 owner handshakes served" % (name, served))
            finally:
                stop.set()
                for t in threads:
                    t.join()

    await asyncio.get_running_loop().run_in_executor(None, run)


async def shell_disabled(ctx):
    marker = os.path.join(ctx.tarvex.workdir, "ran-marker")
    before = len(ctx.sim.submitted())
    async with websockets.connect(ctx.tarvex.uri + "?token=" + TOKEN) as ws:
        answer = plain_failed(await exchange(ws, "CMD(touch %s)" % marker))
        expect(answer == "命令已禁用\nERROR", repr(answer))
        answer = with_id(await exchange(ws, json_message(msg_id="c", cmd_to_send="CMD(touch %s)" % marker)), "c")
        expect(answer == "命令已禁用\nERROR", repr(answer))
        expect(plain_failed(await exchange(ws, "CMD(echo hi")) == "命令已禁用\nERROR", "CMD( without )")
        expect(not os.path.exists(marker), "the shell command ran")
        info = with_id(await exchange(ws, json_message(msg_id="i", cmd_to_send="SERVER_INFO")), "i")
        expect(info == "ALLOW_SHELL=false\nBUSY=none\nOK", repr(info))
        expect(plain_ok(await exchange(ws, "SERVER_INFO\r\n")) == "ALLOW_SHELL=false\nBUSY=none\nOK", "plain SERVER_INFO")
        modem_ok(plain_ok(await exchange(ws, "AT+CSQ")), "+CSQ:")
        answer = plain_ok(await exchange(ws, "SEND_SMS,%s,+8613912345678,still works" % SMSC))
        expect(answer == "OK", repr(answer))
    got = [pdu_oracle.decode(p) for p in ctx.sim.submitted()[before:]]
    expect(len(got) == 1 and got[0]["text"] == "still works", "submissions %r" % got)


PING_AFTER_S = 30.0  # WSS_IDLE_PING_MS
CLOSE_AFTER_S = 30.0  # WSS_IDLE_CLOSE_MS
MESSAGE_PAUSE_S = 10.0  # WSS_MESSAGE_TIMEOUT_MS
MAX_CLIENTS = 8


def raw_open(port):
    """A connection that has completed its handshake, or None."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            s.close()
            return None
        head += chunk
    if not head.startswith(b"HTTP/1.1 101 "):
        s.close()
        return None
    return s


def until_closed(s, limit_s):
    """Reads until the server closes; what arrived and when, or None at the limit."""
    got = b""
    start = time.monotonic()
    s.settimeout(0.5)
    while time.monotonic() - start < limit_s:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            return got, time.monotonic() - start
        got += chunk
    return None


async def stalled_message(ctx):
    def run():
        s = raw_open(ctx.tarvex.ws_port)
        expect(s is not None, "no handshake")
        with s:
            # A text frame announcing 16 MiB (64-bit length), masked with key 0, three bytes of it.
            s.sendall(bytes([0x81, 0xFF]) + (16 * 1024 * 1024).to_bytes(8, "big") + b"\0\0\0\0abc")
            ended = until_closed(s, MESSAGE_PAUSE_S + 10)
            expect(ended is not None, "still open %.0f s later" % (MESSAGE_PAUSE_S + 10))
            got, took = ended
            expect(got == b"" and MESSAGE_PAUSE_S - 1 <= took, "%r after %.1f s" % (got, took))

    await asyncio.get_running_loop().run_in_executor(None, run)


async def vanished_peers(ctx):
    port = ctx.tarvex.ws_port

    def run():
        peers = [raw_open(port) for _ in range(MAX_CLIENTS)]
        expect(all(peers), "the eight did not all open")
        try:
            expect(raw_open(port) is None, "a ninth got in while eight were open")
            # The peers never answer: each gets a PING, then is closed.
            for i, s in enumerate(peers):
                ended = until_closed(s, PING_AFTER_S + CLOSE_AFTER_S + 15)
                expect(ended is not None, "peer %d still held" % i)
                got, _ = ended
                expect(got[:2] == b"\x89\x04", "peer %d got %r before the close" % (i, got))
            expect(raw_open(port) is not None, "no place free after the peers were dropped")
        finally:
            for s in peers:
                if s:
                    s.close()

    await asyncio.get_running_loop().run_in_executor(None, run)


PEER_CASES = [
    ("a message announced but never sent ends its connection", stalled_message),
    ("eight vanished peers are pinged and dropped, freeing their places", vanished_peers),
]


AUTH_CASES = [
    ("handshake table: query and protocol forms, with the Origin check", handshake_table),
    ("python3-websockets: both forms, the chosen protocol, a 401", library_client),
    ("five failures slow the sixth, not another address", failing_address_slowed),
    ("silent connections and token guessing leave the owner 20 of 20", owner_not_locked_out),
    ("ALLOW_SHELL false: CMD( refused and not run; AT, SMS, SERVER_INFO answer", shell_disabled),
]


def token_never_logged(tarvex, results):
    log = tarvex.log()
    secrets = [TOKEN, TOKEN[:-1], PERCENT_TOKEN]
    if any(s in log for s in secrets):
        results.failed("the token is nowhere in the log", "found in the log")
    elif UNPROTECTED_WARNING in log:
        results.failed("the token is nowhere in the log", "warned as unprotected")
    else:
        results.ok("the token is nowhere in the log")


async def run_cases(ctx, cases, results):
    for name, case in cases:
        try:
            await case(ctx)
            results.ok(name)
        except (CheckFailed, asyncio.TimeoutError, OSError,
                websockets.exceptions.WebSocketException) as e:
            results.failed(name, "%s: %s" % (type(e).__name__, e))


# ---- a modem port that the modem manager names later ---------------------

NOT_FOUND = "尚未找到调制解调器串口\nERROR"
STOP_PROMPT_S = 3.0  # well inside procd's 5 s before SIGKILL
# Runs tarvex with an /etc of its own (an overlay over the real one, whose
# changes stay in the test's directory), without /etc/config/qmodem; execs
# the rest, so tarvex keeps the process id and /proc/<pid>/root/etc is its.
OVERLAY_ETC = r"""
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
mkdir -p /etc/config && rm -f /etc/config/qmodem || exit 91
shift 2
exec "$@"
"""


def overlay_etc(work):
    upper, overlay_work = os.path.join(work, "etc-upper"), os.path.join(work, "etc-work")
    os.mkdir(upper)
    os.mkdir(overlay_work)
    return ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", OVERLAY_ETC,
            "launcher", upper, overlay_work]


def modem_later(tarvex, sim, results):
    def check(name, fn):
        try:
            fn()
            results.ok(name)
        except (CheckFailed, asyncio.TimeoutError, OSError,
                websockets.exceptions.WebSocketException) as e:
            results.failed(name, "%s: %s" % (type(e).__name__, e))

    def page_served():
        with open(os.path.join(WEB_ROOT, "index.html"), "rb") as f:
            want = f.read()
        status, _, body = http_get(tarvex.http_port, "/")
        expect(status == 200 and body == want, "/: %d, %d bytes" % (status, len(body)))

    async def commands():
        async with websockets.connect(tarvex.uri) as ws:
            for command in ("AT", "SMS_LIST", "SEND_SMS,%s,+8613912345678,hi" % SMSC):
                error = plain_failed(await exchange(ws, command))
                expect(error == NOT_FOUND, "%s: %r" % (command, error))
            expect(plain_ok(await exchange(ws, "SERVER_INFO")).startswith("ALLOW_SHELL="),
                   "SERVER_INFO")
            expect(not sim.commands(), "the modem heard %r" % sim.commands())
            # The modem manager names the port: the next command uses it.
            etc = "/proc/%d/root/etc/config/qmodem" % tarvex.proc.pid
            with open(etc, "w") as f:
                f.write("config modem-device 'modem1'\n\toption at_port '%s'\n" % sim.port)
            modem_ok(plain_ok(await exchange(ws, "ATI")), "Modem Simulator")

    def stops_promptly():
        started = time.monotonic()
        code = tarvex.stop()
        took = time.monotonic() - started
        expect(code == 0 and took < STOP_PROMPT_S, "status %r after %.1f s" % (code, took))

    check("page served while the port is looked for", page_served)
    check("commands answered not found, then the port the file names is used",
          lambda: asyncio.run(commands()))
    check("the port found is logged", lambda: expect(
        "从qmodem配置读取到串口: " + sim.port in tarvex.log(), "no line"))
    check("SIGTERM ends it within %.0f s" % STOP_PROMPT_S, stops_promptly)


def main():
    scenario = sys.argv[1] if len(sys.argv) > 1 else ""
    if scenario not in ("direct", "tom_modem", "servers", "auth", "peers", "modem_later"):
        print(__doc__)
        return 2
    if scenario == "modem_later":
        return run_main("direct", modem_later, serial_port="qmodem", wrapper=overlay_etc)

    def body(tarvex, sim, results):
        ctx = Context(tarvex, sim)
        if scenario == "servers":
            asyncio.run(run_cases(ctx, SERVER_CASES, results))
        elif scenario == "auth":
            asyncio.run(run_cases(ctx, AUTH_CASES, results))
        elif scenario == "peers":
            asyncio.run(run_cases(ctx, PEER_CASES, results))
        else:
            asyncio.run(run_table(ctx, results))
            asyncio.run(run_cases(ctx, CONNECTION_CASES, results))
        code = tarvex.stop()
        if code == 0:
            results.ok("stops with status 0 on SIGTERM")
        else:
            results.failed("stops with status 0 on SIGTERM", "status %r" % code)
        if scenario == "auth":
            token_never_logged(tarvex, results)

    mode = "tom_modem" if scenario == "tom_modem" else "direct"
    allowed = [ALLOWED_ORIGIN] if scenario in ("servers", "auth") else None
    extra = AUTH_EXTRA if scenario == "auth" else None
    return run_main(mode, body, allowed, extra)


if __name__ == "__main__":
    sys.exit(main())
