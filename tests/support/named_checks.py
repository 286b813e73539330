"""Named checks for the test scripts that run many: each prints "ok NAME
(T s)" or "FAILED NAME (T s): why" and goes on to the next; summary() gives
the closing "N passed, N failed" line and the exit status."""

import subprocess
import time


class CheckFailed(Exception):
    pass


def expect(cond, why):
    if not cond:
        raise CheckFailed(why)


# True or False per check run, in order.
results = []


def check(name, fn, *args):
    start = time.monotonic()
    try:
        fn(*args)
        results.append(True)
        print("ok %s (%.1f s)" % (name, time.monotonic() - start), flush=True)
    except CheckFailed as e:
        results.append(False)
        print("FAILED %s (%.1f s): %s" % (name, time.monotonic() - start, e), flush=True)
    except (OSError, ValueError, subprocess.SubprocessError) as e:
        # A command that hung or answered nonsense fails its check, not the run.
        results.append(False)
        print("FAILED %s (%.1f s): %r" % (name, time.monotonic() - start, e), flush=True)


def summary():
    """Prints the closing line; the exit status: 0 only when checks ran and none failed."""
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed), flush=True)
    return 1 if failed or not results else 0
