#!/usr/bin/python3
"""A stand-in for the push services: an HTTP server on 127.0.0.1 that records
every request and answers as told. Run with /usr/bin/python3.

usage: capture_server.py --port-file FILE --record FILE [options]
  --port-file FILE    where the bound port is written (once listening)
  --record FILE       one JSON line per request, appended before the answer:
                        method, path, content_type, headers (each
                        "Name: value" and a new line), body (base64 of the raw
                        bytes), json_error (why the body is not JSON, or ""),
                        status (of the answer), time (seconds of the
                        monotonic clock) and fields: every leaf of the
                        decoded body by its path ("a.b.0"), a string as base64
                        of its UTF-8 bytes, any other value as "=" and its
                        JSON text
  --status N          HTTP status of the answers (default 200)
  --answer-bytes N    answer with N bytes instead of a short JSON document
  --fail-file FILE    while FILE holds a number above 0, answer 500 and
                      count it down
  --answers FILE      the next answers, one a line, "STATUS BASE64-BODY";
                      each request takes (and removes) the first line
  --trickle           send one byte of the answer a second, never ending
  --hold-file FILE    while FILE exists, hold each request open after
                      recording it (at most HOLD_MAX_S), then answer as told

Unless told otherwise, a request is answered with the success document of
the service its path belongs to, as that service writes it (PushPlus, the
default for an unknown path: {"code":200,"msg":"ok"}).

Decoding is Python's own json module: strict UTF-8, no raw control characters
in strings, so a body that an HTTP service would refuse is reported, not
mended. Stops on SIGTERM.
"""
import argparse
import base64
import http.server
import json
import os
import re
import signal
import sys
import threading
import time

SHORT_ANSWER = b'{"code":200,"msg":"ok"}'

# Each service's answer to a message it took, by the path it is posted to.
SUCCESS_ANSWERS = [
    (re.compile(r"^/api/send/message$"),
     '{"code":1000,"msg":"处理成功","data":[{"uid":null,"topicId":12345,"messageId":7,'
     '"messageContentId":7,"sendRecordId":7,"code":1000,"status":"创建发送任务成功"}],'
     '"success":true}'),
    (re.compile(r"^/message/push$"),
     '{"code":0,"content":{"result":["{\\"counts\\":1,\\"logs\\":[],'
     '\\"success\\":\\"ok\\"}"]}}'),
    (re.compile(r"^/cgi-bin/webhook/send\?"), '{"errcode":0,"errmsg":"ok"}'),
    (re.compile(r"^/robot/send\?"), '{"errcode":0,"errmsg":"ok"}'),
    (re.compile(r"^/open-apis/bot/v2/hook/"),
     '{"code":0,"data":{},"msg":"success"}'),
    (re.compile(r"^/[^/]*\.send$"), '{"errcode":0,"errmsg":"ok"}'),
    (re.compile(r"^/bot[^/]*/sendMessage$"),
     '{"ok":true,"result":{"message_id":7,"chat":{"id":-1001,"type":"channel"},'
     '"date":1700000000,"text":"sms"}}'),
    (re.compile(r"^/send$"), SHORT_ANSWER.decode()),
    (re.compile(r"^/[^/?]+$"), '{"code":200,"message":"success","timestamp":1700000000}'),
]


def success_answer(path):
    for pattern, answer in SUCCESS_ANSWERS:
        if pattern.search(path):
            return answer.encode("utf-8")
    return SHORT_ANSWER


def take_answer(path):
    """The first scripted answer (status, body) of the file, removed from it."""
    if not path:
        return None
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    if not lines:
        return None
    status, _, body = lines[0].partition(" ")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(line + "\n" for line in lines[1:]))
    os.replace(tmp, path)
    return int(status), base64.b64decode(body)
TRICKLE_PAUSE_S = 1.0
TRICKLE_LENGTH = 1000000
HOLD_MAX_S = 120.0
HOLD_POLL_S = 0.05


def leaves(value, prefix, out):
    if isinstance(value, dict):
        for k, v in value.items():
            leaves(v, prefix + [k], out)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            leaves(v, prefix + [str(i)], out)
    elif isinstance(value, str):
        out[".".join(prefix)] = base64.b64encode(value.encode("utf-8", "surrogatepass")).decode()
    else:
        out[".".join(prefix)] = "=" + json.dumps(value)


def take_failure(path):
    """True when the fail file still asks for a failure; counts it down."""
    if not path:
        return False
    try:
        with open(path) as f:
            left = int(f.read().strip() or "0")
    except (OSError, ValueError):
        return False
    if left <= 0:
        return False
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(left - 1))
    os.replace(tmp, path)
    return True


def make_handler(opts, lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def trickle(self):
            self.send_response(200)
            self.send_header("Content-Length", str(TRICKLE_LENGTH))
            self.end_headers()
            try:
                for _ in range(TRICKLE_LENGTH):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(TRICKLE_PAUSE_S)
            except OSError:
                pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            fields, error = {}, ""
            try:
                leaves(json.loads(body.decode("utf-8")), [], fields)
            except (UnicodeDecodeError, ValueError) as e:
                error = str(e) or "not JSON"
            answer = None
            with lock:
                if take_failure(opts.fail_file):
                    status, answer = 500, SHORT_ANSWER
                else:
                    scripted = take_answer(opts.answers)
                    if scripted is not None:
                        status, answer = scripted
                    else:
                        status = opts.status
                entry = {"method": self.command, "path": self.path,
                         "content_type": self.headers.get("Content-Type", ""),
                         "headers": "".join(k + ": " + v + "\n"
                                            for k, v in self.headers.items()),
                         "body": base64.b64encode(body).decode(), "json_error": error,
                         "status": status, "time": time.monotonic(), "fields": fields}
                with open(opts.record, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            held_until = time.monotonic() + HOLD_MAX_S
            while (opts.hold_file and os.path.exists(opts.hold_file)
                   and time.monotonic() < held_until):
                time.sleep(HOLD_POLL_S)
            if opts.trickle:
                self.trickle()
                return
            if answer is None:
                answer = (b"a" * opts.answer_bytes if opts.answer_bytes is not None
                          else success_answer(self.path))
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            try:
                self.wfile.write(answer)
            except OSError:
                pass

        do_POST = do_GET = do_PUT = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--answer-bytes", type=int)
    parser.add_argument("--fail-file")
    parser.add_argument("--answers")
    parser.add_argument("--trickle", action="store_true")
    parser.add_argument("--hold-file")
    opts = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(opts, threading.Lock()))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, opts.port_file)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
