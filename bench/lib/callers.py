"""What identifying the caller costs: a start's latency with and without the caller lookup, side
by side, with 100 and 300 other processes running, beside the lookup alone; and /ping and /logs,
which look nobody up, with and without. Writes docs/performance-callers.md.
Usage: callers.py SERVICE SERVICE_WITHOUT_LOOKUP LOOKUP_TIMER DEMO_CHILD DOC [ROUNDS]"""

import http.client
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from tallowen_support import linux_service  # noqa: E402

SERVICE, WITHOUT, TIMER, DEMO, DOC = sys.argv[1:6]
ROUNDS = int(sys.argv[6]) if len(sys.argv) > 6 else 3
STARTS = 100   # paced starts per round
PINGS = 500
EXTRA_FDS = 16  # descriptors each background process holds besides its standard three


def processes():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def background(count):
    """count sleeping processes, each holding EXTRA_FDS more descriptors, as a busy machine has."""
    opens = " ".join(f"{fd}</dev/null" for fd in range(3, 3 + EXTRA_FDS))
    return [subprocess.Popen(["bash", "-c", f"exec {opens}; exec sleep 3600"],
                             stdin=subprocess.DEVNULL) for _ in range(count)]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def timed_requests(connection, method, path, body, count, pause=0.002):
    """Latencies in microseconds of count requests, one at a time on one kept-alive connection."""
    headers = {"Content-Type": "application/json"} if body else {}
    out = []
    for _ in range(count):
        t0 = time.perf_counter()
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        reply.read()
        out.append((time.perf_counter() - t0) * 1e6)
        if reply.status != 200:
            raise SystemExit(f"{method} {path}: {reply.status}")
        time.sleep(pause)  # paced: a start's child exits before the next start
    return out


def measure(binary):
    service = linux_service.start(binary, ready_timeout=30)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 47890, timeout=30)
        start = json.dumps({"path": DEMO, "arg": "exit:0"})
        timed_requests(connection, "POST", "/start", start, 10)  # warm: the kept copy, threads
        starts = timed_requests(connection, "POST", "/start", start, STARTS)
        pings = timed_requests(connection, "GET", "/ping", None, PINGS, 0)
        logs = timed_requests(connection, "GET", "/logs", None, PINGS // 5, 0)
        connection.close()
        return {"start": starts, "ping": pings, "logs": logs}
    finally:
        service.stop()


def lookup_alone():
    out = subprocess.run([TIMER, "200"], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


LOAD = ["?", "?"]


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    LOAD[0] = load_average()
    rows = []
    for load in (100, 300):
        sleepers = background(load)
        try:
            time.sleep(0.5)
            runs = {"with": [], "without": []}
            lookups = []
            for _ in range(ROUNDS):
                for name, binary in (("with", SERVICE), ("without", WITHOUT)):
                    runs[name].append(measure(binary))
                lookups.append(lookup_alone())
            total = processes()
        finally:
            for p in sleepers:
                p.kill()
            for p in sleepers:
                p.wait()

        def med(name, kind, p):
            return statistics.median(percentile(r[kind], p) for r in runs[name])

        row = {"load": load, "processes": total,
               "lookup_median": statistics.median(m for m, _ in lookups),
               "lookup_p90": statistics.median(p for _, p in lookups)}
        for name in ("with", "without"):
            row[f"start_median_{name}"] = med(name, "start", 0.5)
            row[f"start_p90_{name}"] = med(name, "start", 0.9)
            row[f"ping_median_{name}"] = med(name, "ping", 0.5)
            row[f"ping_p99_{name}"] = med(name, "ping", 0.99)
            row[f"logs_median_{name}"] = med(name, "logs", 0.5)
        rows.append(row)
        print(json.dumps(row), flush=True)

    LOAD[1] = load_average()

    def ms(us):
        return f"{us / 1000:.2f}"

    lines = [
        "# Who asked: what the caller lookup costs",
        "",
        "Written by `bench/callers` (do not edit): the native Linux build, HTTP/1.1 on one kept-alive",
        f"connection, {STARTS} paced starts of the demo child (`exit:0`) after 10 warm ones, "
        f"{PINGS} `/ping` and {PINGS // 5} `/logs`,",
        f"median of {ROUNDS} rounds of each figure; load average {LOAD[0]} before and {LOAD[1]} after the run. \"Without\" is the same service built without its",
        "caller lookups (`TALLOWEN_MEASURE_WITHOUT_CALLER_LOOKUP`, a measurement build only). The",
        f"background processes each hold {EXTRA_FDS + 3} descriptors; \"processes\" counts every process",
        "on the machine. The lookup alone is `caller_lookup_time` (one connection held by the",
        "timer itself), in the same run.",
        "",
        "| background | processes | lookup alone median / p90 (ms) | start median with / without (ms) "
        "| start p90 with / without (ms) | /ping median with / without (ms) "
        "| /ping p99 with / without (ms) | /logs median with / without (ms) |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['load']} | {r['processes']} | {ms(r['lookup_median'])} / {ms(r['lookup_p90'])} "
            f"| {ms(r['start_median_with'])} / {ms(r['start_median_without'])} "
            f"| {ms(r['start_p90_with'])} / {ms(r['start_p90_without'])} "
            f"| {ms(r['ping_median_with'])} / {ms(r['ping_median_without'])} "
            f"| {ms(r['ping_p99_with'])} / {ms(r['ping_p99_without'])} "
            f"| {ms(r['logs_median_with'])} / {ms(r['logs_median_without'])} |")
    lines += [
        "",
        "A start looks its caller up beside its hashing and waits for the answer before it",
        "replies (its record must name the caller), so a start of a small program pays about the",
        "lookup's time; `/ping` and `/logs` look nobody up. The lookup's time grows with the",
        "processes and descriptors on the machine (it reads every process's descriptor table); it",
        "is bounded at 2 s on Linux, past which the caller is recorded unavailable.",
        "",
    ]
    with open(DOC, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
