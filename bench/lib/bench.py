"""Drives the benchmark that bench/run prepares: starts nginx, h2o and the service on loopback
ports, loads them with h2load, measures starts, capture and memory against their baselines, and
writes docs/performance.md and its chart. Run through bench/run, which installs and builds first."""

import argparse
import collections
import datetime
import fcntl
import http.client
import json
import os
import platform
import re
import shutil
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from tallowen_support import linux_service  # noqa: E402
from tallowen_support.ports import (PORT as SERVICE_PORT, port_is_free,  # noqa: E402
                                    wait_listening, wait_time_wait)
from tallowen_support.procfs import PeakSampler, cpu_seconds, pin, process_tree, rss_kib  # noqa: E402

DOC_TEMPLATE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "performance.md.in")
NGINX_H1_PORT, H2O_PORT, NGINX_H2C_PORT = 47891, 47892, 47893
ALL_CPUS = sorted(os.sched_getaffinity(0))
LATENCY_CPU = ALL_CPUS[0]
START_ROUNDS = 100
START_RATE = 50  # starts per second: 20 ms apart
# The service hands freed memory back once it has had no connection for a second; resident sets
# "after" a piece of work are read after this wait.
IDLE_WAIT = 1.5
SYSCALL_REQUESTS = 50000

# One h2load run against each server: a row here is a load measured and tabled. The points run
# unpinned at the highest rate each server reaches (no rate limit: every connection keeps its
# streams in flight); the one-connection loads, pinned to one CPU, are for latency.
Load = collections.namedtuple("Load", "key label h1 connections streams pinned")


def point(h1, connections, streams=1):
    conns = f"{connections} connection{'s' if connections > 1 else ''}"
    if h1:
        return Load(f"h1-{connections}", f"HTTP/1.1, {conns}", True, connections, 1, False)
    return Load(f"h2c-{connections}x{streams}",
                f"h2c, {conns} × {streams} stream{'s' if streams > 1 else ''}", False,
                connections, streams, False)


def in_flight(load):
    return load.connections * load.streams


H2C_POINTS = [point(False, c, s) for c in (10, 50) for s in (1, 10, 100)]
H1_POINTS = [point(True, c) for c in (1, 10, 50)]
LATENCY_LOADS = [
    Load("h1-1-pinned", "HTTP/1.1, 1 connection, one CPU", True, 1, 1, True),
    Load("h2c-1-pinned", "h2c, 1 connection, one CPU", False, 1, 1, True),
]
LOADS = H2C_POINTS + H1_POINTS + LATENCY_LOADS
LOAD_BY_KEY = {load.key: load for load in LOADS}
SERVERS = ("ours", "nginx", "h2o")
# The Windows build under wine keeps the small set it has always run, each load with latencies.
WINE_LOADS = [LOAD_BY_KEY[key] for key in ("h1-50", "h2c-50x10", "h1-1-pinned", "h2c-1-pinned")]
# Profiles of the service under these loads close the page.
PROFILE_LOADS = ("h1-50", "h2c-50x10", "h2c-50x100")
# The h2c target is judged at the points where h2o answers more requests per second than this;
# the others are shown, not judged.
H2C_JUDGED_RPS = 100_000
H2C_CPU_RATIO = 1.0  # our CPU per request over h2o's, at most
H1_CPU_RATIO = 1.05  # our CPU per request over nginx's, at most
H2C_TARGET = (f"h2c: server CPU per request ≤ {H2C_CPU_RATIO:.1f} × h2o's, at every point where "
              f"h2o answers more than {H2C_JUDGED_RPS:,} requests per second")
H1_TARGET = (f"HTTP/1.1: server CPU per request ≤ {H1_CPU_RATIO:.2f} × nginx's, at every point "
             "(unpinned)")
P99_TARGET = "One-connection p99 ≤ both peers', on both protocols"
PING_TARGETS = (H2C_TARGET, H1_TARGET, P99_TARGET)


def log(text):
    print(text, flush=True)


def rss_sampler(pid):
    """Highest VmRSS of one process while the block runs, sampled every 50 ms."""
    return PeakSampler(lambda: rss_kib(pid), 0.05)


# ---- servers ----------------------------------------------------------------------------------


def port_free(port):
    if not port_is_free(port):
        raise SystemExit(f"something already listens on 127.0.0.1:{port}; stop it first")


def wait_port(port, timeout=15.0):
    if not wait_listening(port, timeout):
        raise SystemExit(f"nothing listens on 127.0.0.1:{port}")


class Server:
    def __init__(self, name, process, h1_port, h2c_port, after_stop=None):
        self.name, self.process, self.h1_port, self.h2c_port = name, process, h1_port, h2c_port
        self.after_stop = after_stop

    def pids(self):
        return process_tree(self.process.pid)

    def url(self, h1):
        return f"http://127.0.0.1:{self.h1_port if h1 else self.h2c_port}/ping"

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.after_stop:
            self.after_stop()


def fill(template, target, values):
    with open(template) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    with open(target, "w") as f:
        f.write(text)


def start_nginx(scratch, bench_dir, body):
    conf = os.path.join(scratch, "nginx.conf")
    fill(os.path.join(bench_dir, "nginx.conf.in"), conf,
         {"PREFIX": scratch, "BODY": body, "H1_PORT": str(NGINX_H1_PORT),
          "H2C_PORT": str(NGINX_H2C_PORT)})
    err = os.path.join(scratch, "nginx-error.log")
    port_free(NGINX_H1_PORT)
    port_free(NGINX_H2C_PORT)
    process = subprocess.Popen(["nginx", "-c", conf, "-p", scratch + "/", "-e", err],
                               stdin=subprocess.DEVNULL)
    wait_port(NGINX_H1_PORT)
    wait_port(NGINX_H2C_PORT)
    return Server("nginx", process, NGINX_H1_PORT, NGINX_H2C_PORT)


def start_h2o(scratch, bench_dir, body):
    with open(os.path.join(scratch, "ping.txt"), "w") as f:
        f.write(body)
    conf = os.path.join(scratch, "h2o.conf")
    port_free(H2O_PORT)
    fill(os.path.join(bench_dir, "h2o.conf.in"), conf,
         {"PREFIX": scratch, "PORT": str(H2O_PORT), "USER": os.environ.get("USER") or "root"})
    process = subprocess.Popen(["h2o", "-c", conf], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(H2O_PORT)
    return Server("h2o", process, H2O_PORT, H2O_PORT)


def start_service(binary):
    """Starts the service as systemd runs a Type=notify unit and waits for READY=1."""
    port_free(SERVICE_PORT)
    wait_time_wait(SERVICE_PORT)
    try:
        service = linux_service.start(binary, ready_timeout=30)
    except linux_service.NotReady as error:
        raise SystemExit(str(error))
    wait_port(SERVICE_PORT)
    return Server("ours", service.process, SERVICE_PORT, SERVICE_PORT, after_stop=service.stop)


def get(port, path, h2c=False):
    if h2c:
        out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-D", "-",
                              f"http://127.0.0.1:{port}{path}"], capture_output=True, check=True)
        return out.stdout.decode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", path)
    reply = connection.getresponse()
    return reply.status, reply.getheader("Content-Type"), reply.read().decode()


# ---- h2load -----------------------------------------------------------------------------------


def h2load(url, h1, connections, streams, duration, pinned, log_file=None, extra=()):
    command = ["h2load", "-t", "1", "-c", str(connections), "-m", str(streams)]
    command += ["-D", str(duration)] if duration else []
    command += ["--h1"] if h1 else []
    command += ["--log-file", log_file] if log_file else []
    command += list(extra) + [url]
    if pinned:
        command = ["taskset", "-c", str(LATENCY_CPU)] + command
    out = subprocess.run(command, capture_output=True, text=True, timeout=120)
    text = out.stdout
    done = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, "
                     r"(\d+) failed, (\d+) errored", text)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    rps = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", text)
    if not (done and codes and rps) or out.returncode != 0:
        raise SystemExit(f"h2load failed on {url}:\n{text}\n{out.stderr}")
    succeeded = int(done.group(3))
    others = sum(int(codes.group(i)) for i in (2, 3, 4))
    if others or int(done.group(4)) or int(done.group(5)):
        raise SystemExit(f"h2load saw failures on {url}:\n{text}")
    result = {"rps": float(rps.group(1)), "requests": succeeded}
    # h2load's own summary: "time for request:  min  max  mean  sd  +/- sd", each with its unit.
    mean = re.search(r"time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\b", text)
    if mean:
        result["mean_us"] = float(mean.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[mean.group(2)]
    if log_file:
        with open(log_file) as f:
            latencies = sorted(int(line.split()[2]) for line in f if line.strip())
        os.unlink(log_file)
        result["mean_us"] = statistics.fmean(latencies)
        result["median_us"] = statistics.median(latencies)
        result["p99_us"] = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        result["p10_us"] = latencies[int(len(latencies) * 0.10)]
        result["p90_us"] = latencies[min(len(latencies) - 1, int(len(latencies) * 0.90))]
    return result


def measure_load(server, load, duration, scratch, latencies=None):
    """One h2load run against the server: requests/s and server CPU per request; with latencies
    (by default for the pinned loads), also the per-request times from h2load's log. The log costs
    the client time, so the unpinned points, run at the highest rate, go without it."""
    if latencies is None:
        latencies = load.pinned
    pids = server.pids()
    if load.pinned:
        pin(pids, {LATENCY_CPU})
    try:
        before = cpu_seconds(pids)
        result = h2load(server.url(load.h1), load.h1, load.connections, load.streams, duration,
                        load.pinned,
                        os.path.join(scratch, f"{server.name}-{load.key}.log") if latencies
                        else None)
        after = cpu_seconds(pids)
        user, system = after[0] - before[0], after[1] - before[1]
        result["cpu_us"] = (user + system) * 1e6 / result["requests"]
        result["system_share"] = system / max(user + system, 1e-9)
    finally:
        if load.pinned:
            pin(pids, set(ALL_CPUS))
    return result


# ---- starts and capture -----------------------------------------------------------------------


def post_start(path, arg):
    """POST /start over h2c (curl): (status, body)."""
    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-w", "\n%{http_code}",
                          "-H", "Content-Type: application/json",
                          "--data-binary", json.dumps({"path": path, "arg": arg}),
                          f"http://127.0.0.1:{SERVICE_PORT}/start"],
                         capture_output=True, text=True, timeout=300)
    body, _, status = out.stdout.rpartition("\n")
    return int(status or 0), body


def timed_start(scratch, path, arg, count=1, duration=0, rps=0):
    """POST /start over h2c on one connection, one request at a time (h2load): the h2load result;
    with rps, count starts that many per second."""
    body = os.path.join(scratch, "start.json")
    with open(body, "w") as f:
        json.dump({"path": path, "arg": arg}, f)
    extra = ["-d", body, "-H", "Content-Type: application/json"]
    extra += [] if duration else ["-n", str(count)]
    extra += ["--rps", str(rps)] if rps else []
    return h2load(f"http://127.0.0.1:{SERVICE_PORT}/start", False, 1, 1, duration, False,
                  os.path.join(scratch, "start.log"), extra)


def timed(fn):
    t0 = time.perf_counter()
    value = fn()
    return time.perf_counter() - t0, value


def last_log_line(connection):
    connection.request("GET", "/logs")
    reply = connection.getresponse()
    text = reply.read().decode()
    lines = text.rstrip("\n").rsplit("\n", 1)
    return lines[-1] if text else ""


def wait_last_line(poller, want, deadline):
    while last_log_line(poller) != want:
        if time.perf_counter() > deadline:
            raise SystemExit(f"GET /logs did not end with {want!r} in time")
        time.sleep(0.002)


def service_capture(demo, lines):
    poller = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=120)
    # An earlier capture left the same last line in the ring: push a marker first.
    marker = f"bench marker {time.monotonic_ns()}"
    status, body = post_start(demo, f"err:{marker}")
    if status != 200 or body:
        raise SystemExit(f"start of the demo child failed: {status} {body}")
    wait_last_line(poller, marker, time.perf_counter() + 30)
    want = f"line {lines}"
    t0 = time.perf_counter()
    status, body = post_start(demo, f"lines:{lines}")
    if status != 200 or body:
        raise SystemExit(f"start of the demo child failed: {status} {body}")
    wait_last_line(poller, want, t0 + 120)
    return lines / (time.perf_counter() - t0)


def child_alone(demo, lines):
    with open(os.devnull, "wb") as null:
        seconds, _ = timed(lambda: subprocess.run([demo, f"lines:{lines}"], stderr=null,
                                                  check=True))
    return lines / seconds


def pipe_reader(binary, demo, lines):
    out = subprocess.run([binary, demo, f"lines:{lines}"], capture_output=True, text=True,
                         check=True)
    count, _, rate = out.stdout.split()
    if int(count) != lines:
        raise SystemExit(f"pipe_reader read {count} lines")
    return float(rate)


def make_big_file(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(size >> 20):
            f.write(chunk[i % 256:] + chunk[:i % 256])  # distinct blocks, cheap to make


# ---- profiles ---------------------------------------------------------------------------------


def perf_profile(pid, seconds, during, out_path, top=18):
    """Samples the process (cpu-clock) while `during` runs; returns perf report's top symbols."""
    if not shutil.which("perf"):
        return None
    data = out_path + ".data"
    recorder = subprocess.Popen(["perf", "record", "-q", "-F", "2999", "-g", "-o", data,
                                 "-p", str(pid), "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    during()
    recorder.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                             "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.3"],
                            capture_output=True, text=True)
    if report.returncode != 0:
        return None
    # Rows read "share%  object  [k|.]  symbol"; code without symbols is summed per object.
    shares = {}
    for line in report.stdout.splitlines():
        match = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(\S+)", line)
        if match:
            share, dso, _, symbol = match.groups()
            if len(symbol) > 90:  # template-heavy C++ names: the start says enough
                symbol = symbol[:87] + "..."
            name = f"{dso}  (no symbols)" if symbol.startswith("0x") else f"{dso}  {symbol}"
            shares[name] = shares.get(name, 0.0) + float(share)
    rows = sorted(shares.items(), key=lambda item: -item[1])[:top]
    return "\n".join(f"{share:6.2f}%  {name}" for name, share in rows)


def syscall_counts(pids, during, out_path):
    """Counts the system calls of the processes while `during` runs (`perf trace -s`): a dict of
    name -> [calls, failed], summed over their threads; None without perf trace."""
    if not shutil.which("perf"):
        return None
    tracer = subprocess.Popen(["perf", "trace", "-s", "-o", out_path,
                               "-p", ",".join(str(pid) for pid in pids)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    try:
        during()
    finally:
        time.sleep(0.3)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    counts = {}
    try:
        with open(out_path) as f:
            for line in f:
                # Per thread: "   recvfrom   34982   9957   544.195 ..." (name, calls, errors, ...)
                match = re.match(r"\s+([a-z_0-9]+)\s+(\d+)\s+(\d+)\s+[\d.]+", line)
                if match:
                    entry = counts.setdefault(match.group(1), [0, 0])
                    entry[0] += int(match.group(2))
                    entry[1] += int(match.group(3))
    except OSError:
        return None
    return counts or None


# ---- report -----------------------------------------------------------------------------------


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


def median_of(runs, field):
    return statistics.median(run[field] for run in runs)


def write_chart(results, chart_path, scratch):
    """Server CPU per request against the streams in flight, one panel a protocol: a line a server
    through the medians, the bars the rounds' range."""
    panels = []
    for name, points in (("h2c", H2C_POINTS), ("HTTP/1.1", H1_POINTS)):
        data = os.path.join(scratch, f"cpu-{name.replace('/', '')}.dat")
        points = sorted(points, key=in_flight)
        with open(data, "w") as f:
            for server in SERVERS:  # one block a server, gnuplot's `index`
                for load in points:
                    cpu = [run["cpu_us"] for run in results[server][load.key]]
                    f.write(f"{in_flight(load)} {statistics.median(cpu):.3f} {min(cpu):.3f} "
                            f"{max(cpu):.3f}\n")
                f.write("\n\n")
        tics = ", ".join(f'"{in_flight(load):,}\\n{load.connections}×{load.streams}" '
                         f"{in_flight(load)}" if not load.h1 else
                         f'"{load.connections}" {load.connections}' for load in points)
        low, high = in_flight(points[0]), in_flight(points[-1])
        xlabel = ("streams in flight (connections × streams)" if name == "h2c" else
                  "connections, one request in flight each")
        # One key, in the h2c panel's empty upper right; the colours are the same in both.
        panels.append(f"""
{'' if name == 'h2c' else 'unset key'}
set title "{name}"
set xlabel "{xlabel}"
set xtics ({tics})
set xrange [{low / 1.6}:{high * 1.6}]
plot for [i=0:{len(SERVERS) - 1}] "{data}" index i using 1:2:3:4 with yerrorlines \\
     linewidth 2 pointsize 1.2 title word("{' '.join(SERVERS)}", i + 1)
""")
    script = f"""
set terminal pngcairo size 1400,600 font "DejaVu Sans,11"
set output "{chart_path}"
set multiplot layout 1,2 title "GET /ping: server CPU time per request, median and range of the \
rounds (lower is better)"
set ylabel "µs of server CPU per request"
set logscale x
set grid xtics ytics
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set key inside top right
set xtics noenhanced nomirror font ",9"
set xlabel offset 0,-0.8
set bmargin 6
{"".join(panels)}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def version(command):
    out = subprocess.run(command, capture_output=True, text=True)
    return (out.stdout + out.stderr).strip().splitlines()[0]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


class WineService:
    """The Windows build running in a wine prefix: its process and that prefix's wineserver,
    which does part of every socket call's work."""

    name = "ours (wine)"
    h1_port = h2c_port = SERVICE_PORT

    def __init__(self, prefix):
        self.prefix = prefix

    def pids(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read()
                with open(f"/proc/{entry}/environ", "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if (b"TallowenHelperService.exe" in command or b"wineserver" in command) and \
                    f"WINEPREFIX={self.prefix}".encode() in env:
                found.append(int(entry))
        return found

    def url(self, h1):
        return f"http://127.0.0.1:{SERVICE_PORT}/ping"


def run_line(load, name, r):
    """One h2load run as the console shows it."""
    p99 = f"  p99 {r['p99_us']:>5} µs" if "p99_us" in r else ""
    mean = f"  mean {fmt(r['mean_us']):>7} µs" if "mean_us" in r else ""
    return (f"{load.label:<36} {name:<6} {fmt(r['rps'], 0):>9} req/s{mean}{p99}  "
            f"CPU {r['cpu_us']:.2f} µs/req")


def measure_wine(args):
    wait_port(SERVICE_PORT, 60)
    service = WineService(args.wine_prefix)
    for h1 in (True, False):
        h2load(service.url(h1), h1, 10, 1 if h1 else 10, 1, False)
    results = {}
    with tempfile.TemporaryDirectory(prefix="tallowen-bench-") as scratch:
        for load in WINE_LOADS:
            results[load.key] = measure_load(service, load, args.duration, scratch,
                                             latencies=True)
            log("wine " + run_line(load, "ours", results[load.key]))
    results["starts"] = measure_wine_starts()
    log(f"wine starts: {results['starts']}")
    with open(args.wine_measure, "w") as f:
        json.dump(results, f)


WINE_DEMO = r"C:\svc\tallowen_demo_child.exe"
WINE_START_ROUNDS = 50
WINE_START_GAP = 0.05  # seconds: a process start under wine takes tens of milliseconds


def measure_wine_starts():
    """Starts of the demo child (its copy kept after the first) and stops of a running one under
    wine, over one kept-alive HTTP/1.1 connection, paced, with /ping on the same connection: the
    medians and p90s in µs, for information (wine's process creation is not Windows')."""
    connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=60)

    def timed(method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        t0 = time.perf_counter()
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        text = reply.read().decode()
        elapsed = (time.perf_counter() - t0) * 1e6
        if reply.status != 200:
            raise SystemExit(f"wine {method} {path} answered {reply.status}: {text!r}")
        return elapsed, text

    def start(arg):
        elapsed, text = timed("POST", "/start", json.dumps({"path": WINE_DEMO, "arg": arg}))
        if text:
            raise SystemExit(f"a start of the demo child under wine answered {text!r}")
        return elapsed

    timed("GET", "/ping")
    first = start("")
    pings, starts, stops = [], [], []
    for _ in range(WINE_START_ROUNDS):
        time.sleep(WINE_START_GAP)
        pings.append(timed("GET", "/ping")[0])
        time.sleep(WINE_START_GAP)
        starts.append(start(""))
    for _ in range(WINE_START_ROUNDS):
        time.sleep(WINE_START_GAP)
        start("sleep:60000")
        time.sleep(WINE_START_GAP)
        stops.append(timed("POST", "/stop", "")[0])
    connection.close()
    return {"first_us": first, "ping_median_us": statistics.median(pings),
            "start_median_us": statistics.median(starts), "start_p90_us": percentile(starts, 0.9),
            "stop_median_us": statistics.median(stops), "stop_p90_us": percentile(stops, 0.9)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service")
    parser.add_argument("--demo")
    parser.add_argument("--small-service", help="the service built to allow --small-program")
    parser.add_argument("--small-program", help="a small program that exits at once")
    parser.add_argument("--start-probe")
    parser.add_argument("--pipe-reader")
    parser.add_argument("--doc")
    parser.add_argument("--chart")
    parser.add_argument("--lock")
    parser.add_argument("--commit", default="unknown")
    parser.add_argument("--duration", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["ping", "starts"],
                        help="measure only this part, print its figures and verdicts; no page")
    parser.add_argument("--wine-results", default="")
    parser.add_argument("--wine-measure", help="measure a running wine service, write JSON here")
    parser.add_argument("--wine-prefix")
    args = parser.parse_args()
    if args.wine_measure:
        measure_wine(args)
        return
    bench_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    with tempfile.TemporaryDirectory(prefix="tallowen-bench-") as scratch:
        lock = open(args.lock, "a")
        log("waiting for the port 47890 lock...")
        fcntl.flock(lock, fcntl.LOCK_EX)
        servers = []
        try:
            servers, figures = run_all(args, bench_dir, scratch, servers)
        finally:
            for server in servers:
                server.stop()
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
        if args.only == "starts":
            for verdict in start_verdicts(figures["starts"]):
                log(f"{mark(verdict[2]).strip('*').upper():>10}: {verdict[0]}: {verdict[1]}")
            return
        verdicts = ping_verdicts(figures["ping"])
        print_ping_summary(figures["ping"], verdicts)
        if args.only:
            return
        figures["wine"] = json.load(open(args.wine_results)) if args.wine_results else None
        write_chart(figures["ping"], args.chart, scratch)
        targets = write_doc(args, figures, verdicts)
        log("")
        for name, measured, holds in targets:
            if name not in PING_TARGETS:
                log(f"{mark(holds).strip('*').upper():>10}: {name}: {measured}")
    log(f"\nwrote {args.doc} and {args.chart}")


def check_ping_replies(servers, content_type, body):
    for server in servers:
        status, header, text = get(server.h1_port, "/ping")
        if (status, header, text) != (200, content_type, body):
            raise SystemExit(f"{server.name} answers /ping differently: {status} {header} {text}")
        text = get(server.h2c_port, "/ping", h2c=True)
        if not text.endswith(body) or f"content-type: {content_type}" not in text.lower():
            raise SystemExit(f"{server.name} answers /ping over h2c differently:\n{text}")
    log(f"all three answer /ping with {content_type!r} and the same 64-character body")


def measure_ping(args, scratch, servers, service, memory):
    pid = service.process.pid
    # Warm-up: a short run per server and protocol, not counted.
    for server in servers:
        for h1 in (True, False):
            h2load(server.url(h1), h1, 10, 1 if h1 else 10, 1, False)
    results = {server.name: {load.key: [] for load in LOADS} for server in servers}
    memory["ping_rounds"] = []
    with rss_sampler(pid) as sampler:
        for round_index in range(args.rounds):
            # Rounds interleave the servers load by load; the order of the servers turns round by
            # round, so that none always runs right after another's load.
            turn = round_index % len(servers)
            for load in LOADS:
                for server in servers[turn:] + servers[:turn]:
                    r = measure_load(server, load, args.duration, scratch)
                    results[server.name][load.key].append(r)
                    log(f"round {round_index + 1} " + run_line(load, server.name, r))
            time.sleep(IDLE_WAIT)
            memory["ping_rounds"].append(rss_kib(pid))
    memory["ping_peak"] = sampler.peak
    memory["after_ping"] = rss_kib(pid)
    profiles = {}
    if args.only == "ping":
        return results, profiles
    for key in PROFILE_LOADS:
        load = LOAD_BY_KEY[key]
        profiles[key] = perf_profile(
            pid, 3, lambda load=load: h2load(service.url(load.h1), load.h1, load.connections,
                                             load.streams, 2, False),
            os.path.join(scratch, f"perf-{key}"))
    # The system calls behind the HTTP/1.1 CPU figure, ours against nginx's, over the same
    # number of requests.
    syscalls = {}
    for server in servers:
        if server.name in ("ours", "nginx"):
            syscalls[server.name] = syscall_counts(
                server.pids(),
                lambda server=server: h2load(server.url(True), True, 50, 1, 0, False,
                                             extra=["-n", str(SYSCALL_REQUESTS)]),
                os.path.join(scratch, f"syscalls-{server.name}.txt"))
    profiles["syscalls"] = syscalls if all(syscalls.values()) else None
    return results, profiles


def measure_digest(scratch, service):
    """A refused start of a 1 GiB file against openssl dgst on the same file."""
    big = os.path.join(scratch, "big.bin")
    size = 1 << 30
    make_big_file(big, size)
    out = subprocess.run(["openssl", "dgst", "-sha256", big], capture_output=True, text=True,
                         check=True)
    expected = out.stdout.split()[-1]
    status, text = post_start(big, "")
    if status != 200 or expected not in text:
        raise SystemExit(f"the refused start answered {status}: {text!r}")
    ours, openssl = [], []
    for _ in range(3):
        seconds, _ = timed(lambda: subprocess.run(["openssl", "dgst", "-sha256", big],
                                                  capture_output=True, check=True))
        openssl.append(size / seconds / 1e6)
        ours.append(size / timed_start(scratch, big, "")["mean_us"])  # bytes per µs = MB/s
    figures = {"ours": statistics.median(ours), "openssl": statistics.median(openssl)}
    log(f"refused start of 1 GiB: {fmt(figures['ours'], 0)} MB/s; openssl dgst "
        f"{fmt(figures['openssl'], 0)} MB/s")
    profile = perf_profile(service.process.pid, 3, lambda: post_start(big, ""),
                           os.path.join(scratch, "perf-digest"), top=10)
    os.unlink(big)
    return figures, profile


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * share))]


def probe(binary, mode, path, arg, rounds):
    """One run of bench/start_probe against the service: a row a round, as a list of floats."""
    out = subprocess.run([binary, str(SERVICE_PORT), mode, path, arg, str(rounds),
                          str(1000 // START_RATE)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"start_probe {mode} failed: {out.stderr}")
    return [[float(x) for x in line.split()] for line in out.stdout.splitlines() if line.strip()]


def probe_figures(rows, terms):
    """A run's rows (ping, ours, then the floor's other terms): ours and the floor (ping plus the
    terms, round by round) at their median and p90, and each term's median."""
    ours = [row[1] for row in rows]
    floor = [row[0] + sum(row[2:]) for row in rows]
    figures = {"ours_median": statistics.median(ours), "ours_p90": percentile(ours, 0.9),
               "floor_median": statistics.median(floor), "floor_p90": percentile(floor, 0.9),
               "ping": statistics.median(row[0] for row in rows)}
    for i, term in enumerate(terms):
        figures[term] = statistics.median(row[2 + i] for row in rows)
    return figures


def median_figures(runs):
    """The median of the runs, figure by figure."""
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


START_TERMS = ("lookup", "digest", "spawn")
STOP_TERMS = ("lookup", "kill_wait")


def measure_warm_starts(args, program, arg=""):
    """Starts of program with a kept copy over one kept-alive HTTP/1.1 connection, each run
    against its floor timed in the same run by the probe: the median of the runs."""
    status, text = post_start(program, arg)
    if status != 200 or text:
        raise SystemExit(f"a start of {program} answered {status}: {text!r}")
    runs = [probe_figures(probe(args.start_probe, "start", program, arg, START_ROUNDS), START_TERMS)
            for _ in range(args.rounds)]
    return median_figures(runs)


def measure_starts(args, scratch, service):
    """Starts of the demo child with a kept copy (warm), and stops of a running one, each against
    its floor timed in the same run by the probe."""
    figures = {"warm": measure_warm_starts(args, args.demo),
               "demo_bytes": os.path.getsize(args.demo)}
    stops = [probe_figures(probe(args.start_probe, "stop", args.demo, "sleep:60000", START_ROUNDS),
                           STOP_TERMS) for _ in range(args.rounds)]
    figures["stop"] = median_figures(stops)
    for key in ("warm", "stop"):
        log(f"{key}: {figures[key]}")
    profile = perf_profile(service.process.pid, 3,
                           lambda: probe(args.start_probe, "start", args.demo, "", 40),
                           os.path.join(scratch, "perf-start"))
    return figures, profile


def measure_small_starts(args):
    """The small program (it exits at once) in a service built to allow it: starts with a kept
    copy, then first starts."""
    service = start_service(args.small_service)
    try:
        warm = measure_warm_starts(args, args.small_program)
    finally:
        service.stop()
    log(f"small warm: {warm}")
    cold = measure_cold_starts(args, args.small_service, args.small_program)
    return {"small_warm": warm, "small_cold": cold,
            "small_bytes": os.path.getsize(args.small_program)}


COLD_STARTS = 20


def measure_cold_starts(args, service_binary, program):
    """The first start of the program, when no copy is kept: each sample a fresh service that has
    refused one start of another file (so its start thread and digest are in use, as in a service
    that has been serving), then over a new connection an untimed /ping, one start and the
    floor's terms."""
    runs = []
    for _ in range(args.rounds):
        rows = []
        for _ in range(COLD_STARTS):
            service = start_service(service_binary)
            try:
                status, text = post_start(args.pipe_reader, "")
                if status != 200 or "SHA256" not in text:
                    raise SystemExit(f"the refused start answered {status}: {text!r}")
                rows += probe(args.start_probe, "start", program, "", 1)
            finally:
                service.stop()
        runs.append(probe_figures(rows, START_TERMS))
    figures = median_figures(runs)
    log(f"cold {os.path.basename(program)}: {figures}")
    return figures


def measure_capture(args, scratch, service, memory):
    lines = 1_000_000
    ours, reader, alone = [], [], []
    memory["capture_rounds"] = []
    with rss_sampler(service.process.pid) as sampler:
        for _ in range(3):
            ours.append(service_capture(args.demo, lines))
            time.sleep(IDLE_WAIT)
            memory["capture_rounds"].append(rss_kib(service.process.pid))
            reader.append(pipe_reader(args.pipe_reader, args.demo, lines))
            alone.append(child_alone(args.demo, lines))
    memory["capture_peak"] = sampler.peak
    profile = perf_profile(service.process.pid, 4, lambda: service_capture(args.demo, lines),
                           os.path.join(scratch, "perf-capture"), top=14)
    figures = {"ours": statistics.median(ours), "reader": statistics.median(reader),
               "alone": statistics.median(alone)}
    log(f"capture: {fmt(figures['ours'], 0)} lines/s; plain pipe reader "
        f"{fmt(figures['reader'], 0)}; the child alone into /dev/null {fmt(figures['alone'], 0)}")
    return figures, profile


def run_all(args, bench_dir, scratch, servers):
    service = start_service(args.service)
    servers.append(service)
    status, content_type, body = get(SERVICE_PORT, "/ping")
    if status != 200 or len(body) != 64:
        raise SystemExit(f"unexpected /ping reply: {status} {content_type} {body!r}")
    if args.only == "starts":
        figures = {"starts": measure_starts(args, scratch, service)[0]}
        service.stop()
        servers.remove(service)
        figures["starts"]["cold"] = measure_cold_starts(args, args.service, args.demo)
        figures["starts"].update(measure_small_starts(args))
        return servers, figures
    time.sleep(1.0)
    memory = {"idle": rss_kib(service.process.pid)}
    servers.append(start_nginx(scratch, bench_dir, body))
    servers.append(start_h2o(scratch, bench_dir, body))
    check_ping_replies(servers, content_type, body)
    ping, profiles = measure_ping(args, scratch, servers, service, memory)
    figures = {"ping": ping, "memory": memory, "profiles": profiles}
    if args.only == "ping":
        return servers, figures
    figures["digest"], profiles["digest"] = measure_digest(scratch, service)
    figures["starts"], profiles["start"] = measure_starts(args, scratch, service)
    figures["capture"], profiles["capture"] = measure_capture(args, scratch, service, memory)
    time.sleep(IDLE_WAIT)
    memory["end"] = rss_kib(service.process.pid)
    log(f"service VmRSS (KiB): {memory}")
    # The first starts need a service each: the bench's own ends here.
    service.stop()
    servers.remove(service)
    figures["starts"]["cold"] = measure_cold_starts(args, args.service, args.demo)
    figures["starts"].update(measure_small_starts(args))
    return servers, figures


PROFILE_TITLES = {**{key: f"GET /ping, {LOAD_BY_KEY[key].label}" for key in PROFILE_LOADS},
                  "digest": "Refused start of the 1 GiB file",
                  "start": "Starts of the demo child",
                  "capture": "Capture of a million lines"}


def table(head, align, rows):
    """A Markdown table: the head's cells, one letter a column for its alignment (l or r), and the
    rows' cells; an empty cell stays empty."""
    marks = "|".join("---:" if a == "r" else "---" for a in align)
    return "\n".join(["| " + " | ".join(head) + " |", f"|{marks}|"] +
                     ["|" + "".join(f" {cell} |" if cell != "" else " |" for cell in row)
                      for row in rows])


def spread(runs, field, digits):
    """The median of the rounds and their range, as "median (min–max)"."""
    values = [run[field] for run in runs]
    return (f"{fmt(statistics.median(values), digits)} "
            f"({fmt(min(values), digits)}–{fmt(max(values), digits)})")


def points_table(ping):
    return table(["Load", "In flight", "Server", "Requests/s: median (min–max)",
                  "Server CPU per request, µs: median (min–max)", "of which in the kernel"],
                 "lrlrrr",
                 [[load.label, f"{in_flight(load):,}", server,
                   spread(ping[server][load.key], "rps", 0),
                   spread(ping[server][load.key], "cpu_us", 2),
                   f"{median_of(ping[server][load.key], 'system_share'):.0%}"]
                  for load in H2C_POINTS + H1_POINTS for server in SERVERS])


def latency_table(ping):
    return table(["Load", "Server", "Requests/s", "Mean latency (µs)",
                  "p99 latency, µs: median (min–max)", "Server CPU per request (µs)"], "llrrrr",
                 [[load.label, server, fmt(median_of(ping[server][load.key], "rps"), 0),
                   fmt(median_of(ping[server][load.key], "mean_us")),
                   spread(ping[server][load.key], "p99_us", 0),
                   f"{median_of(ping[server][load.key], 'cpu_us'):.2f}"]
                  for load in LATENCY_LOADS for server in SERVERS])


# One target at one point; holds is None where the point is not judged.
Verdict = collections.namedtuple("Verdict", "target load measured holds")


def ping_verdicts(ping):
    """The /ping targets at every point they cover, from this run's medians."""
    def m(server, key, field):
        return median_of(ping[server][key], field)

    def cpu_ratio(load, peer, limit, judged=True, why=""):
        ours, theirs = m("ours", load.key, "cpu_us"), m(peer, load.key, "cpu_us")
        # Round by round too: the servers of one round ran one after another.
        rounds = [a["cpu_us"] / b["cpu_us"]
                  for a, b in zip(ping["ours"][load.key], ping[peer][load.key])]
        measured = (f"{ours:.2f} vs {theirs:.2f} µs: {ours / theirs:.2f}× "
                    f"(rounds {min(rounds):.2f}–{max(rounds):.2f}×)" + why)
        return ours / theirs <= limit if judged else None, measured

    verdicts = []
    for load in H2C_POINTS:
        h2o_rps = m("h2o", load.key, "rps")
        judged = h2o_rps > H2C_JUDGED_RPS
        why = "" if judged else f"; h2o answered {fmt(h2o_rps, 0)} req/s"
        holds, measured = cpu_ratio(load, "h2o", H2C_CPU_RATIO, judged, why)
        verdicts.append(Verdict(H2C_TARGET, load, measured, holds))
    for load in H1_POINTS:
        holds, measured = cpu_ratio(load, "nginx", H1_CPU_RATIO)
        verdicts.append(Verdict(H1_TARGET, load, measured, holds))
    for load in LATENCY_LOADS:
        ours = m("ours", load.key, "p99_us")
        peers = {peer: m(peer, load.key, "p99_us") for peer in ("nginx", "h2o")}
        measured = f"{fmt(ours, 0)} µs vs " + ", ".join(
            f"{peer} {fmt(value, 0)} µs" for peer, value in peers.items())
        verdicts.append(Verdict(P99_TARGET, load, measured, ours <= min(peers.values())))
    return verdicts


def mark(holds):
    return {True: "yes", False: "**no**", None: "not judged"}[holds]


def overall(verdicts, target):
    """A target holds where every judged point holds it; with no judged point, it is not judged."""
    judged = [v.holds for v in verdicts if v.target == target and v.holds is not None]
    return all(judged) if judged else None


def verdicts_table(verdicts):
    return table(["Target", "Load", "In flight",
                  "Measured: ours vs the peers (ratio of the medians)", "Holds"], "llrll",
                 [[v.target if i == 0 or verdicts[i - 1].target != v.target else "",
                   v.load.label, f"{in_flight(v.load):,}", v.measured, mark(v.holds)]
                  for i, v in enumerate(verdicts)])


def targets_table(verdicts, digest, starts, capture, memory):
    def failing(target):
        missed = [v.load.label for v in verdicts if v.target == target and v.holds is False]
        judged = sum(1 for v in verdicts if v.target == target and v.holds is not None)
        total = sum(1 for v in verdicts if v.target == target)
        text = f"{judged - len(missed)} of {judged} judged points hold"
        text += f" ({total - judged} not judged)" if total > judged else ""
        return text + ("; missed at: " + "; ".join(missed) if missed else "")

    targets = [[target, failing(target), overall(verdicts, target)]
               for target in PING_TARGETS]
    targets += [
        ["Digest of a refused start ≥ 0.95 × openssl's throughput",
         f"{digest['ours'] / digest['openssl']:.2f} ×",
         digest["ours"] >= 0.95 * digest["openssl"]],
        *start_verdicts(starts),
        ["Capture ≥ 1,000,000 lines per second",
         f"{fmt(capture['ours'], 0)} lines/s", capture["ours"] >= 1e6],
        ["Memory flat: repeating the work grows the resident set by less than 1 MiB (the last "
         "round of /ping loads against the first; the last capture against the first)",
         f"loads {memory['ping_rounds'][0]:,} → {memory['ping_rounds'][-1]:,} KiB; captures "
         f"{memory['capture_rounds'][0]:,} → {memory['capture_rounds'][-1]:,} KiB",
         memory["ping_rounds"][-1] - memory["ping_rounds"][0] < 1024
         and memory["capture_rounds"][-1] - memory["capture_rounds"][0] < 1024],
    ]
    return targets, table(["Target", "Measured", "Holds"], "lll",
                          [[name, measured, mark(holds)] for name, measured, holds in targets])


def print_ping_summary(ping, verdicts):
    """The medians of every point and the per-point verdicts, on the console."""
    log("\nGET /ping, median (min–max) of the rounds")
    for load in LOADS:
        log(f"  {load.label} ({in_flight(load):,} in flight)")
        for server in SERVERS:
            runs = ping[server][load.key]
            p99 = f"  p99 {spread(runs, 'p99_us', 0)} µs" if "p99_us" in runs[0] else ""
            log(f"    {server:<6} {spread(runs, 'rps', 0):>32} req/s  "
                f"{spread(runs, 'cpu_us', 2):>22} µs CPU/req{p99}")
    log("\nTargets at every point:")
    for v in verdicts:
        log(f"  {mark(v.holds).strip('*'):<10}  {v.load.label}: {v.measured}")
    for target in PING_TARGETS:
        log(f"{mark(overall(verdicts, target)).strip('*').upper():>10}: {target}")


START_MEDIAN_RATIO = 1.2
START_P90_RATIO = 1.4
STOP_MEDIAN_RATIO = 1.2
START_KINDS = (("warm", "Start of the demo child, its copy kept"),
               ("cold", "First start of the demo child (no copy kept yet)"),
               ("small_warm", "Start of a small program, its copy kept"),
               ("small_cold", "First start of a small program"))
START_FLOOR = ("/ping + caller lookup + digest in 4096-byte reads + posix_spawn with a stderr "
               "pipe")
STOP_FLOOR = "/ping + caller lookup + SIGKILL and waitpid"


def start_verdicts(starts):
    """(target, measured, holds) for the starts and the stop, against their floors."""
    rows = []
    for key, label in START_KINDS:
        f = starts[key]
        median, p90 = f["ours_median"] / f["floor_median"], f["ours_p90"] / f["floor_p90"]
        rows.append([f"{label}: median ≤ {START_MEDIAN_RATIO} × and p90 ≤ {START_P90_RATIO} × "
                     f"its floor ({START_FLOOR})",
                     f"median {median:.2f} ×, p90 {p90:.2f} × (lookup {fmt(f['lookup'])} µs)",
                     median <= START_MEDIAN_RATIO and p90 <= START_P90_RATIO])
    f = starts["stop"]
    median = f["ours_median"] / f["floor_median"]
    rows.append([f"Stop of a running child: median ≤ {STOP_MEDIAN_RATIO} × its floor "
                 f"({STOP_FLOOR})", f"median {median:.2f} × (lookup {fmt(f['lookup'])} µs)",
                 median <= STOP_MEDIAN_RATIO])
    return rows


def starts_table(digest, starts):
    rows = [["Refused start of a 1 GiB file (digest throughput, MB/s)", fmt(digest["ours"], 0),
             f"`openssl dgst -sha256`: {fmt(digest['openssl'], 0)}", "", "",
             f"{digest['ours'] / digest['openssl']:.2f}", ""]]
    for key, label in START_KINDS:
        f = starts[key]
        rows.append([f"{label} (µs)", f"{fmt(f['ours_median'])} / {fmt(f['ours_p90'])}",
                     f"{fmt(f['floor_median'])} / {fmt(f['floor_p90'])}", fmt(f["lookup"]),
                     f"/ping {fmt(f['ping'])}, digest {fmt(f['digest'])}, posix_spawn "
                     f"{fmt(f['spawn'])}",
                     f"{f['ours_median'] / f['floor_median']:.2f}",
                     f"{f['ours_p90'] / f['floor_p90']:.2f}"])
    f = starts["stop"]
    rows.append(["Stop of a running child (µs)", f"{fmt(f['ours_median'])} / {fmt(f['ours_p90'])}",
                 f"{fmt(f['floor_median'])} / {fmt(f['floor_p90'])}", fmt(f["lookup"]),
                 f"/ping {fmt(f['ping'])}, SIGKILL + waitpid {fmt(f['kill_wait'])}",
                 f"{f['ours_median'] / f['floor_median']:.2f}",
                 f"{f['ours_p90'] / f['floor_p90']:.2f}"])
    return table(["What", "Ours: median / p90", "Floor: median / p90",
                  "Of the floor: caller lookup (median)", "Its other terms (medians)",
                  "Ratio, median", "Ratio, p90"], "lrrrlrr", rows)


def capture_table(capture):
    return table(["Reader", "Lines per second"], "lr", [
        ["ours: from the start request until `line 1000000` is the last entry of GET /logs",
         fmt(capture["ours"], 0)],
        ["plain pipe reader (`bench/pipe_reader.cpp`, 8192-byte reads, counts lines)",
         fmt(capture["reader"], 0)],
        ["the demo child alone, standard error to /dev/null (the ceiling)",
         fmt(capture["alone"], 0)],
    ])


def memory_table(memory):
    return table(["Idle", "Peak under the /ping loads", "After the /ping loads",
                  "Peak during capture", "At the end"], "rrrrr",
                 [[f"{memory[key]:,}" for key in ("idle", "ping_peak", "after_ping",
                                                   "capture_peak", "end")]])


def wine_section(wine):
    if not wine:
        return "Not measured in this run (`bench/run --wine` adds it)."
    rows = [[load.label, fmt(wine[load.key]["rps"], 0), fmt(wine[load.key]["mean_us"]),
             fmt(wine[load.key]["p99_us"], 0), f"{wine[load.key]['cpu_us']:.2f}"]
            for load in WINE_LOADS if load.key in wine]
    text = table(["Load", "Requests/s", "Mean latency (µs)", "p99 latency (µs)",
                  "CPU per request (µs, service + wineserver)"], "lrrrr", rows)
    starts = wine.get("starts")
    if starts:
        text += "\n\n" + table(
            ["Under wine, one kept-alive HTTP/1.1 connection", "Median (µs)", "p90 (µs)"], "lrr", [
                ["`GET /ping` on the same connection", fmt(starts["ping_median_us"]), ""],
                ["Start of the demo child, its copy kept", fmt(starts["start_median_us"]),
                 fmt(starts["start_p90_us"])],
                ["First start of the demo child (one sample)", fmt(starts["first_us"]), ""],
                ["Stop of a running child", fmt(starts["stop_median_us"]),
                 fmt(starts["stop_p90_us"])],
            ])
        text += (f"\n\n{WINE_START_ROUNDS} starts and {WINE_START_ROUNDS} stops, each "
                 f"{int(WINE_START_GAP * 1000)} ms after the request before it, timed from Python "
                 "(`http.client`); a start includes the caller lookup, under wine a copy of the "
                 "connection table that wine builds from /proc.")
    return text + ("\n\nWine adds its own server process and translation layer; these figures "
                   "do not stand for Windows.")


def syscalls_section(syscalls):
    names = sorted(set(syscalls["ours"]) | set(syscalls["nginx"]),
                   key=lambda n: -max(syscalls["ours"].get(n, [0])[0],
                                      syscalls["nginx"].get(n, [0])[0]))
    rows = []
    for name in names:
        ours = syscalls["ours"].get(name, [0, 0])
        nginx = syscalls["nginx"].get(name, [0, 0])
        if max(ours[0], nginx[0]) >= SYSCALL_REQUESTS / 100:
            rows.append([f"`{name}`"] + [f"{n / SYSCALL_REQUESTS:.2f}" for n in ours + nginx])
    total = [sum(c[0] for c in syscalls[n].values()) / SYSCALL_REQUESTS for n in ("ours", "nginx")]
    rows.append(["all", f"{total[0]:.2f}", "", f"{total[1]:.2f}", ""])
    return ("### System calls per request: GET /ping, HTTP/1.1, 50 connections\n\n"
            f"Counted with `perf trace -s` over {SYSCALL_REQUESTS:,} requests on each server, all "
            "its processes and threads; calls per request, and of them the calls that failed (a "
            "read that finds no data fails with EAGAIN).\n\n" +
            table(["System call", "ours", "of which failed", "nginx", "of which failed"], "lrrrr",
                  rows))


def profiles_section(profiles):
    """Each profile as a block after a blank line: the folded call report, then the system calls."""
    blocks = [f"### {title}\n\n```\n{profiles[key]}\n```"
              for key, title in PROFILE_TITLES.items() if profiles.get(key)]
    if profiles.get("syscalls"):
        blocks.append(syscalls_section(profiles["syscalls"]))
    return "".join(f"\n{block}\n" for block in blocks)


def write_doc(args, f, verdicts):
    """docs/performance.md: bench/performance.md.in with the figures and tables filled in; returns
    the targets' rows (name, measured, holds)."""
    ping, memory, starts, digest, capture = (f["ping"], f["memory"], f["starts"], f["digest"],
                                             f["capture"])
    targets, targets_text = targets_table(verdicts, digest, starts, capture, memory)
    with open(DOC_TEMPLATE) as template:
        page = string.Template(template.read()).substitute(
            now=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            commit=args.commit, cpu_model=cpu_model(), cpus=len(ALL_CPUS),
            kernel=platform.release(), nginx_version=version(["nginx", "-v"]),
            h2o_version=version(["h2o", "--version"]),
            h2load_version=version(["h2load", "--version"]), rounds=args.rounds,
            duration=args.duration, latency_cpu=LATENCY_CPU, service_port=SERVICE_PORT,
            nginx_h1_port=NGINX_H1_PORT, nginx_h2c_port=NGINX_H2C_PORT, h2o_port=H2O_PORT,
            h2c_points=", ".join(f"{load.connections} × {load.streams}" for load in H2C_POINTS),
            h1_points=", ".join(str(load.connections) for load in H1_POINTS),
            h2c_ratio=f"{H2C_CPU_RATIO:.1f}", h1_ratio=f"{H1_CPU_RATIO:.2f}",
            h2c_judged_rps=f"{H2C_JUDGED_RPS:,}",
            points_table=points_table(ping), latency_table=latency_table(ping),
            chart=os.path.basename(args.chart), targets_table=targets_text,
            verdicts_table=verdicts_table(verdicts),
            starts_table=starts_table(digest, starts), demo_bytes=f"{starts['demo_bytes']:,}",
            small_program=args.small_program, small_bytes=f"{starts['small_bytes']:,}",
            start_rounds=START_ROUNDS, start_gap_ms=1000 // START_RATE,
            cold_starts=COLD_STARTS, capture_table=capture_table(capture),
            memory_table=memory_table(memory),
            ping_rounds=", ".join(f"{v:,}" for v in memory["ping_rounds"]),
            capture_rounds=", ".join(f"{v:,}" for v in memory["capture_rounds"]),
            idle_wait=IDLE_WAIT, wine=wine_section(f.get("wine")),
            profiles=profiles_section(f["profiles"]))
    with open(args.doc, "w") as out:
        out.write(page.rstrip("\n") + "\n")
    return targets


if __name__ == "__main__":
    main()
