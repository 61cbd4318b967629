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

# One h2load run against each server: a row here is a load measured, tabled and charted.
Load = collections.namedtuple("Load", "key label chart_label h1 connections streams pinned")
LOADS = [
    Load("h1-50", "HTTP/1.1, 50 connections", "HTTP/1.1, 50 conn.", True, 50, 1, False),
    Load("h2c-50x10", "h2c, 50 connections × 10 streams", "h2c, 50 conn. × 10 streams", False,
         50, 10, False),
    Load("h1-1", "HTTP/1.1, 1 connection, one CPU", "HTTP/1.1, 1 conn.", True, 1, 1, True),
    Load("h2c-1", "h2c, 1 connection, one CPU", "h2c, 1 conn.", False, 1, 1, True),
]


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


def measure_load(server, load, duration, scratch):
    pids = server.pids()
    if load.pinned:
        pin(pids, {LATENCY_CPU})
    try:
        before = cpu_seconds(pids)
        result = h2load(server.url(load.h1), load.h1, load.connections, load.streams, duration,
                        load.pinned, os.path.join(scratch, f"{server.name}-{load.key}.log"))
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


def write_chart(results, servers, chart_path, scratch):
    data = os.path.join(scratch, "cpu.dat")
    with open(data, "w") as f:
        f.write("load " + " ".join(servers) + "\n")
        for load in LOADS:
            f.write(f'"{load.chart_label}" ' + " ".join(
                f"{median_of(results[s][load.key], 'cpu_us'):.3f}" for s in servers) + "\n")
    script = f"""
set terminal pngcairo size 1000,520 font "DejaVu Sans,11"
set output "{chart_path}"
set title "GET /ping: server CPU time per request (lower is better)"
set ylabel "µs of server CPU per request"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set key top left
set xrange [-0.6:{len(LOADS) - 0.4}]
set xtics noenhanced
plot for [i=2:{len(servers) + 1}] "{data}" using i:xtic(1) title columnhead(i)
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


def measure_wine(args):
    wait_port(SERVICE_PORT, 60)
    service = WineService(args.wine_prefix)
    for h1 in (True, False):
        h2load(service.url(h1), h1, 10, 1 if h1 else 10, 1, False)
    results = {}
    with tempfile.TemporaryDirectory(prefix="tallowen-bench-") as scratch:
        for load in LOADS:
            results[load.key] = measure_load(service, load, args.duration, scratch)
            r = results[load.key]
            log(f"wine {load.label:<36} {fmt(r['rps'], 0):>9} req/s  mean {fmt(r['mean_us']):>7} µs"
                f"  p99 {r['p99_us']:>5} µs  CPU {r['cpu_us']:.2f} µs/req")
    with open(args.wine_measure, "w") as f:
        json.dump(results, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service")
    parser.add_argument("--demo")
    parser.add_argument("--spawn-baseline")
    parser.add_argument("--pipe-reader")
    parser.add_argument("--doc")
    parser.add_argument("--chart")
    parser.add_argument("--lock")
    parser.add_argument("--commit", default="unknown")
    parser.add_argument("--duration", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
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
        figures["wine"] = json.load(open(args.wine_results)) if args.wine_results else None
        write_chart(figures["ping"], ["ours", "nginx", "h2o"], args.chart, scratch)
        write_doc(args, figures)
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
            for load in LOADS:
                for server in servers:
                    r = measure_load(server, load, args.duration, scratch)
                    results[server.name][load.key].append(r)
                    log(f"round {round_index + 1} {load.label:<36} {server.name:<6} "
                        f"{fmt(r['rps'], 0):>9} req/s  mean {fmt(r['mean_us']):>7} µs  "
                        f"p99 {r['p99_us']:>5} µs  CPU {r['cpu_us']:.2f} µs/req")
            time.sleep(IDLE_WAIT)
            memory["ping_rounds"].append(rss_kib(pid))
    memory["ping_peak"] = sampler.peak
    memory["after_ping"] = rss_kib(pid)
    profiles = {}
    for load in LOADS[:2]:
        profiles[load.key] = perf_profile(
            pid, 3, lambda load=load: h2load(service.url(load.h1), load.h1, load.connections,
                                             load.streams, 2, False),
            os.path.join(scratch, f"perf-{load.key}"))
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


def measure_starts(args, scratch, service):
    """Starts of the demo child, one at a time over one h2c connection (h2load), against its
    digest plus a plain posix_spawn with a stderr pipe."""
    status, text = post_start(args.demo, "")
    if status != 200 or text:
        raise SystemExit(f"a start of the demo child answered {status}: {text!r}")
    starts, baseline = [], []
    for _ in range(args.rounds):
        # Over one connection, START_RATE a second, so that the previous child has surely ended:
        # a start first stops the recorded child, and back-to-back starts would also time that
        # child's life. The baseline's rounds are as far apart.
        starts.append(timed_start(scratch, args.demo, "", START_ROUNDS, rps=START_RATE))
        out = subprocess.run([args.spawn_baseline, args.demo, "", str(START_ROUNDS)],
                             capture_output=True, text=True, check=True)
        baseline.append([float(x) for x in out.stdout.split()])
    figures = {
        "ours_us": statistics.median(r["median_us"] for r in starts),
        "ours_p10_us": statistics.median(r["p10_us"] for r in starts),
        "ours_p90_us": statistics.median(r["p90_us"] for r in starts),
        "digest_us": statistics.median(b[0] for b in baseline),
        "spawn_us": statistics.median(b[1] for b in baseline),
        "baseline_us": statistics.median(b[2] for b in baseline),
        "demo_bytes": os.path.getsize(args.demo),
    }
    log(f"start of the demo child: {fmt(figures['ours_us'])} µs; its digest + posix_spawn "
        f"{fmt(figures['baseline_us'])} µs")
    profile = perf_profile(service.process.pid, 3,
                           lambda: timed_start(scratch, args.demo, "", duration=2),
                           os.path.join(scratch, "perf-start"))
    return figures, profile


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
    time.sleep(1.0)
    memory = {"idle": rss_kib(service.process.pid)}
    servers.append(start_nginx(scratch, bench_dir, body))
    servers.append(start_h2o(scratch, bench_dir, body))
    check_ping_replies(servers, content_type, body)
    ping, profiles = measure_ping(args, scratch, servers, service, memory)
    digest, profiles["digest"] = measure_digest(scratch, service)
    starts, profiles["start"] = measure_starts(args, scratch, service)
    capture, profiles["capture"] = measure_capture(args, scratch, service, memory)
    time.sleep(IDLE_WAIT)
    memory["end"] = rss_kib(service.process.pid)
    log(f"service VmRSS (KiB): {memory}")
    return servers, {"ping": ping, "memory": memory, "starts": starts, "digest": digest,
                     "capture": capture, "profiles": profiles}


PROFILE_TITLES = {"h1-50": "GET /ping, HTTP/1.1, 50 connections",
                  "h2c-50x10": "GET /ping, h2c, 50 connections × 10 streams",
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


def ping_table(m):
    return table(["Load", "Server", "Requests/s", "Mean latency (µs)", "p99 latency (µs)",
                  "Server CPU per request (µs)", "of which in the kernel"], "llrrrrr",
                 [[load.label, server, fmt(m(server, load.key, "rps"), 0),
                   fmt(m(server, load.key, "mean_us")), fmt(m(server, load.key, "p99_us"), 0),
                   f"{m(server, load.key, 'cpu_us'):.2f}",
                   f"{m(server, load.key, 'system_share'):.0%}"]
                  for load in LOADS for server in ("ours", "nginx", "h2o")])


def targets_table(m, digest, starts, capture, memory):
    def versus(what, key, field, peer, show):
        ours, theirs = m("ours", key, field), m(peer, key, field)
        return [what, f"{show(ours)} µs vs {show(theirs)} µs", ours <= theirs]

    def cpu(value):
        return f"{value:.2f}"

    def whole(value):
        return fmt(value, 0)

    targets = [
        versus("/ping over h2c: server CPU per request ≤ h2o's", "h2c-50x10", "cpu_us", "h2o", cpu),
        versus("/ping over HTTP/1.1: server CPU per request ≤ nginx's", "h1-50", "cpu_us", "nginx",
               cpu),
        versus("One-connection p99 ≤ nginx's (HTTP/1.1)", "h1-1", "p99_us", "nginx", whole),
        versus("One-connection p99 ≤ nginx's (h2c)", "h2c-1", "p99_us", "nginx", whole),
        ["Digest of a refused start ≥ 0.95 × openssl's throughput",
         f"{digest['ours'] / digest['openssl']:.2f} ×",
         digest["ours"] >= 0.95 * digest["openssl"]],
        ["Start of the demo child ≤ 1.3 × (its digest + posix_spawn with a stderr pipe)",
         f"{starts['ours_us'] / starts['baseline_us']:.2f} ×",
         starts["ours_us"] <= 1.3 * starts["baseline_us"]],
        ["Capture ≥ 1,000,000 lines per second",
         f"{fmt(capture['ours'], 0)} lines/s", capture["ours"] >= 1e6],
        ["Memory flat: repeating the work grows the resident set by less than 1 MiB (the last "
         "round of /ping loads against the first; the last capture against the first)",
         f"loads {memory['ping_rounds'][0]:,} → {memory['ping_rounds'][-1]:,} KiB; captures "
         f"{memory['capture_rounds'][0]:,} → {memory['capture_rounds'][-1]:,} KiB",
         memory["ping_rounds"][-1] - memory["ping_rounds"][0] < 1024
         and memory["capture_rounds"][-1] - memory["capture_rounds"][0] < 1024],
    ]
    return table(["Target", "Measured", "Holds"], "lll",
                 [[name, measured, "yes" if holds else "**no**"]
                  for name, measured, holds in targets])


def starts_table(digest, starts):
    return table(["What", "Ours", "Baseline", "Ratio"], "lrrr", [
        ["Refused start of a 1 GiB file (digest throughput, MB/s)", fmt(digest["ours"], 0),
         f"`openssl dgst -sha256`: {fmt(digest['openssl'], 0)}",
         f"{digest['ours'] / digest['openssl']:.2f}"],
        ["Start of the demo child (µs per start, median)", fmt(starts["ours_us"]),
         f"{fmt(starts['baseline_us'])} (digest {fmt(starts['digest_us'])}, posix_spawn with a "
         f"stderr pipe {fmt(starts['spawn_us'])})",
         f"{starts['ours_us'] / starts['baseline_us']:.2f}"],
    ])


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
            for load in LOADS if load.key in wine]
    return (table(["Load", "Requests/s", "Mean latency (µs)", "p99 latency (µs)",
                   "CPU per request (µs, service + wineserver)"], "lrrrr", rows) +
            "\n\nWine adds its own server process and translation layer; these figures do not "
            "stand for Windows.")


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


def write_doc(args, f):
    """docs/performance.md: bench/performance.md.in with the figures and tables filled in."""
    ping, memory, starts, digest, capture = (f["ping"], f["memory"], f["starts"], f["digest"],
                                             f["capture"])

    def m(server, key, field):
        return median_of(ping[server][key], field)

    with open(DOC_TEMPLATE) as template:
        page = string.Template(template.read()).substitute(
            now=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            commit=args.commit, cpu_model=cpu_model(), cpus=len(ALL_CPUS),
            kernel=platform.release(), nginx_version=version(["nginx", "-v"]),
            h2o_version=version(["h2o", "--version"]),
            h2load_version=version(["h2load", "--version"]), rounds=args.rounds,
            duration=args.duration, latency_cpu=LATENCY_CPU, service_port=SERVICE_PORT,
            nginx_h1_port=NGINX_H1_PORT, nginx_h2c_port=NGINX_H2C_PORT, h2o_port=H2O_PORT,
            ping_table=ping_table(m), chart=os.path.basename(args.chart),
            targets_table=targets_table(m, digest, starts, capture, memory),
            starts_table=starts_table(digest, starts), demo_bytes=f"{starts['demo_bytes']:,}",
            start_rounds=START_ROUNDS, start_gap_ms=1000 // START_RATE,
            start_p10=fmt(starts["ours_p10_us"]), start_median=fmt(starts["ours_us"]),
            start_p90=fmt(starts["ours_p90_us"]), capture_table=capture_table(capture),
            memory_table=memory_table(memory),
            ping_rounds=", ".join(f"{v:,}" for v in memory["ping_rounds"]),
            capture_rounds=", ".join(f"{v:,}" for v in memory["capture_rounds"]),
            idle_wait=IDLE_WAIT, wine=wine_section(f.get("wine")),
            profiles=profiles_section(f["profiles"]))
    with open(args.doc, "w") as out:
        out.write(page.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
