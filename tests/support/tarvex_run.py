"""What the console's end-to-end scripts share: one tarvex started against a
simulated modem in a temporary working directory, the tally of checks, and
the main that runs a script's checks between the two and closes with
"N passed, N failed".

environment: TARVEX, MODEM_SIM, STANDINS (directory put first on PATH),
             WEB_ROOT (the console's files)
"""

import json
import os
import re
import signal
import subprocess
import tempfile
import time

from modem_sim import ModemSim
from target import target_command

TARVEX = os.environ["TARVEX"]
MODEM_SIM = os.environ["MODEM_SIM"]
STANDINS = os.environ["STANDINS"]
WEB_ROOT = os.environ["WEB_ROOT"]

START_TIMEOUT_S = 60.0  # generous: a loaded machine, or the emulator
STOP_TIMEOUT_S = 10.0
LOG_TAIL = 4000  # characters of tarvex's log shown after a failure


class CheckFailed(Exception):
    pass


def expect(ok, what):
    if not ok:
        raise CheckFailed(what)


class Results:
    """The tally: "ok NAME" or "FAILED NAME: why" per check, as it happens."""

    def __init__(self):
        self.passed = 0
        self.failures = 0

    def ok(self, name):
        self.passed += 1
        print("ok " + name, flush=True)

    def failed(self, name, why):
        self.failures += 1
        print("FAILED %s: %s" % (name, why), flush=True)

    def check(self, name, ok, why=""):
        if ok:
            self.ok(name)
        else:
            self.failed(name, why)


# The lines that say a server listens, with the port it got: both servers
# are asked for port 0, so no port is ever probed and handed over.
HTTP_LISTENING = re.compile(r"^HTTP Server is running: http://[^ ]*:(\d+) ", re.M)
WS_LISTENING = re.compile(r"WebSocket服务器正在监听: [^\n]*:(\d+)$", re.M)


class Tarvex:
    """One tarvex -d with its own working directory, config.json and ./web;
    stopped with SIGTERM (SIGKILL if need be) when the block ends. wrapper,
    when given, goes in front of the command (e.g. unshare and a launcher
    that execs the rest, so that the process keeps its id)."""

    def __init__(self, workdir, serial_port, mode, origins=None, extra=None, wrapper=None):
        self.workdir = workdir
        self.serial_port = serial_port
        self.mode = mode
        self.origins = origins
        self.extra = extra or {}
        self.wrapper = wrapper or []
        self.proc = None
        self.log_path = os.path.join(workdir, "tarvex.log")
        self.ws_port = self.http_port = None
        os.symlink(WEB_ROOT, os.path.join(workdir, "web"))

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _write_config(self):
        websocket = {"HOST": "127.0.0.1", "PORT": 0}
        if self.origins is not None:
            websocket["ORIGINS"] = self.origins
        config = {"WEBSOCKET": websocket, "HTTP": {"PORT": 0},
                  "SERIAL": {"PORT": self.serial_port, "MODE": self.mode}}
        config.update(self.extra)
        with open(os.path.join(self.workdir, "config.json"), "w") as f:
            json.dump(config, f)

    def _ready(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            log = self.log()
            http = HTTP_LISTENING.search(log)
            ws = WS_LISTENING.search(log)
            if http and ws:
                self.http_port = int(http.group(1))
                self.ws_port = int(ws.group(1))
                return True
            time.sleep(0.02)
        return False

    def __enter__(self):
        env = dict(os.environ, PATH=STANDINS + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self._write_config()
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(self.wrapper + target_command([TARVEX, "-d"]),
                                         cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        if self._ready():
            return self
        self.stop()
        raise RuntimeError("tarvex did not start:\n" + self.log())

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        code = self.proc.returncode
        self.proc = None
        return code

    def __exit__(self, *exc):
        self.stop()

    @property
    def uri(self):
        return "ws://127.0.0.1:%d/" % self.ws_port


def run_main(mode, body, origins=None, extra=None, serial_port=None, wrapper=None):
    """A script's main: a simulated modem and one tarvex (serial mode mode,
    ORIGINS origins, extra settings; the serial port the simulated modem's
    unless serial_port says otherwise; wrapper in front of it) in a temporary
    directory, then body(tarvex, sim, results); tarvex's log tail when a
    check failed, and the closing line. wrapper, when a function, is called
    with the directory. The exit status: 0 only when checks passed and none
    failed."""
    results = Results()
    with tempfile.TemporaryDirectory() as work:
        with ModemSim(MODEM_SIM, work) as sim:
            port = serial_port or sim.port
            before = wrapper(work) if callable(wrapper) else wrapper
            with Tarvex(work, port, mode, origins, extra, before) as tarvex:
                body(tarvex, sim, results)
                if results.failures:
                    print("--- tarvex log (last %d characters) ---\n" % LOG_TAIL
                          + tarvex.log()[-LOG_TAIL:])
    print("%d passed, %d failed" % (results.passed, results.failures))
    return 1 if results.failures or not results.passed else 0
