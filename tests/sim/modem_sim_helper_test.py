"""The Python helper drives modem-sim end to end: start, control, a real
exchange on the port, the record of a submission, and a clean stop."""
import os
import sys
import tempfile
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from modem_sim import ModemSim, ModemSimError  # noqa: E402

BINARY = os.environ.get("MODEM_SIM", "")


def exchange(port, data, until, timeout=3.0):
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        os.write(fd, data)
        got = b""
        deadline = time.monotonic() + timeout
        while until not in got and time.monotonic() < deadline:
            try:
                got += os.read(fd, 4096)
            except BlockingIOError:
                time.sleep(0.01)
        return got
    finally:
        os.close(fd)


class HelperTest(unittest.TestCase):
    def test_round_trip(self):
        with tempfile.TemporaryDirectory() as work:
            sim = ModemSim(BINARY, work, capacity=10)
            with sim:
                self.assertEqual(sim.control("add-text", "+8613800138000", "hello there"), "0")
                got = exchange(sim.port, b"AT+CPMS?\r", b"\r\nOK\r\n")
                self.assertIn(b'+CPMS: "SM",1,10', got)
                got = exchange(sim.port, b"AT+CMGS=23\r0011000B916407281553F80000AA0AE8329BFD4697D9EC37\x1a",
                               b"\r\nOK\r\n")
                self.assertIn(b"+CMGS: 0", got)
                self.assertEqual(sim.submitted(), ["0011000B916407281553F80000AA0AE8329BFD4697D9EC37"])
                self.assertIn("AT+CPMS?", sim.commands())
                with self.assertRaises(ModemSimError):
                    sim.control("delete", "5")
            self.assertIsNone(sim.proc)
            self.assertFalse(os.path.exists(sim.socket_path))


if __name__ == "__main__":
    unittest.main()
