"""The prefix that runs a program built for the target (run with /usr/bin/python3).

    subprocess.Popen(target_command([TARVEX, "-d"]), ...)

Nothing in a native build; the emulator with its arguments in a cross build,
where ctest sets MT_TARGET_LAUNCHER for every test. Every driver that starts
one of our programs by path goes through it; the simulated modem, the
stand-ins and the drivers themselves stay native.
"""
import os


def target_command(argv):
    return os.environ.get("MT_TARGET_LAUNCHER", "").split() + list(argv)
