"""modem-sim for Python end-to-end tests (run with /usr/bin/python3).

    with ModemSim(MODEM_SIM_BINARY, workdir) as sim:
        sim.control("add-text", "+8613800138000", "hello")
        ... run the program under test against sim.port ...
        assert sim.submitted() == [...]

Every control word of `modem-sim --help` is available through control(); it
returns the reply's data and raises ModemSimError on an "error" reply. The
process is stopped (SIGTERM, then SIGKILL) when the block ends, on every path.
"""
import os
import select
import socket
import subprocess
import time

START_TIMEOUT_S = 5.0
CONTROL_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0


class ModemSimError(RuntimeError):
    pass


class ModemSim:
    def __init__(self, binary, workdir, capacity=None, echo=True, link=None, name="modem",
                 pace_ms=None):
        self.binary = binary
        self.socket_path = os.path.join(workdir, name + ".sock")
        self.record_path = os.path.join(workdir, name + ".submitted")
        self.commands_path = os.path.join(workdir, name + ".commands")
        self.args = ["--control", self.socket_path, "--record", self.record_path,
                     "--commands", self.commands_path]
        if capacity is not None:
            self.args += ["--capacity", str(capacity)]
        if not echo:
            self.args.append("--no-echo")
        if link:
            self.args += ["--link", link]
        if pace_ms:
            self.args += ["--pace", str(pace_ms)]
        self.proc = None
        self.port = None

    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT_S
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.stop()
                raise ModemSimError("modem-sim did not start")
            chunk = os.read(self.proc.stdout.fileno(), 256)
            if not chunk:
                self.stop()
                raise ModemSimError("modem-sim exited at start")
            line += chunk
        self.port = line.decode().strip()
        return self

    def control(self, *words):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(CONTROL_TIMEOUT_S)
            s.connect(self.socket_path)
            s.sendall((" ".join(words) + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode().rstrip("\n")
        if not text.startswith("ok"):
            raise ModemSimError(text)
        return text[3:]

    def _lines(self, path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def submitted(self):
        """Every PDU submitted with AT+CMGS so far, refused ones included."""
        return self._lines(self.record_path)

    def commands(self):
        """Every command line the modem received so far."""
        return self._lines(self.commands_path)

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        code = self.proc.returncode
        self.proc = None
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
