"""Checks tests/fixtures/seal_vectors.json against a second implementation of
reply sealing and msg_check, written from the algorithm's description, with
the fixed values read from console/seal_values.h.

usage: check_seal_vectors.py VECTORS_JSON SEAL_VALUES_H
"""
import base64
import json
import re
import sys

M32 = 0xFFFFFFFF


def read_values(header):
    values = {}
    text = open(header, encoding="utf-8").read()
    for name, value in re.findall(r"constexpr \w+ (\w+) = (0x[0-9A-Fa-f]+|\d+|'.')u?;", text):
        values[name] = ord(value[1]) if value.startswith("'") else int(value, 0)
    letters = re.search(r"MSG_CHECK_LETTERS\[2\] = \{'(.)', '(.)'\}", text)
    values["MSG_CHECK_LETTERS"] = (ord(letters.group(1)), ord(letters.group(2)))
    return values


def rotl32(v, n):
    n %= 32
    return ((v << n) | (v >> (32 - n))) & M32 if n else v


def derive_key(v, key_text):
    h = [v["SEAL_INIT_H%d" % i] for i in range(1, 5)]
    r = [v["SEAL_ABSORB_ROT%d" % i] for i in range(1, 5)]
    for b in key_text.encode("utf-8"):
        h1 = ((h[0] ^ b) + rotl32(h[0], r[0])) & M32
        h2 = ((h[1] ^ b) + rotl32(h[1], r[1])) & M32
        h3 = ((h[2] + b) & M32) ^ rotl32(h[2], r[2])
        h4 = ((h[3] + b) & M32) ^ rotl32(h[3], r[3])
        h = [h1, h2, h3, h4]
    w1, w2, w3, w4 = (h[i] ^ v["SEAL_FINISH_C%d" % (i + 1)] for i in range(4))
    e = [v["SEAL_EXPAND_ROT%d" % i] for i in range(1, 5)]
    out = bytearray()
    for _ in range(8):
        w1 = ((w1 + w2) & M32) ^ rotl32(w3, e[0])
        w3 = ((w3 + w4) & M32) ^ rotl32(w2, e[1])
        w2 = ((w1 + w2) & M32) ^ rotl32(w4, e[2])
        w4 = ((w3 + w4) & M32) ^ rotl32(w1, e[3])
        for word, which in ((w1, "W1"), (w3, "W3"), (w2, "W2"), (w4, "W4")):
            out.append((word >> (8 * v["SEAL_EMIT_BYTE_" + which])) & 0xFF)
    return bytes(out)


def keystream(v, key, nonce, count):
    p = (sum(nonce) + int.from_bytes(key[:4], "little")) % 32
    k = 0
    out = bytearray()
    for i in range(count):
        out.append(nonce[i % 8] ^ key[(p + i) % 32] ^ k)
        k = (k + v["SEAL_COUNTER_STEP"]) % 256
    return bytes(out)


def seal(v, key_text, nonce, plain):
    data = plain.encode("utf-8")
    ks = keystream(v, derive_key(v, key_text), nonce, len(data))
    b64 = base64.b64encode(nonce + bytes(a ^ b for a, b in zip(data, ks))).decode()
    return "ENC:" + "".join(b64[i:i + 72] + "\n" for i in range(0, len(b64), 72))


def open_sealed(v, key_text, sealed):
    raw = base64.b64decode("".join(sealed[4:].split()))
    nonce, body = raw[:8], raw[8:]
    ks = keystream(v, derive_key(v, key_text), nonce, len(body))
    return bytes(a ^ b for a, b in zip(body, ks)).decode("utf-8", "replace")


def msg_check(v, msg_id):
    ident = msg_id.encode("utf-8")[:255].strip(b" \t\n\v\f\r")
    n = len(ident)
    if n == 0:
        return ""
    rot = v["MSG_CHECK_ROT"]
    seq = bytearray()
    x = 0
    for i, b in enumerate(reversed(ident)):
        b ^= v["MSG_CHECK_MASK"]
        b = ((b << rot) | (b >> (8 - rot))) & 0xFF
        x ^= b
        seq += bytes([b, v["MSG_CHECK_LEN_BASE"] + n % 26, v["MSG_CHECK_LETTERS"][i % 2]])
    seq = seq[:255]
    if len(seq) < 255:
        seq.append(v["MSG_CHECK_SUM_BASE"] + x % 26)
    return seq.hex()


def main():
    vectors = json.load(open(sys.argv[1], encoding="utf-8"))
    v = read_values(sys.argv[2])
    failed = passed = 0

    def check(ok, what):
        nonlocal failed, passed
        if ok:
            passed += 1
        else:
            failed += 1
            print("mismatch:", what)

    for e in vectors["derive"]:
        check(derive_key(v, e["key_text"]).hex() == e["key"], e)
    for e in vectors["seal"]:
        if not e["key_text"]:
            check(e["sealed"] == e["plain"], e)
            continue
        nonce = bytes.fromhex(e["nonce"])
        check(seal(v, e["key_text"], nonce, e["plain"]) == e["sealed"], e)
        check(open_sealed(v, e["key_text"], e["sealed"]) == e["plain"], e)
    for e in vectors["msg_check"]:
        check(msg_check(v, e["id"]) == e["token"], e)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
