#!/usr/bin/python3
"""The console's SMS inbox and long messages end to end: the real tarvex
against the simulated modem, driven by python3-websockets, with every PDU
read back by python3-gammu (a decoder nobody here wrote).

usage: tarvex_inbox_e2e.py MODE      MODE: direct | tom_modem

The storage is built here, by hand from the PDU layout, independently of the
C++ builder: a 7-bit message, UCS-2 ones (Chinese, an emoji), an 8-bit one,
a three-part message stored out of order, two senders that share one
reference, and an entry that cannot be decoded. SMS_LIST must answer what
gammu reads from the same PDUs; SMS_DELETE must leave exactly the other
entries; bad index lists must not reach the modem; long SEND_SMS texts must
arrive as linked parts.

environment: as tarvex_protocol_e2e.py. Closes with "N passed, N failed".
"""
import asyncio
import json
import os
import sys

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import pdu_oracle  # noqa: E402  (python3-gammu)
import tarvex_protocol_e2e as proto  # noqa: E402  (the reply checks)
from tarvex_run import run_main  # noqa: E402  (the tarvex runner and main)

expect = proto.expect
CheckFailed = proto.CheckFailed
SMSC = "+8613800138000"

# ---- SMS-DELIVER PDUs, built from the layout -------------------------------


def semi_octets(digits):
    if len(digits) % 2:
        digits += "F"
    return "".join(digits[i + 1] + digits[i] for i in range(0, len(digits), 2))


def address(number):
    digits = number.lstrip("+")
    toa = "91" if number.startswith("+") else "81"
    return "%02X" % len(digits) + toa + semi_octets(digits)


def bcd(value):
    return "%d%d" % (value % 10, value // 10)


def stamp(when, zone_quarters):
    y, mo, d, h, mi, s = when
    zone = bcd(abs(zone_quarters))
    if zone_quarters < 0:
        zone = zone[0] + "%X" % (int(zone[1]) | 8)
    return "".join(bcd(v) for v in (y % 100, mo, d, h, mi, s)) + zone


def pack_septets(text):
    bits, n, out = 0, 0, bytearray()
    for ch in text:
        bits |= ord(ch) << n
        n += 7
        while n >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            n -= 8
    if n:
        out.append(bits)
    return out.hex().upper()


def deliver(sender, when, zone, coding, text, concat=None):
    """coding: gsm7 (ASCII letters only), ucs2 or data8 (text as latin-1 bytes)."""
    udh = "" if concat is None else "050003%02X%02X%02X" % concat
    if coding == "gsm7":
        dcs, ud, udl = "00", pack_septets(text), len(text)
    elif coding == "ucs2":
        dcs, ud = "08", udh + text.encode("utf-16-be").hex().upper()
        udl = len(ud) // 2
    else:
        dcs, ud = "04", udh + text.encode("latin-1").hex().upper()
        udl = len(ud) // 2
    first = "44" if concat else "04"
    smsc = "91" + semi_octets(SMSC[1:])
    return ("%02X" % (len(smsc) // 2) + smsc + first + address(sender) + "00" + dcs +
            stamp(when, zone) + "%02X" % udl + ud)


LONG = ["第一部分：这是一条很长的短信，", "第二部分，中间的内容😀，", "第三部分，结束。"]
STORAGE = [
    # (index, pdu, zone in quarter hours)
    (0, deliver("+8613912345678", (2024, 5, 13, 12, 34, 50), 32, "gsm7",
                "No ERROR here, code 4711"), 32),
    (1, deliver("10086", (2024, 5, 13, 9, 0, 0), -20, "ucs2", "你好，世界！余额不足😀"), -20),
    (2, deliver("+447700900123", (2024, 5, 12, 8, 0, 0), 0, "data8", "data: ABC"), 0),
    (3, deliver("+8613800000001", (2024, 5, 14, 10, 0, 2), 32, "ucs2", LONG[2], (0x42, 3, 3)), 32),
    (4, deliver("+8613800000001", (2024, 5, 14, 10, 0, 0), 32, "ucs2", LONG[0], (0x42, 3, 1)), 32),
    (5, deliver("+8613800000001", (2024, 5, 14, 10, 0, 1), 32, "ucs2", LONG[1], (0x42, 3, 2)), 32),
    (6, deliver("+8613700000006", (2024, 5, 11, 7, 0, 0), 32, "ucs2", "甲的第一段", (0x99, 2, 1)), 32),
    (7, deliver("+8613700000007", (2024, 5, 11, 8, 0, 0), 32, "ucs2", "乙的第一段", (0x99, 2, 1)), 32),
    (8, deliver("+8613700000007", (2024, 5, 11, 8, 0, 1), 32, "ucs2", "乙的第二段", (0x99, 2, 2)), 32),
    (9, "07911326040000F0040B9113", None),  # too short for what it announces
]
ZONES = {index: zone for index, _, zone in STORAGE}
PDUS = {index: pdu for index, pdu, _ in STORAGE}


def offset_text(quarters):
    minutes = quarters * 15
    return "%s%02d:%02d" % ("-" if minutes < 0 else "+", abs(minutes) // 60, abs(minutes) % 60)


def check_against_gammu(messages):
    """Every decodable message of the answer, field by field, against gammu."""
    by_first = {}
    for m in messages:
        expect(set(m) >= {"indices", "sender", "time", "text", "parts", "total", "missing",
                          "unread", "undecodable"}, "members %r" % sorted(m))
        by_first[m["indices"][0]] = m
    expect(sorted(by_first) == [0, 1, 2, 4, 6, 7, 9], "messages start at %r" % sorted(by_first))

    bad = by_first[9]
    expect(bad["undecodable"] and bad["pdu"] == PDUS[9], "undecodable entry %r" % bad)

    groups = {0: [0], 1: [1], 2: [2], 4: [4, 5, 3], 6: [6], 7: [7, 8]}
    totals = {4: 3, 6: 2, 7: 2}
    for first, indices in groups.items():
        m = by_first[first]
        decoded = [pdu_oracle.decode(PDUS[i]) for i in indices]
        expect(all(d["ok"] for d in decoded), "gammu refused %r" % decoded)
        expect(m["indices"] == indices, "indices %r, want %r" % (m["indices"], indices))
        expect(not m["undecodable"], "undecodable %r" % m)
        expect(m["sender"] == decoded[0]["number"], "sender %r, gammu %r" %
               (m["sender"], decoded[0]["number"]))
        # gammu drops the zone: the clock time is its, the offset the one built in.
        want_time = decoded[0]["datetime"].replace(" ", "T") + offset_text(ZONES[first])
        expect(m["time"] == want_time, "time %r, want %r" % (m["time"], want_time))
        total = totals.get(first, 1)
        for d in decoded:
            if total > 1:
                expect(d["udh"] and d["udh"]["total"] == total, "gammu header %r" % d["udh"])
        text = "".join(d["text"] for d in decoded)
        if decoded[0]["coding"] == "8bit":
            # Data bytes show as themselves where printable, "." otherwise.
            text = "".join(c if " " <= c <= "~" else "." for c in text)
        if total > len(indices):
            text += "[…]" * (total - len(indices))
        expect(m["text"] == text, "text %r, gammu %r" % (m["text"], text))
        expect(m["total"] == total and m["parts"] == len(indices),
               "parts %r/%r" % (m["parts"], m["total"]))
        expect(m["missing"] == list(range(len(indices) + 1, total + 1)), "missing %r" % m["missing"])
    expect(by_first[4]["text"] == "".join(LONG), "joined %r" % by_first[4]["text"])
    # Newest first by the instant (09:00 at -05:00 is after 12:34 at +08:00);
    # the undecodable entry last.
    order = [m["indices"][0] for m in messages]
    expect(order == [4, 1, 0, 2, 7, 6, 9], "order %r" % order)


def listing(answer):
    expect(answer.endswith("\nOK"), "status line: %r" % answer[-40:])
    return json.loads(answer[:-len("\nOK")])


def storage(sim):
    """The simulator's storage: index -> PDU."""
    words = sim.control("list").split()
    return {int(w.split(":")[0]): w.split(":")[2] for w in words}


# ---- the cases --------------------------------------------------------------


class Ctx:
    def __init__(self, tarvex, sim):
        self.tarvex, self.sim = tarvex, sim


async def request(ctx, command, msg_id="r"):
    async with websockets.connect(ctx.tarvex.uri, max_size=None) as ws:
        reply = await proto.exchange(ws, proto.json_message(msg_id=msg_id, cmd_to_send=command))
    return proto.with_id(reply, msg_id)


async def plain(ctx, command):
    async with websockets.connect(ctx.tarvex.uri, max_size=None) as ws:
        return await proto.exchange(ws, command)


async def list_matches_gammu(ctx):
    for index, pdu, _ in STORAGE:
        ctx.sim.control("store", str(index), pdu)
    messages = listing(await request(ctx, "SMS_LIST"))
    check_against_gammu(messages)
    unread = sorted(m["indices"][0] for m in messages if m["unread"])
    expect(unread == [0, 1, 2, 4, 6, 7, 9], "unread %r" % unread)
    commands = ctx.sim.commands()
    expect(commands[-2:] == ["AT+CMGF=0", "AT+CMGL=4"], "modem heard %r" % commands[-2:])
    # Listed once, read since: the same messages, none unread.
    again = listing(await request(ctx, "SMS_LIST"))
    expect([m["indices"] for m in again] == [m["indices"] for m in messages], "second listing")
    expect(not any(m["unread"] for m in again), "still unread after listing")


async def plain_form_is_a_success(ctx):
    # The word ERROR inside a message must not turn the listing into a failure.
    messages = listing(proto.plain_ok(await plain(ctx, "SMS_LIST")))
    expect(any("ERROR" in m["text"] for m in messages), "the 7-bit text lost its word")


async def delete_leaves_the_others(ctx):
    answer = await request(ctx, "SMS_DELETE,4,5,3,0")
    expect(answer == "4: OK\n5: OK\n3: OK\n0: OK\nOK", "answer %r" % answer)
    left = storage(ctx.sim)
    expect(sorted(left) == [1, 2, 6, 7, 8, 9], "storage %r" % sorted(left))
    expect(all(left[i] == PDUS[i] for i in left), "an entry changed")
    messages = listing(await request(ctx, "SMS_LIST"))
    expect(sorted(m["indices"][0] for m in messages) == [1, 2, 6, 7, 9], "listing after delete")


async def with_fault(ctx, fault, send):
    """send() while the simulator misbehaves as fault (control words) says."""
    ctx.sim.control(*fault)
    try:
        return await send()
    finally:
        ctx.sim.control("reset-faults")


async def a_failed_index_fails_the_request(ctx):
    answer = await with_fault(ctx, ("fail", "AT+CMGD=7", "+CMS ERROR: 321"),
                              lambda: request(ctx, "SMS_DELETE,8,7"))
    expect(answer == "8: OK\n7: +CMS ERROR: 321\nERROR", "answer %r" % answer)
    expect(sorted(storage(ctx.sim)) == [1, 2, 6, 7, 9], "storage %r" % sorted(storage(ctx.sim)))


async def bad_index_lists_touch_nothing(ctx):
    before = len(ctx.sim.commands())
    stored = storage(ctx.sim)
    too_many = "SMS_DELETE," + ",".join(str(i) for i in range(51))
    for command in ("SMS_DELETE", "SMS_DELETE,", "SMS_DELETE,1,", "SMS_DELETE,a",
                    "SMS_DELETE, 1", "SMS_DELETE,1;AT+CFUN=0", "SMS_DELETE,-1",
                    "SMS_DELETE,123456", too_many):
        answer = proto.plain_failed(await plain(ctx, command))
        expect(answer == "参数错误\nERROR", "%s: %r" % (command[:40], answer))
    expect(len(ctx.sim.commands()) == before, "the modem heard %r" % ctx.sim.commands()[before:])
    expect(storage(ctx.sim) == stored, "the storage changed")


async def list_failures(ctx):
    for fault, want in ((("fail", "AT+CMGF", "ERROR"), "AT+CMGF=0 未返回OK\nERROR"),
                        (("fail", "AT+CMGL", "+CMS ERROR: 302"),
                         "读取短信列表失败: +CMS ERROR: 302\nERROR")):
        answer = await with_fault(ctx, fault, lambda: request(ctx, "SMS_LIST"))
        expect(answer == want, "answer %r" % answer)


def check_linked(pdus, text):
    decoded = [pdu_oracle.decode(p) for p in pdus]
    expect(all(d["ok"] and d["udh"] for d in decoded), "decoded %r" % decoded)
    refs = {d["udh"]["ref"] for d in decoded}
    expect(len(refs) == 1, "references %r" % refs)
    expect([d["udh"]["part"] for d in decoded] == list(range(1, len(pdus) + 1)), "part numbers")
    expect(all(d["udh"]["total"] == len(pdus) for d in decoded), "part counts")
    joined = "".join(d["text"] for d in decoded)
    expect(joined == text, "joined %r" % joined)
    return refs.pop()


async def long_sms_goes_out_in_parts(ctx):
    text = "长短信" * 10 + "a" * 120  # 150 characters in 210 bytes
    before = len(ctx.sim.submitted())
    answer = await request(ctx, "SEND_SMS,%s,+8613912345678,%s" % (SMSC, text))
    expect(answer == "分段 1/3: OK\n分段 2/3: OK\n分段 3/3: OK\nOK", "answer %r" % answer)
    check_linked(ctx.sim.submitted()[before:], text)


async def refused_part_fails_the_request(ctx):
    before = len(ctx.sim.submitted())
    reply = await with_fault(ctx, ("submit-error", "500", "1"),
                             lambda: plain(ctx, "SEND_SMS,%s,+8613912345678,%s" % (SMSC, "x" * 150)))
    answer = proto.plain_failed(reply)
    expect(answer == "分段 1/3: OK\n分段 2/3: SEND_FAIL: +CMS ERROR: 500\n分段 3/3: 未发送\nERROR",
           "answer %r" % answer)
    expect(len(ctx.sim.submitted()) - before == 2, "submissions %r" % ctx.sim.submitted()[before:])


CASES = [
    ("SMS_LIST answers what gammu reads, joined", list_matches_gammu),
    ("SMS_LIST in the plain form", plain_form_is_a_success),
    ("SMS_DELETE leaves exactly the other entries", delete_leaves_the_others),
    ("SMS_DELETE reports a refused index", a_failed_index_fails_the_request),
    ("bad index lists never reach the modem", bad_index_lists_touch_nothing),
    ("SMS_LIST when the modem refuses", list_failures),
    ("a 150-character SEND_SMS arrives as three linked parts", long_sms_goes_out_in_parts),
    ("a refused part fails the request", refused_part_fails_the_request),
]


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode not in ("direct", "tom_modem"):
        print(__doc__)
        return 2
    return run_main(mode, lambda tarvex, sim, results: asyncio.run(
        proto.run_cases(Ctx(tarvex, sim), CASES, results)))


if __name__ == "__main__":
    sys.exit(main())
