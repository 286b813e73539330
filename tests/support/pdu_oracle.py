#!/usr/bin/python3
"""Decodes SMS PDUs with Debian's python3-gammu, a decoder nobody here wrote,
so that tests can check our PDU builder and our SMS submission against it.

Usage: pdu_oracle.py [--fields] [HEX ...]   (no HEX arguments: one per stdin line)

Each PDU is hex with its service-centre address first (SMS-DELIVER as a modem
lists it, or SMS-SUBMIT as sent with AT+CMGS). For each, one output line:
  default   a JSON object: ok, type, smsc, number, text, coding, datetime
            ("YYYY-MM-DD HH:MM:SS" or ""), udh {ref, ref16, part, total} or
            null, length; or {"ok": false, "error": ...}
  --fields  "ok" then KEY=VALUE words with every VALUE as hex of its UTF-8
            bytes (for callers without a JSON reader), or "error HEXMESSAGE"
Known faults of gammu (see the testing guide): the time zone is dropped,
7-bit extension characters decode with junk, years 90-99 come out as 2080s.
"""
import json
import sys

import gammu

CONCAT_TYPES = {
    "ConcatenatedMessages": False,
    "ConcatenatedMessages16bit": True,
}


def decode(hex_pdu):
    try:
        msg = gammu.DecodePDU(bytes.fromhex(hex_pdu.strip()), True)
    except Exception as exc:  # gammu refuses with its own error types
        return {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
    udh = msg.get("UDH") or {}
    concat = None
    if udh.get("Type") in CONCAT_TYPES:
        ref16 = CONCAT_TYPES[udh["Type"]]
        concat = {
            "ref": udh["ID16bit"] if ref16 else udh["ID8bit"],
            "ref16": ref16,
            "part": udh["PartNumber"],
            "total": udh["AllParts"],
        }
    text = msg.get("Text")
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    when = msg.get("DateTime")
    return {
        "ok": True,
        "type": msg.get("Type", ""),
        "smsc": (msg.get("SMSC") or {}).get("Number", ""),
        "number": msg.get("Number", ""),
        "text": text or "",
        "coding": msg.get("Coding", ""),
        "datetime": when.strftime("%Y-%m-%d %H:%M:%S") if when else "",
        "udh": concat,
        "length": msg.get("Length", 0),
    }


def hexval(value):
    return str(value).encode("utf-8", "surrogatepass").hex()


def as_fields(result):
    if not result["ok"]:
        return "error " + hexval(result["error"])
    words = ["ok"]
    for key in ("type", "smsc", "number", "text", "coding", "datetime", "length"):
        words.append("%s=%s" % (key, hexval(result[key])))
    udh = result["udh"]
    if udh:
        words.append("udh_ref=%s" % hexval(udh["ref"]))
        words.append("udh_ref16=%s" % hexval(1 if udh["ref16"] else 0))
        words.append("udh_part=%s" % hexval(udh["part"]))
        words.append("udh_total=%s" % hexval(udh["total"]))
    return " ".join(words)


def main(argv):
    fields = "--fields" in argv
    pdus = [a for a in argv if a != "--fields"]
    if not pdus:
        pdus = [line.strip() for line in sys.stdin if line.strip()]
    for pdu in pdus:
        result = decode(pdu)
        if fields:
            print(as_fields(result))
        else:
            print(json.dumps(result, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
