#!/usr/bin/python3
"""The speed table of README.md (run by bench/run.sh).

usage: table.py README RESULTS

RESULTS holds the benchmarks' figures, one "KEY VALUE" line each, as
bench/ws_bench.sh, bench/http_bench.sh and bench/monitor_bench.sh append them
when BENCH_RESULTS names it, plus bench/run.sh's "machine." lines. Rewrites
the table between the bench markers of README and prints it.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
from readme_block import replace_block  # noqa: E402

BEGIN = "<!-- bench:begin -->"
END = "<!-- bench:end -->"

# The aims: the WebSocket's large message against plain TCP read 2 KiB at a
# time, the HTTP server against nginx, kestrun (per second) against one
# cycle of the shell pipelines it replaced.
WS_LARGE_AIM = 0.9
HTTP_AIM = 1.0
MONITOR_AIM = 40


def read_results(path):
    figures = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key:
                figures[key] = value
    return figures


def number(figures, key):
    try:
        return float(figures[key])
    except (KeyError, ValueError):
        return None


def verdict(met):
    return "met" if met else "missed"


def ws_rows(f):
    rows = []
    ours = number(f, "ws.ours.large_message_MiBps")
    tcp = number(f, "ws.base.tcp_loopback_2k_reads_MiBps")
    tcp64 = number(f, "ws.base.tcp_loopback_64k_reads_MiBps")
    if ours and tcp:
        ratio = ours / tcp
        peer = "plain TCP read 2 KiB at a time: %.0f MiB/s" % tcp
        if tcp64:
            peer += " (64 KiB at a time: %.0f)" % tcp64
        rows.append(("WebSocket, one 16 MiB message in 4 KiB fragments", "%.0f MiB/s" % ours,
                     peer, "%.2fx" % ratio,
                     "at least %.1fx: %s" % (WS_LARGE_AIM, verdict(ratio >= WS_LARGE_AIM))))
    for key, label in (("small_rtt_median_us", "median"), ("small_rtt_p99_us", "99th percentile")):
        ours = number(f, "ws.ours." + key)
        node = number(f, "ws.node." + key)
        python = number(f, "ws.python." + key)
        if not ours or not node:
            continue
        peer = "node ws %.1f µs" % node
        if python:
            peer += ", python websockets %.1f µs" % python
        rows.append(("WebSocket round trip of a small message, %s" % label, "%.1f µs" % ours, peer,
                     "%.2fx node ws" % (node / ours), "—"))
    return rows


def http_rows(f):
    rows = []
    for name, size in (("1k", "1 KiB"), ("1m", "1 MiB")):
        for conns in ("1", "8"):
            prefix = "http.%s.%s." % (name, conns)
            ours = number(f, prefix + "ours")
            nginx = number(f, prefix + "nginx")
            if not ours or not nginx:
                continue
            ratio = ours / nginx
            cpu = number(f, prefix + "ours_cpu_us")
            nginx_cpu = number(f, prefix + "nginx_cpu_us")
            ours_text = "%.0f requests/s" % ours
            nginx_text = "nginx, one worker, sendfile: %.0f requests/s" % nginx
            if cpu is not None and nginx_cpu is not None:
                ours_text += ", CPU %.0f µs each" % cpu
                nginx_text += ", CPU %.0f µs each" % nginx_cpu
            rows.append(("HTTP, %s file, %s connection%s" % (size, conns, "" if conns == "1" else "s"),
                         ours_text, nginx_text, "%.2fx" % ratio,
                         "at least %.1fx: %s" % (HTTP_AIM, verdict(ratio >= HTTP_AIM))))
    return rows


def monitor_rows(f):
    kestrun = number(f, "monitor.kestrun_ms_per_second")
    pipelines = number(f, "monitor.pipelines_ms_per_cycle")
    if not kestrun or not pipelines:
        return []
    share = pipelines / kestrun
    return [("kestrun, whole process with its children, per second",
             "%.2f ms CPU" % kestrun, "the shell pipelines, one cycle: %.1f ms CPU" % pipelines,
             "1/%.0f" % share, "at most 1/%d: %s" % (MONITOR_AIM, verdict(share >= MONITOR_AIM)))]


def table(f):
    lines = ["Measured %s on %s, %s cores (%s), %s; load average %s before, %s after." % (
        f.get("machine.date", "?"), f.get("machine.arch", "?"), f.get("machine.cores", "?"),
        f.get("machine.cpu", "?"), f.get("machine.kernel", "?"),
        f.get("machine.load_before", "?"), f.get("machine.load_after", "?")), "",
        "| figure | ours | peer | ours against the peer | aim |", "|---|---|---|---|---|"]
    for row in ws_rows(f) + http_rows(f) + monitor_rows(f):
        lines.append("| %s |" % " | ".join(row))
    return "\n".join(lines) + "\n"


def main():
    readme, results = sys.argv[1:3]
    text = table(read_results(results))
    replace_block(readme, BEGIN, END, text)
    print(text, end="")


if __name__ == "__main__":
    main()
