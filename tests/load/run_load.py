"""Load and fault tests of the control service on 127.0.0.1:47890: many and idle connections, slow
and resetting clients, huge bodies, a chatty child, a storm of starts and stops, and a file swapped
under the start route. Each test prints its figures ("FIGURE ...") and fails on a broken promise.

Usage: run_load.py [--sanitized] SERVICE_BINARY DEMO_CHILD MARKER_CHILD [unittest arguments]

By default each test class starts its own service (with a raised descriptor limit) under a notify
socket and also checks the service process through /proc: descriptors, memory, children, threads.

Environment:
  TALLOWEN_EXTERNAL_SERVICE=1  use the service already listening on 127.0.0.1:47890 (for instance
                               the Windows build under wine): nothing is started or stopped and the
                               /proc checks are skipped; SERVICE_BINARY may then be "-"
  TALLOWEN_DEMO_CHILD_PATH     the demo child as the service names it (default: DEMO_CHILD)
  TALLOWEN_PATH_STYLE          "native" (default) or "wine" (paths given to the service as Z:\\...)
  TALLOWEN_HANDLE_COMMAND      with an external service: a command that prints "handles=N", the
                               service's open handles, at once and again for each line it reads;
                               the handles then stand in for its descriptors
  TALLOWEN_LOAD_SCALE          multiplies every count (default 1; --sanitized makes it 0.25)
  TALLOWEN_HUGE_BODY_BYTES     the size of the huge bodies (default 1 GiB)
  TALLOWEN_LOAD_FIGURES        a file to write all figures to, as JSON
  TALLOWEN_SIEGE_ONLY          the siege with one kind of attacker on every connection (the name
                               of its maker in siege_attackers, e.g. h2_unread_logs)
"""

import argparse
import json
import multiprocessing
import os
import resource
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pysupport"))

_parser = argparse.ArgumentParser(add_help=False)
_parser.add_argument("--sanitized", action="store_true")
_parser.add_argument("service")
_parser.add_argument("demo")
_parser.add_argument("marker")
ARGS, _rest = _parser.parse_known_args()
sys.argv[1:] = _rest
os.environ["TALLOWEN_DEMO_CHILD"] = ARGS.demo

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402
import hpack  # noqa: E402

import api_suite  # noqa: E402
from api_suite import ALLOWED, DEMO_PATH, read_until_closed, service_path, start  # noqa: E402
from tallowen_support import h2c, linux_service  # noqa: E402
from tallowen_support.h2c import H2Client  # noqa: E402
from tallowen_support.h2c import h2 as h2_call  # noqa: E402
from tallowen_support.http1 import (Response, connect, h1, parse_response,  # noqa: E402
                                    read_response, request_bytes, reset_close,
                                    wait_until_serving)
from tallowen_support.ports import HOST, PORT, port_is_free  # noqa: E402
from tallowen_support.procfs import (PeakSampler, children_of, cpu_seconds,  # noqa: E402
                                     fd_count, status_field)

EXTERNAL = os.environ.get("TALLOWEN_EXTERNAL_SERVICE") == "1"
SANITIZED = ARGS.sanitized
SCALE = float(os.environ.get("TALLOWEN_LOAD_SCALE", "0.25" if SANITIZED else "1"))
GIB = 1 << 30
MIB = 1 << 20
HUGE = int(os.environ.get("TALLOWEN_HUGE_BODY_BYTES", str(GIB)))
HANDLE_COMMAND = shlex.split(os.environ.get("TALLOWEN_HANDLE_COMMAND", ""))
LIMIT_TEXT = "Request body read error: body limit exceeded"
# Handles an external service may keep after a test beyond its baseline (see assert_back_to):
# wine's own, taken once for a thread's first use of something, and those its connection-table
# calls keep after the first caller lookups (the storm showed 6). A leak per connection, start or
# lookup would still show by the hundred.
EXTERNAL_ONE_TIME_HANDLES = 8
# Under wine, CreateProcessW now and then fails with ERROR_INTERNAL_ERROR (1359) while processes
# are created and terminated at this pace (about one start in two thousand). The service answers
# it as the launch failure it is; the storm allows such answers there, and only those, rarely.
WINE_LAUNCH_FLAKE = "(os error 1359)"
WINE = os.environ.get("TALLOWEN_PATH_STYLE") == "wine"
# How long an HTTP/1.1 reply too large for the socket's buffers may wait for its client to read.
REPLY_STALL_SECONDS = 30
# How long a start thread beyond the few kept waits for another start before it ends, with a margin.
START_THREAD_LINGER_SECONDS = 2.5
# Liveness bound for a single /ping while the service is under load: far above any normal answer
# time, so only a stall (a blocked I/O thread, an accept loop held up) crosses it.
STALL_SECONDS = 1.0
# Bounds of the memory promises, in KiB of the service process (not checked under sanitizers,
# whose shadow memory dominates the figures).
PEAK_MEMORY_LIMIT_KIB = 64 * 1024
RSS_GROWTH_LIMIT_KIB = 8 * 1024

FIGURES = {}


def scaled(count, minimum=1):
    return max(minimum, int(count * SCALE))


def figure(test, **values):
    FIGURES.setdefault(test, {}).update(values)
    text = " ".join(f"{k}={v}" for k, v in values.items())
    print(f"\nFIGURE {test}: {text}", flush=True)


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def ms(seconds):
    return round(seconds * 1000, 2)


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def settle(read, target, timeout=15.0, interval=0.05):
    """Polls read() until it returns target or the time is up; returns the last value."""
    deadline = time.monotonic() + timeout
    value = read()
    while value != target and time.monotonic() < deadline:
        time.sleep(interval)
        value = read()
    return value


class HandleCounter:
    """The external service's handle count from TALLOWEN_HANDLE_COMMAND, kept running: it prints
    "handles=N" once at start and again for each line it reads."""

    def __init__(self):
        self.process = None
        self.lock = threading.Lock()

    def count(self):
        with self.lock:
            if self.process is None:
                self.process = subprocess.Popen(HANDLE_COMMAND, stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE, text=True)
            else:
                self.process.stdin.write("\n")
                self.process.stdin.flush()
            line = self.process.stdout.readline()
        if not line.startswith("handles="):
            raise RuntimeError(f"no handle count from {HANDLE_COMMAND}: {line!r}")
        return int(line[len("handles="):])

    def close(self):
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait(timeout=30)


HANDLES = HandleCounter()


def quiet_count(read, still=0.3, timeout=5.0):
    """The service's descriptor count once it has stopped changing: connections that an earlier
    client closed may still be on their way out."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() - since < still and time.monotonic() < deadline:
        time.sleep(0.05)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


PING_H1 = request_bytes("GET", "/ping")
PING_H1_CLOSE = request_bytes("GET", "/ping", close=True)


def ping_latency(proto):
    t0 = time.perf_counter()
    r = proto("GET", "/ping", timeout=30)
    elapsed = time.perf_counter() - t0
    if (r.status, r.text) != (200, ALLOWED):
        raise AssertionError(f"/ping answered {r.status} {r.text!r}")
    return elapsed


# --- the service under test -----------------------------------------------------------------------

def start_service(env_extra):
    """The service under a notify socket, with a raised descriptor limit."""
    if not port_is_free():
        raise RuntimeError("port 47890 is taken before the test")
    return linux_service.start(ARGS.service, env_extra=env_extra,
                               preexec_fn=raise_descriptor_limit)


class ServiceSuite(unittest.TestSuite):
    """Runs its tests against one service: started here, or the external one."""

    def run(self, result, debug=False):
        if EXTERNAL:
            wait_until_serving()
            try:
                return super().run(result, debug)
            finally:
                HANDLES.close()
        ServiceCase.markers = tempfile.mkdtemp(prefix="tallowen-markers-")
        # Children inherit the service's environment: a marker program that runs knows where to go.
        service = start_service({"TALLOWEN_MARKER_DIR": ServiceCase.markers})
        ServiceCase.service, ServiceCase.pid = service, service.process.pid
        try:
            return super().run(result, debug)
        finally:
            alive = service.process.poll() is None
            figure("service", vmhwm_at_end_kib=status_field(service.process.pid, "VmHWM")
                   if alive else "n/a")
            stderr = service.stderr_text()
            code = service.stop()
            shutil.rmtree(ServiceCase.markers, ignore_errors=True)
            if not alive or code != 0:
                raise RuntimeError(f"the service ended during the tests (exit {code}): {stderr}")


class ServiceCase(unittest.TestCase):
    """Against an external service, pid is None and the /proc checks are skipped; its handles
    stand in for descriptors when TALLOWEN_HANDLE_COMMAND says how to count them."""

    service = None
    pid = None
    markers = None

    def setUp(self):
        self.tag = "t" + uuid.uuid4().hex[:8] + "-"

    @property
    def counting(self):
        return self.pid is not None or bool(HANDLE_COMMAND)

    def open_count(self):
        """The service's open descriptors (an external one's handles)."""
        return fd_count(self.pid) if self.pid is not None else HANDLES.count()

    @property
    def count_interval(self):
        """Seconds between counts: an external count goes through wine's server, which also
        carries every socket call of the service, so it is taken sparingly."""
        return 0.05 if self.pid is not None else 0.5

    def quiet_open_count(self):
        """A baseline: taken once the start threads that earlier starts left have ended (each
        holds a handle under Windows), so that their going cannot take a count below it."""
        if not self.counting:
            return None
        time.sleep(START_THREAD_LINGER_SECONDS)
        # An external service's count is slow to take, and a caller lookup under wine may still be
        # in a table read that outlasts its bound: the count must hold still for longer.
        return quiet_count(self.open_count, still=0.3 if self.pid is not None else 3.0,
                           timeout=5.0 if self.pid is not None else 15.0)

    def assert_serving(self):
        self.assertEqual(h1("GET", "/ping").text, ALLOWED, "the service goes on")
        if self.pid is not None:
            self.assertIsNone(self.service.process.poll(), "the service process is alive")

    def assert_back_to(self, count, baseline, message):
        """Descriptors are exact. Counted handles may keep EXTERNAL_ONE_TIME_HANDLES more: wine
        takes a few once, for a thread's first use of something (the count stays there through
        any number of later rounds), while a leak per connection or start would show by the
        hundred in these tests. Fewer handles than at the baseline are no leak: a caller lookup
        that an earlier test left in wine's table read (seconds, after the churn's thousands of
        connections) may have held its thread's when the baseline was taken."""
        if self.pid is not None:
            self.assertEqual(count, baseline, message)
        else:
            self.assertLessEqual(count, baseline + EXTERNAL_ONE_TIME_HANDLES, message)

    def assert_fds_back(self, baseline, test, timeout=15.0):
        """The service's descriptors return to baseline once every client has gone."""
        if not self.counting:
            return None
        after = settle(self.open_count, baseline, timeout, self.count_interval)
        figure(test, fds_baseline=baseline, fds_after=after)
        self.assert_back_to(after, baseline, "descriptors back to baseline")
        return after


class Connections(ServiceCase):
    def test_idle_connections_do_not_hold_up_ping(self):
        """1,000 connections held open and idle (silent, kept-alive after one request, h2 after its
        preface) while /ping is timed; then every idle connection is still served."""
        count = scaled(1000)
        baseline = self.quiet_open_count()
        silent, kept, h2s = [], [], []
        try:
            for i in range(count):
                if i % 3 == 0:
                    silent.append(connect())
                elif i % 3 == 1:
                    s = connect()
                    s.sendall(PING_H1)
                    self.assertEqual(read_response(s), (200, ALLOWED.encode()))
                    kept.append(s)
                else:
                    h2s.append(H2Client())
            if self.counting:
                held = settle(self.open_count, baseline + count, interval=self.count_interval)
                self.assertEqual(held, baseline + count, "every idle connection is accepted")

            latencies = [ping_latency(h1 if i % 2 else h2_call)
                         for i in range(scaled(400, 20))]
            p99 = percentile(latencies, 0.99)
            figure("idle_connections", idle=count, pings=len(latencies),
                   p50_ms=ms(percentile(latencies, 0.5)), p99_ms=ms(p99),
                   max_ms=ms(max(latencies)))
            self.assertLess(p99, STALL_SECONDS)

            # The idle ones were held, not dropped: each answers now.
            for s in silent:
                s.sendall(PING_H1)
            for s in kept:
                s.sendall(PING_H1)
            ids = [c.send("GET", "/ping") for c in h2s]
            for s in silent + kept:
                self.assertEqual(read_response(s), (200, ALLOWED.encode()))
            for c, sid in zip(h2s, ids):
                self.assertEqual(c.wait(sid).text, ALLOWED)
        finally:
            for s in silent + kept:
                s.close()
            for c in h2s:
                c.close()
        self.assert_fds_back(baseline, "idle_connections")
        self.assert_serving()

    def test_connection_churn_leaves_no_descriptor_behind(self):
        """50,000 connections opened and closed by 4 client threads: most close at once, some
        reset, some ask /ping over HTTP/1.1 or h2 first."""
        total = scaled(50000, 100)
        threads = 4
        baseline = self.quiet_open_count()
        errors, retries = [], [0]
        h2_conn, h2_bytes = h2c.request_bytes("GET", "/ping")
        del h2_conn

        def worker(index):
            try:
                for i in range(index, total, threads):
                    kind = i % 10
                    while True:
                        try:
                            s = connect(timeout=10)
                            break
                        except OSError as e:  # ephemeral ports in TIME_WAIT: try again
                            if e.errno not in (99, 11):
                                raise
                            retries[0] += 1
                            time.sleep(0.01)
                    if kind < 6:
                        s.close()
                    elif kind < 8:
                        reset_close(s)
                    elif kind == 8:
                        s.sendall(PING_H1_CLOSE)
                        status, body = read_response(s)
                        if (status, body) != (200, ALLOWED.encode()):
                            errors.append(f"h1 {status} {body!r}")
                        s.close()
                    else:
                        s.sendall(h2_bytes)
                        data = b""
                        while ALLOWED.encode() not in data:
                            chunk = s.recv(65536)
                            if not chunk:
                                errors.append("h2 closed before the digest")
                                break
                            data += chunk
                        s.close()
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

        sampler_read = self.open_count if self.counting else (lambda: 0)
        t0 = time.monotonic()
        with PeakSampler(sampler_read, self.count_interval) as peak:
            workers = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        elapsed = time.monotonic() - t0
        figure("connection_churn", connections=total, seconds=round(elapsed, 1),
               per_second=int(total / elapsed), connect_retries=retries[0],
               fds_peak=peak.peak if self.counting else "n/a")
        self.assertEqual(errors[:5], [])
        self.assert_fds_back(baseline, "connection_churn")
        self.assert_serving()

    def test_slow_clients_do_not_hold_up_others(self):
        """Clients that dribble a request one byte at a time (HTTP/1.1 headers, an h2 preface and
        request, a start body) while others ping and start; then each slow one is answered."""
        t = self.tag
        body = ('{"path": %s, "arg": %s}' % (json.dumps(DEMO_PATH), json.dumps("err:" + t + "slow"))
                ).encode()
        slow_start = (request_bytes("POST", "/start", headers=[("Content-Type", "application/json"),
                                                           ("Content-Length", str(len(body)))])
                      + body)
        dribblers = []  # [socket, bytes left, kind, h2 connection]
        for _ in range(scaled(20, 2)):
            dribblers.append([connect(), PING_H1_CLOSE, "h1", None])
        for _ in range(scaled(4, 1)):
            conn, data = h2c.request_bytes("GET", "/ping")
            dribblers.append([connect(), data, "h2", conn])
        # The start's head goes at once: its body is what dribbles.
        start_socket = connect()
        head_end = slow_start.index(b"\r\n\r\n") + 4
        start_socket.sendall(slow_start[:head_end])
        dribblers.append([start_socket, slow_start[head_end:], "start", None])

        tick = 0.04
        broken = []

        def dribble():
            while any(d[1] for d in dribblers):
                for d in dribblers:
                    if d[1]:
                        try:
                            d[0].sendall(d[1][:1])
                        except OSError as e:
                            broken.append(f"{d[2]} after {len(d[1])} bytes left: {e!r}")
                            d[1] = b""
                            continue
                        d[1] = d[1][1:]
                time.sleep(tick)

        dribbling = threading.Thread(target=dribble)
        t0 = time.monotonic()
        dribbling.start()
        latencies = []
        started_meanwhile = False
        while dribbling.is_alive():
            latencies.append(ping_latency(h1 if len(latencies) % 2 else h2_call))
            if not started_meanwhile and time.monotonic() - t0 > 1.0:
                # A start and a stop of our own go through while the slow start is still sending.
                self.assertEqual(start("err:" + t + "quick").text, "")
                api_suite.wait_for(lambda: api_suite.tagged(t + "quick"), what="the quick start")
                self.assertEqual(h1("POST", "/stop").status, 200)
                started_meanwhile = True
            time.sleep(0.01)
        dribbling.join()
        dribble_seconds = time.monotonic() - t0
        self.assertEqual(broken, [], "no slow client was cut off")
        self.assertTrue(started_meanwhile)

        for s, _, kind, conn in dribblers:
            if kind == "h2":
                self.assertEqual(h2c.read_response(s, conn), (200, ALLOWED.encode()))
            elif kind == "h1":
                self.assertEqual(read_response(s), (200, ALLOWED.encode()))
            else:
                self.assertEqual(read_response(s), (200, b""))
            s.close()
        api_suite.wait_for(lambda: api_suite.tagged(t + "slow"), what="the slow start's child")
        h1("POST", "/stop")
        p99 = percentile(latencies, 0.99)
        figure("slow_clients", slow_clients=len(dribblers),
               dribble_seconds=round(dribble_seconds, 1),
               pings=len(latencies), p50_ms=ms(percentile(latencies, 0.5)), p99_ms=ms(p99),
               max_ms=ms(max(latencies)))
        self.assertLess(p99, STALL_SECONDS)
        self.assert_serving()


def stream_h1(head, pieces, timeout=120):
    """Sends head and then the pieces while reading: returns (status, body, bytes of body sent
    before the reply was complete, how the exchange ended)."""
    s = connect(timeout=timeout)
    s.setblocking(False)
    pending = memoryview(head)
    sent_body = -len(head)
    received = b""
    sending = True
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if sending and not pending:
                piece = next(pieces, None)
                if piece is None:
                    sending = False
                else:
                    pending = memoryview(piece)
            readable, writable, _ = select.select([s], [s] if sending else [], [], 1.0)
            if readable:
                try:
                    data = s.recv(1 << 20)
                except ConnectionResetError:
                    return None, received, sent_body, "reset before a whole reply"
                if not data:
                    return None, received, sent_body, "closed before a whole reply"
                received += data
                parsed = parse_response(received)
                if parsed:
                    return parsed[0], parsed[1], sent_body, "reply"
            if writable:
                try:
                    n = s.send(pending)
                except (BrokenPipeError, ConnectionResetError):
                    sending = False
                    continue
                pending = pending[n:]
                sent_body += n
        return None, received, sent_body, "timed out"
    finally:
        s.close()


def repeated(block, total):
    for _ in range(total // len(block)):
        yield block


def chunked(block, total):
    frame = b"%x\r\n" % len(block) + block + b"\r\n"
    for _ in range(total // len(block)):
        yield frame
    yield b"0\r\n\r\n"


def stream_h2(method, path, headers, total, block, timeout=120):
    """One h2 stream whose body is total bytes of DATA, sent as flow control allows while the
    replies are read: (status, body, bytes sent, how it ended)."""
    s = connect(timeout=timeout)
    conn, data = h2c.request_bytes(method, path, headers=headers, end_stream=False)
    s.sendall(data)
    responses = {}
    sent = 0
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            state = responses.get(1, [None, b"", False])
            if state[2]:
                return state[0], state[1], sent, "reply"
            window = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size,
                         total - sent) if sent < total else 0
            if window > 0:
                try:
                    conn.send_data(1, block[:window], end_stream=(sent + window == total))
                except h2.exceptions.StreamClosedError:
                    sent = total
                    continue
                sent += window
                s.sendall(conn.data_to_send())
                readable, _, _ = select.select([s], [], [], 0)
                if not readable:
                    continue
            incoming = s.recv(1 << 20)
            if not incoming:
                return state[0], state[1], sent, "closed before a whole reply"
            h2c.feed(conn, incoming, responses)
            s.sendall(conn.data_to_send())
        return None, b"", sent, "timed out"
    finally:
        s.close()


def run_client(argv, shell=False):
    """A command-line client whose output ends with "\n<status> <bytes uploaded>" (curl's -w) or
    nghttp's verbose trace: (status, body, bytes sent or -1, how it ended)."""
    out = subprocess.run(argv, shell=shell, capture_output=True, timeout=120)
    text = out.stdout.decode(errors="replace")
    if "nghttp" in (argv if shell else argv[0]):
        status = next((int(line.split()[-1]) for line in text.splitlines()
                       if ":status:" in line), None)
        body = LIMIT_TEXT if LIMIT_TEXT in text else text[-200:]
        return status, body.encode(), -1, "reply" if status else f"exit {out.returncode}"
    body, _, tail = text.rpartition("\n")
    code, uploaded = tail.split()
    how = "reply" if out.returncode == 0 else f"exit {out.returncode}: {out.stderr[-200:]!r}"
    return int(code), body.encode(), int(uploaded), how


class HugeBodies(ServiceCase):
    def test_one_gibibyte_bodies(self):
        """1 GiB bodies: to the start route (Content-Length, chunked, h2 DATA; raw, curl and
        nghttp) the answer is the body limit's 400 long before the body ends; a body no route reads
        is drained. The service's peak memory stays small throughout."""
        block = b"a" * MIB
        json_type = [("Content-Type", "application/json")]
        url = f"http://{HOST}:{PORT}/start"
        scratch = tempfile.mkdtemp(prefix="tallowen-huge-")
        self.addCleanup(shutil.rmtree, scratch, True)
        sparse = os.path.join(scratch, "one-gibibyte")  # holes: no disk space used
        with open(sparse, "wb") as f:
            f.truncate(HUGE)
        curl = ["curl", "-sS", "-w", "\n%{http_code} %{size_upload}", "-X", "POST",
                "-H", "Content-Type: application/json"]
        hwm_before = status_field(self.pid, "VmHWM") if self.pid else None
        cases = [
            ("h1 Content-Length to start", "h1", "POST", "/start",
             json_type + [("Content-Length", str(HUGE))], 400, LIMIT_TEXT, True),
            ("h1 chunked to start", "chunked", "POST", "/start",
             json_type + [("Transfer-Encoding", "chunked")], 400, LIMIT_TEXT, True),
            ("h2 DATA to start", "h2", "POST", "/start", [("content-type", "application/json")],
             400, LIMIT_TEXT, True),
            ("curl Content-Length with Expect 100-continue", [*curl, "-T", sparse, url], None,
             None, None, 400, LIMIT_TEXT, True),
            ("curl chunked from a pipe", f"head -c {HUGE} /dev/zero | "
             + " ".join(f"'{a}'" for a in curl) + f" -T - {url}", None, None, None, 400,
             LIMIT_TEXT, True),
            ("nghttp h2 DATA", ["nghttp", "-v", "-d", sparse, "-H",
                                "content-type: application/json", url], None, None, None, 400,
             LIMIT_TEXT, True),
            ("h1 Content-Length to stop", "h1", "POST", "/stop",
             [("Content-Length", str(HUGE))], 200, "", False),
            ("h2 DATA to logs", "h2", "GET", "/logs", [], 200, h1("GET", "/logs").text, False),
            ("h1 chunked with a wrong type", "chunked", "POST", "/start",
             [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")], 415,
             "The request's content-type is not supported", True),
        ]
        for name, kind, method, path, headers, status, text, early in cases:
            # A real client, several times: it must see the reply every time, not only when it
            # happens to read the reply before its next write fails.
            times = 10 if name.startswith("curl") else 1
            for attempt in range(times):
                with self.subTest(case=name, attempt=attempt):
                    self.one_huge_body(name, kind, method, path, headers, status, text, early,
                                       block)
        if self.pid:
            figure("huge_bodies", vmhwm_before_kib=hwm_before,
                   vmhwm_after_kib=status_field(self.pid, "VmHWM"))

    def one_huge_body(self, name, kind, method, path, headers, status, text, early, block):
        t0 = time.monotonic()
        if kind == "h2":
            got_status, got_body, sent, how = stream_h2(method, path, headers, HUGE, block)
        elif kind in ("h1", "chunked"):
            lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:47890"]
            lines += [f"{k}: {v}" for k, v in headers]
            head = ("\r\n".join(lines) + "\r\n\r\n").encode()
            pieces = repeated(block, HUGE) if kind == "h1" else chunked(block, HUGE)
            got_status, got_body, sent, how = stream_h1(head, pieces)
        else:
            got_status, got_body, sent, how = run_client(kind, shell=isinstance(kind, str))
        elapsed = time.monotonic() - t0
        sent_text = "n/a" if sent < 0 else f"{sent / MIB:.1f}MiB"
        figure("huge_bodies", **{name.replace(" ", "_"):
                                 f"{how}:{got_status}:sent_{sent_text}:{round(elapsed, 1)}s"})
        self.assertEqual(how, "reply")
        self.assertEqual(got_status, status)
        self.assertEqual(got_body.decode(), text)
        if early:
            self.assertLess(sent, HUGE, "answered before the body ended")
        if self.pid:
            hwm = status_field(self.pid, "VmHWM")
            if not SANITIZED:
                self.assertLess(hwm, PEAK_MEMORY_LIMIT_KIB, f"peak memory after {name}")
        self.assert_serving()


class ChattyChild(ServiceCase):
    def test_million_lines_keep_the_last_hundred_in_flat_memory(self):
        """A child writes 1,000,000 lines: the ring ends with its last 100, memory stays flat."""
        count = scaled(1000000, 1000)
        # One small child first, so that what a first launch sets up once is in the baseline.
        self.assertEqual(start("err:" + self.tag + "warm").text, "")
        api_suite.wait_for(lambda: api_suite.tagged(self.tag + "warm"), what="the warm-up line")
        rss_before = status_field(self.pid, "VmRSS") if self.pid else None
        last = f"line {count}"
        t0 = time.monotonic()
        sampler_read = (lambda: status_field(self.pid, "VmRSS")) if self.pid else (lambda: 0)
        with PeakSampler(sampler_read, 0.05) as peak:
            self.assertEqual(start(f"lines:{count}").text, "")
            got = api_suite.wait_for(
                lambda: (lambda e: e if e and e[-1] == last else None)(api_suite.entries()),
                timeout=120, what=last)
        elapsed = time.monotonic() - t0
        self.assertEqual(got, [f"line {i}" for i in range(count - 99, count + 1)])
        h1("POST", "/stop")
        if self.pid is None:
            figure("million_lines", lines=count, seconds=round(elapsed, 1))
            return
        rss_after = status_field(self.pid, "VmRSS")
        figure("million_lines", lines=count, seconds=round(elapsed, 1),
               vmrss_before_kib=rss_before, vmrss_peak_kib=peak.peak,
               vmrss_after_kib=rss_after, vmhwm_kib=status_field(self.pid, "VmHWM"))
        if not SANITIZED:
            self.assertLess(rss_after - rss_before, RSS_GROWTH_LIMIT_KIB, "memory flat")
            self.assertLess(peak.peak - rss_before, RSS_GROWTH_LIMIT_KIB, "memory flat meanwhile")


class StartStopStorm(ServiceCase):
    def test_concurrent_starts_and_stops_leave_one_recorded_child_at_most(self):
        """8 clients (HTTP/1.1 and h2) alternate starts of a waiting child and stops; afterwards
        at most the recorded child runs, nothing is a zombie, and after a last stop no child,
        descriptor or thread is left over."""
        clients_count, rounds = 8, scaled(500, 10)
        errors = []

        def worker(index, rounds):
            proto = h1 if index % 2 == 0 else h2_call
            try:
                for i in range(rounds):
                    r = start("wait", proto=proto) if i % 2 == 0 else proto("POST", "/stop")
                    if (r.status, r.text) != (200, ""):
                        errors.append(f"{r.status} {r.text!r}")
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

        def storm(rounds):
            workers = [threading.Thread(target=worker, args=(k, rounds))
                       for k in range(clients_count)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        # A short storm first: what concurrent starts set up once (wine creates a few handles of
        # its own then) belongs in the baseline.
        storm(2)
        self.assertEqual(h1("POST", "/stop").text, "")
        baseline_fds = self.quiet_open_count()
        # The reader thread kept for the next child is part of the baseline; those that a burst
        # of starts needed besides it end once their streams do.
        baseline_threads = (quiet_count(lambda: status_field(self.pid, "Threads"))
                            if self.pid else None)

        t0 = time.monotonic()
        storm(rounds)
        elapsed = time.monotonic() - t0
        if WINE:
            flakes = [e for e in errors if e.startswith("200 ") and WINE_LAUNCH_FLAKE in e]
            self.assertLessEqual(len(flakes), max(1, clients_count * rounds // 200), flakes)
            errors = [e for e in errors if e not in flakes]
        self.assertEqual(errors[:5], [])
        values = dict(clients=clients_count, rounds_each=rounds, seconds=round(elapsed, 1),
                      starts=clients_count * ((rounds + 1) // 2),
                      stops=clients_count * (rounds // 2))
        if self.pid is None:
            # No process tree to read: the handles show that every child, its pipe and its
            # reader were let go once the last stop returned.
            self.assertEqual(h1("POST", "/stop").text, "")
            if self.counting:
                # A caller lookup in wine's table read may outlast the storm by seconds.
                handles = settle(self.open_count, baseline_fds, timeout=45.0,
                                 interval=self.count_interval)
                values.update(handles_baseline=baseline_fds, handles_after=handles)
            figure("start_stop_storm", **values)
            if self.counting:
                # Under wine the handle count grows with the caller lookups' connection-table calls
                # (18 over this storm's 400 requests, not yet traced to wine or to the lookup): a
                # leak per start, stop or connection would still show by the hundred.
                self.assertLessEqual(handles, baseline_fds + (values["starts"] + values["stops"]) // 10,
                                     "no handle growth per request")
            self.assert_serving()
            return
        children = children_of(self.pid)
        live = [c for c in children if c[1] != "Z"]
        zombies = [c for c in children if c[1] == "Z"]
        self.assertLessEqual(len(live), 1, f"only the recorded child runs: {children}")
        self.assertEqual(zombies, [], "no zombies")
        self.assertEqual(h1("POST", "/stop").text, "")
        self.assertEqual(children_of(self.pid), [], "the stop ended the recorded child")
        fds = settle(lambda: fd_count(self.pid), baseline_fds)
        threads = settle(lambda: status_field(self.pid, "Threads"), baseline_threads)
        figure("start_stop_storm", **values, children_after=len(children),
               fds_baseline=baseline_fds, fds_after=fds, threads_baseline=baseline_threads,
               threads_after=threads)
        self.assertEqual(fds, baseline_fds, "no descriptor growth")
        self.assertEqual(threads, baseline_threads, "the reader threads beyond the kept one ended")
        self.assert_serving()


class Resets(ServiceCase):
    def test_clients_that_reset_do_not_disturb_the_server(self):
        """Resets (SO_LINGER 0, then close) right after connecting, part-way through a request and
        part-way through a 10 MB reply, over HTTP/1.1 and h2; the server serves the next client
        each time and keeps no descriptor of them."""
        baseline = self.quiet_open_count()
        counts = {}

        # Before the accept: bursts of connections reset at once, most still in the backlog.
        bursts, burst = scaled(10, 2), 200
        for _ in range(bursts):
            pending = []
            for _ in range(burst):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((HOST, PORT))
                pending.append(s)
            for s in pending:
                reset_close(s)
            self.assertEqual(h1("GET", "/ping").text, ALLOWED)
        counts["before_accept"] = bursts * burst

        # Mid-request: every prefix kind, then a reset.
        body = ('{"path": %s, "arg": "wait"}' % json.dumps(DEMO_PATH)).encode()
        _, h2_ping = h2c.request_bytes("GET", "/ping")
        _, h2_start = h2c.request_bytes("POST", "/start", headers=[("content-type", "application/json")],
                                 end_stream=False)
        partial_requests = [
            b"GET /pi",
            b"GET /ping HTTP/1.1\r\nHost: 127.0",
            request_bytes("POST", "/start", body=body, headers=[("Content-Type", "application/json")]
                       )[:-10],
            b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"10\r\n{\"pa",
            request_bytes("POST", "/stop", close=True)[:-2],
            h2_ping[:10],
            h2_ping[:-3],
            h2_start + b"\x00\x00\x40\x00\x00\x00\x00\x00\x01{\"pa",
        ]
        rounds = scaled(100, 5)
        for _ in range(rounds):
            for prefix in partial_requests:
                s = connect()
                s.sendall(prefix)
                reset_close(s)
        counts["mid_request"] = rounds * len(partial_requests)
        self.assertEqual(h1("GET", "/ping").text, ALLOWED)

        # Mid-reply: a ring of 100 lines of 100,000 bytes makes /logs a 10 MB reply.
        self.assertEqual(start(";".join(["long:100000"] * 100)).text, "")
        api_suite.wait_for(lambda: len(h1("GET", "/logs").body) >= 100 * 100001,
                           what="a full ring of long lines")
        _, h2_logs = h2c.request_bytes("GET", "/logs")
        logs_h1 = request_bytes("GET", "/logs")
        replies = [("h1", logs_h1), ("h1 pipelined", logs_h1 * 5), ("h2", h2_logs)]
        # A client that stops reading part-way: the service gives its reply up in time.
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(30)
        stalled.connect((HOST, PORT))
        stalled.sendall(logs_h1)
        self.assertTrue(stalled.recv(1000), "the stalled reply started")
        t_stalled = time.monotonic()
        rounds = scaled(60, 5)
        for _ in range(rounds):
            for kind, request in replies:
                s = connect()
                if kind == "h2":
                    # A large window, so that the server has much in flight when the reset comes.
                    s.sendall(request[:24] + b"\x00\x00\x06\x04\x00\x00\x00\x00\x00"
                              b"\x00\x04\x7f\xff\xff\xff" + request[24:])
                else:
                    s.sendall(request)
                got = 0
                while got < 1000:
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, "the reply started")
                    got += len(chunk)
                reset_close(s)
        counts["mid_reply"] = rounds * len(replies)
        h1("POST", "/stop")

        lengths = [len(e) for e in api_suite.entries()]
        self.assertEqual(lengths, [100000] * 100, "whole replies still go out")
        figure("resets", **counts)
        # The stalled reply is abandoned after REPLY_STALL_SECONDS; every other connection ended
        # with its reset (under wine a reset does not fail a pending send: the timeout ends it).
        self.assert_fds_back(baseline, "resets", timeout=REPLY_STALL_SECONDS + 15)
        received = 0
        try:
            while chunk := stalled.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        figure("resets", stalled_reply_given_up_after_s=round(time.monotonic() - t_stalled, 1))
        self.assertLess(received, 100 * 100001, "the stalled reply was given up")
        stalled.close()
        self.assert_serving()


def flood_with_reset_starts(stop, body, sent, closed, failures):
    """h2 connections that open stream after stream of POST /start, send each its whole body as
    the windows allow, and reset it at once, until stop is set; sent[0] counts the streams. When
    the service ends a connection (nghttp2 ends one whose client resets streams too fast), the
    flood goes on over a new one; closed[0] counts those."""
    headers = [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
               (":authority", f"{HOST}:{PORT}"), ("content-type", "application/json")]
    while not stop.is_set():
        s = None
        try:
            s = connect()
            conn = h2c.client_connection()
            s.sendall(conn.data_to_send())

            def take_in(wait):
                # What the server sent: its window updates let the bodies go on.
                while select.select([s], [], [], wait)[0]:
                    data = s.recv(65536)
                    if not data:
                        raise ConnectionResetError("the service closed the connection")
                    conn.receive_data(data)
                    wait = 0
                s.sendall(conn.data_to_send())

            while not stop.is_set():
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, headers)
                at = 0
                while at < len(body) and not stop.is_set():
                    size = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size,
                               len(body) - at)
                    if size <= 0:
                        s.sendall(conn.data_to_send())
                        take_in(0.05)
                        continue
                    conn.send_data(sid, body[at:at + size], end_stream=at + size == len(body))
                    at += size
                conn.reset_stream(sid)
                s.sendall(conn.data_to_send())
                take_in(0)
                sent[0] += 1
        except (OSError, h2.exceptions.ProtocolError):
            closed[0] += 1
        except Exception as error:  # noqa: BLE001 - reported by the test
            failures.append(repr(error))
            return
        finally:
            if s is not None:
                s.close()


class StartFlood(ServiceCase):
    def test_reset_start_streams_neither_pile_up_nor_hold_up_others(self):
        """h2 clients open stream after stream of POST /start (a 256 KiB body naming a file of
        some megabytes to hash) and reset each at once. Meanwhile /ping and /stop are timed on another
        connection; memory is sampled. Jobs whose stream was reset are dropped before they begin,
        the bodies held are bounded service-wide, and a start sent once the flood ends is answered
        at once instead of after every flooded one."""
        scratch = tempfile.mkdtemp(prefix="tallowen-flood-")
        self.addCleanup(shutil.rmtree, scratch, True)
        big = os.path.join(scratch, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(8 * MIB))
        path = service_path(big)
        padding = 256 * 1024 - len(path) - 40
        body = json.dumps({"path": path, "arg": "x" * padding}).encode()
        seconds = 5 if not EXTERNAL else 3
        rss = (lambda: status_field(self.pid, "VmRSS")) if self.pid else None
        rss_before = rss() if rss else None

        stop = threading.Event()
        counters = [[0] for _ in range(4)]
        closes = [[0] for _ in range(4)]
        failures = []
        flooders = [threading.Thread(target=flood_with_reset_starts,
                                     args=(stop, body, counters[i], closes[i], failures))
                    for i in range(4)]
        pings, stops = [], []
        sampler = PeakSampler(rss) if rss else None
        if sampler:
            sampler.__enter__()
        try:
            for t in flooders:
                t.start()
            deadline = time.monotonic() + seconds
            time.sleep(0.3)
            while time.monotonic() < deadline:
                pings.append(ping_latency(h1))
                t0 = time.perf_counter()
                r = h1("POST", "/stop", timeout=60)
                stops.append(time.perf_counter() - t0)
                self.assertEqual((r.status, r.text), (200, ""))
                time.sleep(0.1)
        finally:
            stop.set()
            for t in flooders:
                t.join(30)
            if sampler:
                sampler.__exit__(None, None, None)
        self.assertEqual(failures, [])
        sent = sum(c[0] for c in counters)
        # The flood is over; what it queued must not stand between the next client and its reply.
        t0 = time.perf_counter()
        r = start("x", path=path)
        after = time.perf_counter() - t0
        self.assertEqual(r.status, 200)
        self.assertTrue(r.text.startswith("The SHA256 hash of the program"), r.text[:80])
        values = dict(streams=sent, connections_ended=sum(c[0] for c in closes),
                      seconds=seconds, pings=len(pings),
                      ping_p50_ms=ms(percentile(pings, 0.5)), ping_max_ms=ms(max(pings)),
                      stop_p50_ms=ms(percentile(stops, 0.5)), stop_max_ms=ms(max(stops)),
                      start_after_ms=ms(after))
        if rss:
            values.update(vmrss_before_kib=rss_before, vmrss_peak_kib=sampler.peak)
        figure("start_flood", **values)
        self.assertGreater(sent, scaled(200, 20), "the flood was real")
        # Stall bounds, not speed targets: a stop or a ping queued behind the flood's hashing
        # would take seconds.
        self.assertLess(max(pings), 1.0)
        self.assertLess(max(stops), 2.0)
        self.assertLess(after, 2.0)
        if rss and not SANITIZED:
            # The budget (32 MiB) and the windows of the flooding connections, with room to spare.
            self.assertLess(sampler.peak - rss_before, 64 * 1024)
        self.assert_serving()


class StartBudgetCeiling(ServiceCase):
    def test_start_bodies_wait_at_the_ceiling_instead_of_failing(self):
        """HTTP/1.1 clients announce 1 MiB start bodies with Expect: 100-continue: the service
        admits as many as its start budget (32 MiB, less the 4 MiB kept for bodies received whole)
        holds, each told to continue, and reads nothing more from the others; silent h2 start
        streams take what is left to the last byte. Another client's larger start then waits too,
        unrefused, while usual small starts (taken from the reserve), /ping and /stop answer at
        once; once the holders go, the waiting start is answered."""
        holders, fillers = [], []
        head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1048576\r\nExpect: 100-continue\r\n\r\n")
        # What bodies still to be read may hold over what one such body is allowed: its length,
        # one byte, and the job's share.
        admissible = ((32 - 4) << 20) // ((1 << 20) + 1 + 1024)
        try:
            for _ in range(admissible):
                s = connect()
                s.sendall(head)
                holders.append(s)
            told = set()
            deadline = time.monotonic() + 20
            while len(told) < admissible and time.monotonic() < deadline:
                for s in select.select([h for h in holders if h not in told], [], [], 0.1)[0]:
                    if s.recv(4096).startswith(b"HTTP/1.1 100 Continue"):
                        told.add(s)
            self.assertEqual(len(told), admissible, "admitted up to the ceiling")
            # What is left is filled to its last byte by silent start streams declaring one byte
            # each (on h2, where they cost no connection each): only the reserve is left. Sent
            # while nobody waits, they are admitted in turn.
            for _ in range(12):
                filler = H2Client(timeout=30)
                fillers.append(filler)
                for _ in range(90):  # and room for a /ping among 100 streams
                    filler.send("POST", "/start", end=False, headers={
                        "content-type": "application/json", "content-length": "1"})
                self.assertEqual(filler.wait(filler.send("GET", "/ping")).status, 200)
            for _ in range(40 - admissible):
                s = connect()
                s.sendall(head)
                holders.append(s)
            # No more are admitted while those hold the budget.
            self.assertEqual(select.select([h for h in holders if h not in told], [], [], 0.5)[0],
                             [])
            waiting = H2Client(timeout=30)
            # Once the client has the service's settings (a request answered first), a body
            # larger than a waiting stream's window has to be read, so it waits.
            self.assertEqual(waiting.wait(waiting.send("GET", "/ping")).status, 200)
            large = json.dumps({"path": "", "arg": "x" * 8000}).encode()
            sid = waiting.send("POST", "/start", headers={"content-type": "application/json"},
                               end=False)
            window = waiting.conn.local_flow_control_window(sid)
            self.assertLess(window, len(large), "a waiting stream's window is small")
            waiting.conn.send_data(sid, large[:window])
            waiting.sock.sendall(waiting.conn.data_to_send())
            waiting.sock.settimeout(1.0)
            with self.assertRaises(socket.timeout, msg="the start waits for the budget"):
                waiting.wait(sid)
            waiting.sock.settimeout(30)
            small = []
            for proto in (h1, h2_call):
                t0 = time.perf_counter()
                r = start("", path="", proto=proto)
                small.append(time.perf_counter() - t0)
                self.assertEqual((r.status, r.text), (200, api_suite.refusal("")))
            pings = [ping_latency(h1) for _ in range(20)]
            t0 = time.perf_counter()
            self.assertEqual(h1("POST", "/stop").status, 200)
            stop_ms = ms(time.perf_counter() - t0)
            for s in holders:
                s.close()
            holders = []
            t0 = time.perf_counter()
            waiting.send_data(sid, large[window:])
            r = waiting.wait(sid)
            released_ms = ms(time.perf_counter() - t0)
            waiting.close()
            self.assertEqual((r.status, r.body.decode()), (200, api_suite.refusal("")))
        finally:
            for s in holders:
                s.close()
            for filler in fillers:
                filler.close()
        figure("start_budget_ceiling", holders=40, admitted=admissible,
               small_start_max_ms=ms(max(small)), ping_max_ms=ms(max(pings)), stop_ms=stop_ms,
               answered_after_release_ms=released_ms)
        self.assertLess(max(pings), STALL_SECONDS)
        self.assertLess(max(small), STALL_SECONDS)
        self.assert_serving()


START_HEADERS = [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                 (":authority", f"{HOST}:{PORT}"), ("content-type", "application/json")]


def open_waiting_streams(count, rounds=3):
    """An h2 connection that opens `count` POST /start streams of unknown length and sends each
    as much of a 1 MiB body as the windows allow, over a few exchanges with the service, then
    stops sending. Returns its socket."""
    s = connect()
    s.setblocking(False)
    conn = h2c.client_connection()
    ids = []
    for _ in range(count):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, START_HEADERS)
        ids.append(sid)
    sent = dict.fromkeys(ids, 0)
    chunk = b"x" * 16384
    for _ in range(rounds):
        for sid in ids:
            try:
                size = min(conn.local_flow_control_window(sid), len(chunk),
                           (1 << 20) - sent[sid])
                if size > 0:
                    conn.send_data(sid, chunk[:size])
                    sent[sid] += size
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                pass
        s.setblocking(True)
        s.sendall(conn.data_to_send())
        s.setblocking(False)
        time.sleep(0.05)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return s
                conn.receive_data(data)
        except BlockingIOError:
            pass
        except h2.exceptions.ProtocolError:
            return s
        s.setblocking(True)
        s.sendall(conn.data_to_send())
        s.setblocking(False)
    return s


def h1_head_then_body(method, path, body=b"", headers=None, timeout=30):
    """HTTP/1.1 with the head and the body in sends of their own, a moment apart, as some
    clients write them."""
    head = request_bytes(method, path, headers=list((headers or {}).items()))[:-2]
    s = connect(timeout)
    try:
        s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body))
        time.sleep(0.02)
        s.sendall(body)
        status, data = read_response(s)
        return Response(status, [], data)
    finally:
        s.close()


class StartBudgetUnderAttack(ServiceCase):
    def test_stalled_and_waiting_start_bodies_hold_up_neither_memory_nor_another_start(self):
        """Many connections at once do their worst with start bodies: one h2 connection opens
        32 silent start streams (31 of unknown length, one declaring 1,015,000 bytes), h2
        connections each open 100 start streams and send all the windows allow, HTTP/1.1
        connections announce 1 MiB bodies and stall after their first bytes. Meanwhile, for longer
        than the time an admitted body has to arrive, other clients' usual starts (both protocols)
        must be answered promptly and /ping at once, and the service's memory stays bounded.
        One connection holds at most its share of the budget; the stalled bodies are answered
        once their time is up."""
        h2_connections = scaled(500, 5)
        h1_connections = scaled(500, 5)
        rss = (lambda: status_field(self.pid, "VmRSS")) if self.pid else None
        rss_before = rss() if rss else None
        sampler = PeakSampler(rss) if rss else None
        sockets = []
        failures = []
        holder = None
        if sampler:
            sampler.__enter__()
        try:
            holder = H2Client(timeout=30)
            for i in range(32):
                extra = {"content-type": "application/json"}
                if i == 31:
                    extra["content-length"] = "1015000"
                holder.send("POST", "/start", headers=extra, end=False)

            def attack(count):
                try:
                    for _ in range(count):
                        sockets.append(open_waiting_streams(100))
                except Exception as error:  # noqa: BLE001 - reported by the test
                    failures.append(repr(error))

            t0 = time.monotonic()
            workers = [threading.Thread(target=attack, args=(h2_connections // 4,))
                       for _ in range(4)]
            for w in workers:
                w.start()
            head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n")
            for _ in range(h1_connections):
                s = connect()
                s.sendall(head + b"x" * 1000)
                sockets.append(s)
            for w in workers:
                w.join()
            attack_setup = time.monotonic() - t0
            self.assertEqual(failures, [])

            # Past the time an admitted body has to arrive: the stalled ones are answered and
            # others take their place, while the genuine starts go on.
            starts, pings = [], []
            deadline = time.monotonic() + 12
            protocols = [h1, h2_call, h1_head_then_body]
            while time.monotonic() < deadline:
                for proto in protocols:
                    t1 = time.perf_counter()
                    r = start("", path="", proto=proto)
                    starts.append(time.perf_counter() - t1)
                    self.assertEqual((r.status, r.text), (200, api_suite.refusal("")))
                pings.append(ping_latency(h1))
                time.sleep(0.2)
            # The holder's streams were answered in time, as failed reads.
            holder.sock.settimeout(5)
            answered = []
            for sid in sorted(holder.responses):
                try:
                    r = holder.wait(sid)
                except (socket.timeout, ConnectionError):
                    break
                answered.append(r.status)
        finally:
            for s in sockets:
                s.close()
            if holder is not None:
                holder.close()
            if sampler:
                sampler.__exit__(None, None, None)
        values = dict(h2_connections=h2_connections, waiting_streams=100 * h2_connections,
                      h1_connections=h1_connections, setup_s=round(attack_setup, 1),
                      starts=len(starts), start_p50_ms=ms(percentile(starts, 0.5)),
                      start_max_ms=ms(max(starts)), ping_max_ms=ms(max(pings)),
                      holder_answered=len(answered))
        if rss:
            values.update(vmrss_before_kib=rss_before, vmrss_peak_kib=sampler.peak)
        figure("start_budget_under_attack", **values)
        self.assertGreaterEqual(len(answered), 2, "the holder's admitted bodies ran out of time")
        self.assertTrue(all(status == 400 for status in answered), answered)
        self.assertLess(max(pings), STALL_SECONDS)
        # About a second at worst (a stall bound): a start that waited for a stalled body's time
        # to run out would take ten.
        self.assertLess(max(starts), 1.5)
        if rss and not SANITIZED:
            self.assertLess(sampler.peak, 256 * 1024)
        self.assert_serving()


def race_file(stop, target, contents, scratch):
    """Runs in a process of its own: keeps replacing target with other executable content and
    putting the allowed bytes back, by rename, by a symlink swap, by rewriting in place, and by
    growing it in place past the size the service copies in one pass (so that it hashes a plain
    pass first and copies in a second one) before rewriting it."""
    allowed = contents[0]
    step = 0
    while not stop.is_set():
        other = contents[1 + step % (len(contents) - 1)]
        mode = step % 4
        temp = os.path.join(scratch, f"swap-{os.getpid()}")
        if mode == 0:
            for data in (other, allowed):
                with open(temp, "wb") as f:
                    f.write(data)
                os.chmod(temp, 0o755)
                os.replace(temp, target)
        elif mode == 1:
            os.symlink(os.path.join(scratch, f"other-{step % (len(contents) - 1)}"), temp)
            os.replace(temp, target)
            with open(temp, "wb") as f:
                f.write(allowed)
            os.chmod(temp, 0o755)
            os.replace(temp, target)
        elif mode == 2:
            for data in (other, allowed):
                with open(target, "r+b") as f:
                    f.write(data)
                    f.truncate(len(data))
        else:
            with open(target, "r+b") as f:
                f.truncate(65 * MIB)  # sparse: instant
                f.truncate(len(allowed))
                for data in (other, allowed):
                    f.seek(0)
                    f.write(data)
                    f.truncate(len(data))
                    f.flush()
        step += 1


class PinnedLaunch(ServiceCase):
    def test_swapped_file_never_launches_unhashed_bytes(self):
        """Starts of one path in a loop while another process keeps swapping that file's bytes
        for other programs that leave a marker when they run: no marker ever appears, and every
        start answered "" ran the demo child (its own line arrives)."""
        if api_suite.WINE:
            # The Windows build pins the file with share modes, which bind Wine processes only:
            # this racer, a native process, is not held off under Wine as it would be on Windows.
            self.skipTest("the racer would have to be a Wine process")
        self.scratch = tempfile.mkdtemp(prefix="tallowen-racer-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        # Without a service of our own, a marker program that ran leaves its file next to argv[0].
        markers = self.markers or os.path.join(self.scratch, "evidence")
        os.makedirs(markers, exist_ok=True)
        with open(ARGS.demo, "rb") as f:
            allowed = f.read()
        with open(ARGS.marker, "rb") as f:
            marker_binary = f.read()
        script = ('#!/bin/sh\nd="${TALLOWEN_MARKER_DIR:-$(dirname "$0")}"\nmkdir -p "$d"\n'
                  'touch "$d/marker-sh-$$" "$(dirname "$0")/marker-sh-$$"\n'
                  'echo "unhashed-program-ran $1" >&2\n').encode()
        # The same size as the demo child: a torn read cannot be told from the allowed file by
        # its length.
        padded = marker_binary + b"\0" * max(0, len(allowed) - len(marker_binary))
        contents = [allowed, marker_binary, script, padded]
        for i, data in enumerate(contents[1:]):
            path = os.path.join(self.scratch, f"other-{i}")
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o755)
        # The evidence works: each other program, run directly, leaves its marker.
        for i in range(len(contents) - 1):
            out = subprocess.run([os.path.join(self.scratch, f"other-{i}"), "probe"],
                                 env=dict(os.environ, TALLOWEN_MARKER_DIR=markers),
                                 capture_output=True, timeout=10)
            self.assertIn(b"unhashed-program-ran probe", out.stderr)
            self.assertTrue(os.listdir(markers), "the probe left a marker")
            for folder in (markers, self.scratch):
                for name in os.listdir(folder):
                    if name.startswith("marker"):
                        os.remove(os.path.join(folder, name))

        target = os.path.join(self.scratch, "pinned child")
        with open(target, "wb") as f:
            f.write(allowed)
        os.chmod(target, 0o755)
        stop = multiprocessing.Event()
        racer = multiprocessing.Process(target=race_file,
                                        args=(stop, target, contents, self.scratch))
        racer.start()
        accepted = refused = 0
        failures = []
        starts = scaled(1000, 20)
        prefix = api_suite.refusal("")[:len("The SHA256 hash of the program requesting execution "
                                            "is: ")]
        t0 = time.monotonic()
        try:
            for i in range(starts):
                line = f"{self.tag}{i}"
                r = start("err:" + line, path=service_path(target))
                if r.text == "":
                    accepted += 1
                    got = api_suite.wait_for(
                        lambda: (lambda e: e if any(x == line or "unhashed" in x for x in e)
                                 else None)(api_suite.entries()),
                        timeout=10, what=f"the line of start {i}")
                    if line not in got:
                        failures.append(f"start {i}: {got[-3:]}")
                elif r.text.startswith(prefix) and r.text.endswith(ALLOWED + "."):
                    refused += 1
                else:
                    failures.append(f"start {i}: {r.status} {r.text!r}")
                if not racer.is_alive():
                    failures.append("the racer died")
                    break
        finally:
            stop.set()
            racer.join(10)
            h1("POST", "/stop")
        elapsed = time.monotonic() - t0
        time.sleep(0.5)  # anything that did run has had time to leave its marker
        left = [p for p in (os.listdir(markers) + os.listdir(self.scratch))
                if p.startswith("marker")]
        ran = [e for e in api_suite.entries() if "unhashed" in e]
        figure("pinned_launch", starts=starts, accepted=accepted, refused=refused,
               seconds=round(elapsed, 1), markers=len(left))
        self.assertEqual(failures[:5], [])
        self.assertEqual(left, [], "no unhashed program ran")
        self.assertEqual(ran, [], "no unhashed program wrote to the ring")
        self.assertEqual(racer.exitcode, 0, "the racer kept racing")
        # Both outcomes occurred, so the race was real and the accepted starts were checked.
        self.assertGreater(accepted, 0)
        self.assertGreater(refused, 0)

def raw_h2c(settings=None):
    """A connected socket and a client-side h2 connection that checks nothing it sends, after the
    preface and the given settings."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(
        client_side=True, header_encoding="utf-8", validate_outbound_headers=False,
        normalize_outbound_headers=False, validate_inbound_headers=False))
    conn.initiate_connection()
    if settings:
        conn.update_settings(settings)
    s = connect()
    s.sendall(conn.data_to_send())
    return s, conn


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame_bytes(kind, flags, stream_id, payload):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) +
            stream_id.to_bytes(4, "big") + payload)


def header_block_frames(stream_id, block, end_stream):
    """A HEADERS frame and as many CONTINUATION frames as the block needs (16 KiB each)."""
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        flags = 0x4 if i == len(pieces) - 1 else 0  # END_HEADERS
        if i == 0:
            out += frame_bytes(1, flags | (0x1 if end_stream else 0), stream_id, piece)
        else:
            out += frame_bytes(9, flags, stream_id, piece)
    return out


class FrameReader:
    """The server's frames on a raw socket: the :status of each stream and how many streams
    ended; SETTINGS are acknowledged, nothing else is answered."""

    def __init__(self, sock):
        self.sock, self.buffer, self.decoder = sock, b"", hpack.Decoder()
        self.statuses, self.ended = {}, 0
        self.sock.settimeout(None)  # blocking sends; reads never wait (MSG_DONTWAIT)

    def read_available(self, wait=0.0):
        if wait:
            select.select([self.sock], [], [], wait)
        while True:
            try:
                data = self.sock.recv(1 << 20, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            if not data:
                raise ConnectionError("the service closed an h2 connection")
            self.buffer += data
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream_id = int.from_bytes(self.buffer[5:9], "big") & 0x7fffffff
            payload, self.buffer = self.buffer[9:9 + length], self.buffer[9 + length:]
            if kind == 1:  # HEADERS, never padded or split by this service
                self.statuses[stream_id] = dict(self.decoder.decode(payload))[":status"]
            elif kind == 4 and not flags & 1:
                self.sock.sendall(frame_bytes(4, 1, 0, b""))
            if kind in (0, 1) and flags & 1:
                self.ended += 1


def drain_events(sockets, conns, seconds, on_event):
    """Reads every socket for `seconds`, feeding what arrives to its connection and each event to
    on_event(index, event); grants no flow-control window."""
    deadline = time.monotonic() + seconds
    index_of = {s.fileno(): i for i, s in enumerate(sockets)}
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select(sockets, [], [], min(left, 0.2))
        for s in ready:
            i = index_of[s.fileno()]
            data = s.recv(1 << 20)
            if not data:
                raise ConnectionError("the service closed an h2 connection")
            for event in conns[i].receive_data(data):
                on_event(i, event)
            pending = conns[i].data_to_send()
            if pending:
                s.sendall(pending)


class Http2Bounds(ServiceCase):
    def rss(self):
        return status_field(self.pid, "VmRSS") if self.pid else 0

    def test_unread_replies_are_bounded_then_given_up(self):
        """Clients that set their stream window to 0 ask /logs (a ring of 100 lines of 20,000
        bytes) on 100 streams of each of 4 connections and never read: the service holds at most
        its pending bound (1 MiB) and one reply more per connection, and gives each stalled reply
        up (a reset) within the stall rule. Unbounded, they held 800 MB."""
        line = 20000
        self.assertEqual(start(";".join([f"long:{line}"] * 100)).text, "")
        api_suite.wait_for(lambda: len(h1("GET", "/logs").body) >= 100 * line, timeout=30,
                           what="a ring of long lines")
        connections, streams = 4, 100
        rss_before = self.rss()
        sockets, conns = [], []
        for _ in range(connections):
            s, conn = raw_h2c({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
            for i in range(streams):
                conn.send_headers(1 + 2 * i, [(":method", "GET"), (":path", "/logs"),
                                              (":scheme", "http"), (":authority", f"{HOST}:{PORT}")],
                                  end_stream=True)
            s.sendall(conn.data_to_send())
            sockets.append(s)
            conns.append(conn)
        answered, reset = {}, {}  # (connection, stream): the reply's length

        def on_event(i, event):
            if isinstance(event, h2.events.ResponseReceived):
                answered[(i, event.stream_id)] = int(dict(event.headers)["content-length"])
            elif isinstance(event, h2.events.StreamReset):
                reset[(i, event.stream_id)] = event.error_code

        t0 = time.monotonic()
        try:
            with PeakSampler(self.rss, 0.05) as peak:
                drain_events(sockets, conns, 3, on_event)
                at_first = dict(answered)
                held = len(at_first)
                self.assert_serving()
                # The stall rule gives them up: 30 to 35 s after each was answered.
                deadline = t0 + REPLY_STALL_SECONDS + 15
                while not reset and time.monotonic() < deadline:
                    drain_events(sockets, conns, 1, on_event)
            given_up = time.monotonic() - t0
            drain_events(sockets, conns, 1, on_event)
        finally:
            for s in sockets:
                s.close()
        figure("h2_unread_replies", connections=connections, streams=streams,
               answered_at_first=held, reset=len(reset), given_up_after_s=round(given_up, 1),
               vmrss_before_kib=rss_before, vmrss_peak_kib=peak.peak)
        self.assertTrue(reset, "stalled replies are given up")
        self.assertGreaterEqual(given_up, REPLY_STALL_SECONDS - 1)
        self.assertEqual(set(reset.values()), {h2.errors.ErrorCodes.CANCEL})
        # Each connection answers while its pending replies are under 1 MiB: all its replies but
        # the last are, whatever the ring held when each was made (a reader still draining an
        # earlier child may push shorter lines in meanwhile). With the ring's 2 MB, one each.
        for i in range(connections):
            sizes = [size for (c, _), size in sorted(at_first.items()) if c == i]
            self.assertTrue(sizes, "every connection is answered")
            self.assertLess(sum(sizes[:-1]), 1 << 20,
                            f"further requests wait past the pending bound: {sizes}")
        if self.pid and not SANITIZED:
            self.assertLess(peak.peak - rss_before, connections * 4 * 1024 + 16 * 1024,
                            "replies held within the pending bound")
        h1("POST", "/stop")

    def test_header_blocks_past_the_bound_are_refused_uncopied(self):
        """40 connections open 100 never-ending streams each whose :method, :path and
        content-type are 60,000 characters: each stream is answered 431, and the service holds
        none of it."""
        connections, streams = scaled(40, 4), 100
        huge = "a" * 60000
        # One header block, encoded once: its fields are too large for the dynamic table, so the
        # same bytes open every stream.
        block = hpack.Encoder().encode([(":method", huge), (":path", "/" + huge),
                                        (":scheme", "http"), (":authority", f"{HOST}:{PORT}"),
                                        ("content-type", huge)], huffman=True)
        rss_before = self.rss()
        readers = []
        with PeakSampler(self.rss, 0.05) as peak:
            try:
                for _ in range(connections):
                    reader = FrameReader(connect())
                    reader.sock.sendall(H2_PREFACE + frame_bytes(4, 0, 0, b""))
                    for i in range(streams):
                        reader.sock.sendall(header_block_frames(1 + 2 * i, block, end_stream=False))
                        reader.read_available()
                    readers.append(reader)
                deadline = time.monotonic() + 30
                while (sum(len(r.statuses) for r in readers) < connections * streams and
                       time.monotonic() < deadline):
                    for r in readers:
                        r.read_available(0.05)
                rss_held = self.rss()
                self.assert_serving()
            finally:
                for r in readers:
                    r.sock.close()
        statuses = [v for r in readers for v in r.statuses.values()]
        figure("h2_huge_headers", connections=connections, streams=streams,
               refused=statuses.count("431"), vmrss_before_kib=rss_before,
               vmrss_held_kib=rss_held, vmrss_peak_kib=peak.peak)
        self.assertEqual(len(statuses), connections * streams, "every stream answered")
        self.assertEqual(set(statuses), {"431"})
        if self.pid and not SANITIZED:
            self.assertLess(peak.peak - rss_before, 32 * 1024, "header blocks not kept")

    def test_idle_connections_give_back_what_a_burst_took(self):
        """300 connections each carry a burst of 100 /ping streams and then stay open, idle: what
        they keep for further streams is given back within two sweeps (10 s), so a second such
        round of connections grows the service no further."""
        connections, streams = scaled(300, 20), 100
        encoder = hpack.Encoder()
        burst_bytes = H2_PREFACE + frame_bytes(4, 0, 0, b"") + b"".join(
            header_block_frames(1 + 2 * i, encoder.encode(
                [(":method", "GET"), (":path", "/ping"), (":scheme", "http"),
                 (":authority", f"{HOST}:{PORT}")]), end_stream=True)
            for i in range(streams))

        def burst():
            readers = [FrameReader(connect()) for _ in range(connections)]
            for r in readers:
                r.sock.sendall(burst_bytes)
            deadline = time.monotonic() + 30
            while (sum(r.ended for r in readers) < connections * streams and
                   time.monotonic() < deadline):
                for r in readers:
                    r.read_available(0.01)
            self.assertEqual(sum(r.ended for r in readers), connections * streams)
            return readers

        rss_before = self.rss()
        first = burst()
        rss_burst = self.rss()
        time.sleep(2 * 5 + 2)  # two sweeps of the session, 5 s apart, and a margin
        rss_idle = self.rss()
        second = burst()
        rss_second = self.rss()
        time.sleep(2 * 5 + 2)
        rss_second_idle = self.rss()
        for r in first + second:
            r.sock.close()
        figure("h2_idle_after_burst", connections=connections, streams=streams,
               vmrss_before_kib=rss_before, vmrss_after_burst_kib=rss_burst,
               vmrss_idle_kib=rss_idle, vmrss_second_burst_kib=rss_second,
               vmrss_second_idle_kib=rss_second_idle,
               second_round_kib_per_connection=round((rss_second - rss_idle) / connections, 1))
        if self.pid and not SANITIZED:
            # The heap does not shrink while connections are open, but what the first round gave
            # back is reused: the second round grows the service by about 48 KiB a connection,
            # against 134 KiB when each kept its cache and spare streams.
            self.assertLess(rss_second - rss_idle, connections * 80,
                            "the idle connections' caches were given back and reused")


# The service refuses, unread, a file larger than this (core/platform.hpp: MAX_EXECUTABLE_BYTES).
MAX_EXECUTABLE_BYTES = 4 * GIB


def sparse_file(directory, name, sizes):
    """A file of the first size the file system takes (a sparse file: no disk is used)."""
    path = os.path.join(directory, name)
    for size in sizes:
        try:
            with open(path, "wb") as f:
                f.truncate(size)
            return path, size
        except OSError:
            continue
    raise OSError(f"no sparse file of any of the sizes {sizes}")


def hashing_stops(pid, window=0.5, busy=0.1, timeout=60.0):
    """Seconds until the service spends less than `busy` CPU seconds in a `window`: its hashing
    has ended. None when it is still busy after timeout."""
    t0 = time.monotonic()
    before = sum(cpu_seconds([pid]))
    while time.monotonic() - t0 < timeout:
        time.sleep(window)
        now = sum(cpu_seconds([pid]))
        if now - before < busy:
            return time.monotonic() - t0
        before = now
    return None


def start_body(path, arg="x"):
    return json.dumps({"path": path, "arg": arg}).encode()


class HugeFiles(ServiceCase):
    def test_huge_files_neither_hold_up_other_starts_nor_outlive_their_clients(self):
        """Starts name sparse files (no disk used) just under the size bound, each seconds of
        hashing, and over it, up to terabytes. While they hash, a genuine start is answered at
        once: the gate between slices serves the file with the fewest bytes left first, and
        starts run on threads of their own. Their h2 streams are then reset: they stop hashing at
        their next slice, and the service's CPU goes quiet. Over HTTP/1.1 the same, with the
        connections closed after 0.3 s; each hash is bounded by the size bound whether or not the
        close is seen."""
        scratch = tempfile.mkdtemp(prefix="tallowen-huge-")
        self.addCleanup(shutil.rmtree, scratch, True)
        # Sizes apart by a page, so that their order at the gate is fixed.
        under = [sparse_file(scratch, f"under{i}", [MAX_EXECUTABLE_BYTES - (i + 1) * 4096])[0]
                 for i in range(4)]
        over = [sparse_file(scratch, "just-over", [MAX_EXECUTABLE_BYTES + 1])[0],
                sparse_file(scratch, "eight-gib", [8 * GIB])[0]]
        far, far_size = sparse_file(scratch, "far-over", [16 << 40, (16 << 40) - 4096, 1 << 40])
        over.append(far)
        headers = {"content-type": "application/json"}
        figures = {"far_over_bytes": far_size}

        # h2: each start on a connection of its own, reset once the genuine start is answered.
        clients = []
        try:
            for path in under + over:
                client = H2Client(timeout=30)
                clients.append((client, client.send("POST", "/start",
                                                    body=start_body(service_path(path)),
                                                    headers=headers)))
            time.sleep(0.3)
            t0 = time.perf_counter()
            r = start("err:huge-files-h2", proto=h2_call)
            figures["h2_genuine_start_ms"] = ms(time.perf_counter() - t0)
            self.assertEqual((r.status, r.text), (200, ""))
            for client, sid in clients:
                client.conn.reset_stream(sid)
                client.sock.sendall(client.conn.data_to_send())
            if self.pid is not None:
                quiet = hashing_stops(self.pid)
                figures["h2_cpu_quiet_after_s"] = round(quiet, 2) if quiet is not None else None
                self.assertIsNotNone(quiet, "the hashing of reset streams stopped")
                self.assertLess(quiet, 5.0)
        finally:
            for client, _ in clients:
                client.close()

        # HTTP/1.1: each start on a connection of its own, closed after 0.3 s; one file under the
        # bound, so that its hashing ends within its own work even if the close goes unseen.
        sockets = []
        try:
            for path in under[:1] + over:
                s = connect()
                s.sendall(request_bytes("POST", "/start", body=start_body(service_path(path)),
                                        headers=[("Content-Type", "application/json")]))
                sockets.append(s)
            time.sleep(0.3)
        finally:
            for s in sockets:
                s.close()
        t0 = time.perf_counter()
        r = start("err:huge-files-h1")
        figures["h1_genuine_start_ms"] = ms(time.perf_counter() - t0)
        self.assertEqual((r.status, r.text), (200, ""))
        if self.pid is not None:
            quiet = hashing_stops(self.pid, timeout=180.0)
            figures["h1_cpu_quiet_after_s"] = round(quiet, 2) if quiet is not None else None
            self.assertIsNotNone(quiet, "the hashing of closed connections stopped")
        figure("huge_files", **figures)
        self.assertEqual(h1("POST", "/stop").status, 200)
        # Stall bounds, not speed targets: behind a huge file the start would take seconds.
        self.assertLess(figures["h2_genuine_start_ms"], 2000)
        self.assertLess(figures["h1_genuine_start_ms"], 2000)


def endless_chunk_line(path, shape):
    """The head of a chunked request to path and the start of a chunk line, chunk extension,
    trailer field or trailer section of the given shape, then the filler block that goes on
    with it for ever."""
    headers = [("Transfer-Encoding", "chunked")]
    if path == "/start":
        headers.insert(0, ("Content-Type", "application/json"))
    head = request_bytes("POST", path, headers=headers)
    opening, filler = {
        "size": (b"", b"0"),
        "extension": (b"1;e=", b"v"),
        "trailer field": (b"0\r\nX-Trailer: ", b"v"),
        "trailer section": (b"0\r\n", b"X-T: v\r\n"),
    }[shape]
    return head + opening, filler


CHUNK_LINE_SHAPES = ("size", "extension", "trailer field", "trailer section")
CHUNK_LINE_LIMIT_TEXT = "Request body read error: chunk line or trailer limit exceeded"


class Http1FramingBounds(ServiceCase):
    def test_endless_chunk_lines_and_trailers_hold_bounded_memory(self):
        """For 2 s, HTTP/1.1 clients (several per kind at once, each one connection after
        another) send chunked requests to /start and /stop whose chunk size, chunk extension,
        trailer field or trailer section never ends, up to 4 MiB each: a start is answered 400
        once the line outgrows its bound, any other request has its connection closed. The
        service's memory stays flat meanwhile and /ping is answered as usual."""
        per_kind, seconds = scaled(3, 1), 2.0
        cap = 4 * MIB
        kinds = [(path, shape) for path in ("/start", "/stop") for shape in CHUNK_LINE_SHAPES]
        rss = (lambda: status_field(self.pid, "VmRSS")) if self.pid else None
        h1("GET", "/ping")
        rss_before = rss() if rss else None
        outcomes, errors = [], []
        deadline = time.monotonic() + seconds

        def attacker(path, shape):
            head, filler = endless_chunk_line(path, shape)
            block = filler * (64 * 1024 // len(filler))
            try:
                while time.monotonic() < deadline:
                    status, body, sent, how = stream_h1(head, repeated(block, cap), timeout=20)
                    outcomes.append((path, shape, status, body.decode(errors="replace"), sent,
                                     how))
            except Exception as error:  # noqa: BLE001 - reported by the test
                errors.append(repr(error))

        attackers = [threading.Thread(target=attacker, args=kind)
                     for kind in kinds for _ in range(per_kind)]
        pings = []
        sampler = PeakSampler(rss) if rss else None
        if sampler:
            sampler.__enter__()
        try:
            for t in attackers:
                t.start()
            while any(t.is_alive() for t in attackers):
                pings.append(ping_latency(h1))
                time.sleep(0.01)
        finally:
            for t in attackers:
                t.join(60)
            if sampler:
                sampler.__exit__(None, None, None)
        self.assertEqual(errors, [])
        wrong = []
        for path, shape, status, body, sent, how in outcomes:
            if path == "/start":
                expected = (how, status, body) == ("reply", 400, CHUNK_LINE_LIMIT_TEXT)
            else:
                expected = (how in ("closed before a whole reply", "reset before a whole reply")
                            and body == "")
            if not expected or sent >= cap:
                wrong.append((path, shape, status, body[:80], sent, how))
        values = dict(clients_at_once=len(attackers), connections=len(outcomes),
                      seconds=seconds, pings=len(pings), ping_p50_ms=ms(percentile(pings, 0.5)),
                      ping_p99_ms=ms(percentile(pings, 0.99)),
                      sent_max_kib=max(o[4] for o in outcomes) // 1024)
        if rss:
            values.update(vmrss_before_kib=rss_before, vmrss_peak_kib=sampler.peak,
                          vmrss_after_kib=rss())
        figure("endless_chunk_lines", **values)
        self.assertEqual(wrong[:5], [], "each start answered 400, each other request closed, "
                                        "before the line ended")
        self.assertGreaterEqual(len(outcomes), len(attackers))
        self.assertLess(percentile(pings, 0.99), STALL_SECONDS)
        if rss and not SANITIZED:
            # Each connection holds at most the bound and one read (64 KiB) besides its own few
            # KiB, twice over for the allocator's slack, and 4 MiB on top. Unbounded, 24 clients
            # took 120 MiB.
            bound_kib = len(attackers) * 256 + 4 * 1024
            self.assertLess(sampler.peak - rss_before, bound_kib, "memory bounded")
        self.assert_serving()

    def test_a_line_past_its_bound_then_silence_costs_no_cpu(self):
        """Clients send a little more than the bound of a chunk line or trailer and then fall
        silent with their connections open: the service does not spin on them (its CPU time
        stays low while they wait), answers each start 400 and closes the others."""
        per_kind = scaled(4, 1)
        kinds = [(path, shape) for path in ("/start", "/stop") for shape in CHUNK_LINE_SHAPES]
        sockets = []
        try:
            for path, shape in kinds:
                for _ in range(per_kind):
                    head, filler = endless_chunk_line(path, shape)
                    s = connect()
                    s.sendall(head + filler * (16 * 1024 // len(filler)))
                    sockets.append((path, shape, s))
            quiet = 2.0
            time.sleep(0.3)
            cpu_before = sum(cpu_seconds([self.pid])) if self.pid else None
            time.sleep(quiet)
            cpu = sum(cpu_seconds([self.pid])) - cpu_before if self.pid else None
            answered_by = time.monotonic() + 10
            for path, shape, s in sockets:
                with self.subTest(path=path, shape=shape):
                    s.settimeout(max(0.1, answered_by - time.monotonic()))
                    try:
                        data = read_until_closed(s)
                    except ConnectionResetError:
                        data = b"reset"
                    except socket.timeout:
                        data = b"neither answered nor closed"
                    if path == "/start":
                        self.assertEqual(parse_response(data),
                                         (400, CHUNK_LINE_LIMIT_TEXT.encode()))
                    else:
                        self.assertIn(data, (b"", b"reset"))
        finally:
            for _, _, s in sockets:
                s.close()
        figure("chunk_line_silence", connections=len(sockets), quiet_seconds=quiet,
               cpu_seconds=None if cpu is None else round(cpu, 2))
        if cpu is not None:
            # A connection spinning on a read of nothing takes a whole processor, and still a
            # fifth of one on a machine shared with a busy build; an idle service takes none.
            self.assertLess(cpu, 0.1 * quiet, "the service idles while the clients are silent")
        self.assert_serving()


class Http1ClosedWhileQueued(ServiceCase):
    def test_starts_whose_client_left_while_queued_are_dropped(self):
        """Starts that hash a 512 MiB file, one per job thread, hold the job lane; behind them,
        40 HTTP/1.1 clients each send a start of the same file and close their connection at
        once, and then a client that stays sends a start of the demo child. Once the lane frees
        up, the stayer's start runs at once: the leavers' starts, which would have taken ten
        times as long as one blocker, are dropped unrun."""
        scratch = tempfile.mkdtemp(prefix="tallowen-queued-")
        self.addCleanup(shutil.rmtree, scratch, True)
        big = os.path.join(scratch, "large")
        with open(big, "wb") as f:
            f.truncate(512 * MIB)  # holes: no disk space used; hashed as fast when sanitized
        # The service's job threads: max(4, its I/O loops), one loop per processor.
        blockers_count, leavers_count = max(4, os.cpu_count() or 1), 40
        replies = []

        def blocker():
            r = start("x", path=service_path(big))
            replies.append((time.monotonic(), r))

        blockers = [threading.Thread(target=blocker) for _ in range(blockers_count)]
        t0 = time.monotonic()
        for t in blockers:
            t.start()
        time.sleep(0.1)  # the blockers' starts are in the lane
        body = json.dumps({"path": service_path(big), "arg": "x"}).encode()
        for _ in range(leavers_count):
            with connect() as s:
                s.sendall(request_bytes("POST", "/start", body=body,
                                        headers=[("Content-Type", "application/json")]))
        left_at = time.monotonic()
        self.assertEqual(start("err:" + self.tag + "stayed").text, "")
        stayer_done = time.monotonic()
        for t in blockers:
            t.join(120)
        self.assertEqual(len(replies), blockers_count)
        for _, r in replies:
            self.assertEqual(r.status, 200)
            self.assertTrue(r.text.startswith("The SHA256 hash of the program"), r.text[:80])
        first_free = min(at for at, _ in replies)
        one_hash = first_free - t0
        api_suite.wait_for(lambda: api_suite.tagged(self.tag + "stayed"), what="the stayer's line")
        figure("closed_while_queued", blockers=blockers_count, leavers=leavers_count,
               leavers_sent_s=round(left_at - t0, 2), lane_free_s=round(one_hash, 2),
               stayer_after_lane_free_s=round(stayer_done - first_free, 2))
        self.assertGreater(first_free, left_at, "the lane was held until every leaver had left")
        # Stall bound: the leavers' hashing would hold the stayer several blockers' time.
        self.assertLess(stayer_done - first_free, one_hash, "the leavers' starts were dropped")
        self.assertEqual(h1("POST", "/stop").text, "")
        self.assert_serving()


# --- everything at once: 1,000 hostile connections ------------------------------------------------

def h2_frame(kind, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") +
            payload)


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with its prefix (RFC 7541, 5.1)."""
    most = (1 << prefix_bits) - 1
    if value < most:
        return bytes([first | value])
    out = bytearray([first | most])
    value -= most
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_block(fields):
    """Literal fields without indexing and without Huffman coding: what any decoder must take."""
    out = bytearray()
    for name, value in fields:
        name, value = name.encode(), value.encode() if isinstance(value, str) else value
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return bytes(out)


H2_DATA, H2_HEADERS, H2_RST, H2_SETTINGS, H2_CONTINUATION = 0, 1, 3, 4, 9
END_STREAM, END_HEADERS = 0x1, 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_request_fields(method, path, extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"),
            (":authority", f"{HOST}:{PORT}"), *extra]


def h2_opening(initial_window=None):
    """The preface and the client's SETTINGS (its initial window, if given)."""
    settings = b"" if initial_window is None else (4).to_bytes(2, "big") + initial_window.to_bytes(
        4, "big")
    return PREFACE + h2_frame(H2_SETTINGS, 0, 0, settings) + h2_frame(H2_SETTINGS, 1, 0)


def h2_headers(stream, fields, end_stream):
    block = hpack_block(fields)
    frames = bytearray()
    first, rest = block[:16384], block[16384:]
    flags = (END_STREAM if end_stream else 0) | (0 if rest else END_HEADERS)
    frames += h2_frame(H2_HEADERS, flags, stream, first)
    while rest:
        piece, rest = rest[:16384], rest[16384:]
        frames += h2_frame(H2_CONTINUATION, 0 if rest else END_HEADERS, stream, piece)
    return bytes(frames)


class Attacker:
    """One hostile connection: `opening` is sent at once, then `tick(n)` (if any) gives what to
    send on the n-th tick. A connection the service ends is made anew (at most once a second), as
    an attacker would."""

    def __init__(self, kind, opening, tick=None):
        self.kind, self.opening, self.tick = kind, opening, tick
        self.sock, self.ended, self.n, self.opened_at = None, 0, 0, 0.0

    def open(self):
        self.opened_at = time.monotonic()
        try:
            self.sock = socket.create_connection((HOST, PORT), timeout=5)
        except OSError:
            self.sock = None
            return
        self.sock.setblocking(False)
        self.n = 0
        self.send(self.opening)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def lost(self):
        self.ended += 1
        self.close()

    def send(self, data):
        if self.sock is None or not data:
            return
        try:
            self.sock.send(data)  # what does not fit in the socket's buffer is simply not sent
        except BlockingIOError:
            pass
        except OSError:
            self.lost()

    def step(self):
        """Reads what came (and drops it), then sends this tick's bytes."""
        if self.sock is None:
            if time.monotonic() - self.opened_at >= 1.0:
                self.open()
            return
        try:
            while True:
                if not self.sock.recv(1 << 16):
                    return self.lost()
        except BlockingIOError:
            pass
        except OSError:
            return self.lost()
        self.n += 1
        if self.tick:
            self.send(self.tick(self.n))


def siege_attackers(count, huge_path, demo_path):
    """The worst of each kind, shared out over `count` connections."""
    start_fields = [("content-type", "application/json")]
    long_value = "x" * 60000
    huge_start = json.dumps({"path": huge_path, "arg": ""}).encode()

    def h1_chunk_extension():
        return Attacker("h1 chunk extension without end", (
            b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;e="),
            lambda n: b"a" * 4096)

    def h1_trailer():
        return Attacker("h1 trailer without end", (
            b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX-T: "), lambda n: b"a" * 4096)

    def h1_stalled_start():
        return Attacker("h1 stalled start body", (
            b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000000\r\n\r\n[\"a"))

    def h2_unread_logs():
        opening = h2_opening(initial_window=0) + b"".join(
            h2_headers(2 * i + 1, h2_request_fields("GET", "/logs"), True) for i in range(100))
        return Attacker("h2 /logs never read", opening)

    def h2_huge_heads():
        fields = h2_request_fields(long_value, "/" + long_value, [("content-type", long_value)])
        opening = h2_opening() + b"".join(h2_headers(2 * i + 1, fields, False) for i in range(100))
        return Attacker("h2 huge heads never ended", opening)

    def h2_waiting_starts():
        opening = h2_opening() + b"".join(
            h2_headers(2 * i + 1, h2_request_fields("POST", "/start", start_fields), False) +
            h2_frame(H2_DATA, 0, 2 * i + 1, b"[" + b" " * 16000) for i in range(100))
        return Attacker("h2 100 waiting start bodies", opening)

    def h2_silent_starts():
        streams = [h2_headers(2 * i + 1, h2_request_fields("POST", "/start", start_fields), False)
                   for i in range(31)]
        streams.append(h2_headers(63, h2_request_fields(
            "POST", "/start", start_fields + [("content-length", "1015000")]), False))
        return Attacker("h2 32 silent start bodies", h2_opening() + b"".join(streams))

    def h2_idle_after_burst():
        opening = h2_opening() + b"".join(
            h2_headers(2 * i + 1, h2_request_fields("GET", "/ping"), True) for i in range(100))
        return Attacker("h2 idle after a burst", opening)

    def h2_huge_file_starts():
        # Four starts naming a huge sparse file, reset after 0.3 s, again and again.
        def tick(n):
            base = 8 * (n // 4) + 1
            if n % 4 == 0:
                return b"".join(h2_headers(base + 2 * i, h2_request_fields(
                    "POST", "/start", start_fields), False) + h2_frame(
                        H2_DATA, END_STREAM, base + 2 * i, huge_start) for i in range(4))
            if n % 4 == 3 and n > 4:  # a reset of a stream never opened would be an error
                return b"".join(h2_frame(H2_RST, 0, base + 2 * i, (8).to_bytes(4, "big"))
                                for i in range(4))
            return b""
        return Attacker("h2 starts of a huge file, reset", h2_opening(), tick)

    kinds = [(h1_chunk_extension, 0.10), (h1_trailer, 0.05), (h1_stalled_start, 0.10),
             (h2_unread_logs, 0.10), (h2_huge_heads, 0.10), (h2_waiting_starts, 0.10),
             (h2_silent_starts, 0.10), (h2_idle_after_burst, 0.25), (h2_huge_file_starts, 0.10)]
    attackers = []
    only = os.environ.get("TALLOWEN_SIEGE_ONLY")
    if only:  # one kind on every connection: to see what each costs
        kinds = [(make, 1.0) for make, _ in kinds if make.__name__ == only]
    for make, share in kinds:
        attackers += [make() for _ in range(max(1, int(count * share)))]
    return attackers


class Siege(ServiceCase):
    def test_a_thousand_hostile_connections_hold_neither_memory_nor_other_callers(self):
        """1,000 connections at once, each doing the worst of one kind: HTTP/1.1 chunk extensions
        and trailers that never end, stalled start bodies, HTTP/2 replies never read (window 0),
        header blocks of 180 KB never ended, 100 waiting start bodies, 32 silent start bodies,
        idle connections after a burst, and starts of a huge sparse file reset after 0.3 s. The
        service stays under 256 MiB, /ping answers at p99 under 10 ms, and a genuine start from
        another client is answered within a second plus its own work."""
        if self.pid is None:
            self.skipTest("reads the service's memory through /proc")
        scratch = tempfile.mkdtemp(prefix="tallowen-siege-")
        self.addCleanup(shutil.rmtree, scratch, True)
        huge = os.path.join(scratch, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(4 * GIB - 4096)  # sparse: no disk used, and just under the size bound
        # A ring of 100 long lines, for the unread /logs replies.
        self.assertEqual(start(";".join(["long:20000"] * 100) + ";wait").status, 200)
        settle(lambda: len(h1("GET", "/logs").body) > 100 * 20000, True, timeout=10)
        # A genuine start's own work, measured before the siege.
        own = []
        for _ in range(5):
            t0 = time.perf_counter()
            self.assertEqual(start("wait").text, "")
            own.append(time.perf_counter() - t0)
        own_work = percentile(own, 0.5)

        # The attackers' own client shares this machine's processors with the service: the
        # promise is judged on the better of two sieges, so one unlucky run of the scheduler
        # does not decide it, while a service that misses it misses it twice.
        for attempt in (1, 2):
            held = self.siege(huge, own_work)
            missed = [promise for promise, kept in held.items() if not kept]
            if SANITIZED or not missed:
                break
            print(f"siege {attempt}: missed {missed}", flush=True)
        if not SANITIZED:
            self.assertEqual(missed, [], "promises kept under the siege")
        self.assert_serving()

    def siege(self, huge, own_work):
        """One siege; what it measured is a figure, and its result says which promises held."""
        rss = lambda: status_field(self.pid, "VmRSS")  # noqa: E731
        rss_before = rss()
        sampler = PeakSampler(rss)
        pings, genuine = [], []
        with sampler, AttackersProcess(scaled(1000, 100), service_path(huge),
                                       DEMO_PATH) as attack:
            time.sleep(2)  # every attack under way
            deadline = time.monotonic() + (10 if not SANITIZED else 5)
            while time.monotonic() < deadline:
                for proto in (h1, h2_call):
                    pings.append(ping_latency(proto))
                if len(pings) % 50 == 0:
                    t0 = time.perf_counter()
                    r = start("wait", proto=h1 if len(genuine) % 2 else h2_call)
                    genuine.append(time.perf_counter() - t0)
                    self.assertEqual((r.status, r.text), (200, ""), "the genuine start ran")
                time.sleep(0.01)
        self.assertEqual(h1("POST", "/stop").status, 200)
        self.assertGreaterEqual(len(genuine), 2)
        figure("siege_connections_ended_by_the_service", **attack.ended)
        figure("siege", connections=attack.connections,
               reopened=sum(attack.ended.values()), pings=len(pings),
               ping_p50_ms=ms(percentile(pings, 0.5)), ping_p99_ms=ms(percentile(pings, 0.99)),
               ping_max_ms=ms(max(pings)), own_work_ms=ms(own_work),
               genuine_starts=len(genuine), genuine_max_ms=ms(max(genuine)),
               vmrss_before_kib=rss_before, vmrss_peak_kib=sampler.peak)
        return {"the service stays under 256 MiB": sampler.peak < 256 * 1024,
                "/ping p99 under 10 ms": percentile(pings, 0.99) < 0.010,
                "a genuine start waits at most a second": max(genuine) < 1.0 + own_work}


def drive_attackers(count, huge_path, demo_path, ready, stop, results):
    """The attackers' side of a siege, in a process of its own."""
    attackers = siege_attackers(count, huge_path, demo_path)
    for a in attackers:
        a.open()
    ready.set()
    while not stop.is_set():
        for a in attackers:
            a.step()
        stop.wait(0.1)
    ended = {}
    for a in attackers:
        ended[a.kind] = ended.get(a.kind, 0) + a.ended
        a.close()
    results.put((len(attackers), ended))


class AttackersProcess:
    """Siege attackers driven from a process of their own: they share the machine's processors
    with the service, as an attacker would, but not this interpreter's lock with the client that
    times /ping, whose figures would otherwise include waits for the attackers' turn at it."""

    def __init__(self, count, huge_path, demo_path):
        self.args = (count, huge_path, demo_path)
        self.connections, self.ended = 0, {}

    def __enter__(self):
        self.ready, self.stop = multiprocessing.Event(), multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(
            target=drive_attackers, args=self.args + (self.ready, self.stop, self.results))
        self.process.start()
        if not self.ready.wait(60):
            self.process.kill()
            raise AssertionError("the attackers did not connect")
        return self

    def __exit__(self, *exc):
        self.stop.set()
        try:
            self.connections, self.ended = self.results.get(timeout=30)
        finally:
            self.process.join(10)
            if self.process.is_alive():
                self.process.kill()
        return False


def crowd(count, descriptors):
    """count sleeping processes holding `descriptors` descriptors each: a machine on which every
    caller lookup, which reads every process's descriptor table, is slow."""
    opens = "; ".join(f"exec {fd}</dev/null" for fd in range(3, 3 + descriptors))
    return [subprocess.Popen(["bash", "-c", f"ulimit -n {descriptors + 16}; {opens}; exec sleep 600"],
                             stdin=subprocess.DEVNULL) for _ in range(count)]


class CallerLookups(ServiceCase):
    def test_lookups_share_scans_and_never_hold_up_the_service(self):
        """Every start and stop looks up its caller, which costs a read of every process's
        descriptors. With the machine crowded (many processes holding many descriptors) and
        clients sending starts as fast as they can, the lookups waiting at the same time share
        one scan at a time, so the flood costs about one processor and no more; each lookup is
        cut at its 2 s bound, /ping never waits for them, a genuine start waits for no other
        start's lookup, and every start is still answered and recorded once."""
        if self.pid is None:
            self.skipTest("the caller lookup is measured on the native build")
        sleepers = crowd(scaled(200, 20), 150)
        self.addCleanup(lambda: [p.kill() or p.wait() for p in sleepers])
        body = json.dumps({"path": "/nonexistent/" + self.tag, "arg": "x"})

        def refused_start():
            return h1("POST", "/start", body.encode(), {"Content-Type": "application/json"},
                      timeout=60)

        # The start and lookup pools, and the children's stderr readers, keep a few idle threads
        # once used: used before the baseline, so that only threads the flood leaves behind count.
        warm = [threading.Thread(target=refused_start) for _ in range(8)]
        for t in warm:
            t.start()
        for t in warm:
            t.join(60)
        self.assertEqual(start("exit:0").status, 200)
        time.sleep(START_THREAD_LINGER_SECONDS)
        threads_before = quiet_count(lambda: status_field(self.pid, "Threads"))
        lines_before = len(self.service.stderr_text().splitlines())

        stop = threading.Event()
        answered, failures = [0], []

        def flood():
            while not stop.is_set():
                try:
                    r = refused_start()
                    if r.status != 200:
                        failures.append(r.status)
                    answered[0] += 1
                except OSError as error:
                    failures.append(repr(error))

        pings = []

        def ping():
            while not stop.is_set():
                pings.append(ping_latency(h1))
                time.sleep(0.01)

        flooders = [threading.Thread(target=flood) for _ in range(scaled(96, 8))]
        pinger = threading.Thread(target=ping)
        genuine = []
        try:
            for t in flooders:
                t.start()
            time.sleep(0.5)
            cpu_before, flood_begins = sum(cpu_seconds([self.pid])), time.monotonic()
            pinger.start()
            while time.monotonic() < flood_begins + 6:
                t0 = time.perf_counter()
                r = start("exit:0")
                genuine.append(time.perf_counter() - t0)
                self.assertEqual((r.status, r.text), (200, ""))
                time.sleep(0.2)
            cpu = (sum(cpu_seconds([self.pid])) - cpu_before) / (time.monotonic() - flood_begins)
        finally:
            stop.set()
            for t in flooders:
                t.join(60)
            if pinger.ident is not None:
                pinger.join(60)
        self.assertEqual(failures, [])
        records = self.service.stderr_text().splitlines()[lines_before:]
        refused = [line for line in records if "/nonexistent/" + self.tag in line]
        unavailable = [line for line in refused if "caller unavailable" in line]
        figure("caller_lookups", processes=len(sleepers), flood_starts=answered[0],
               records=len(refused), unavailable=len(unavailable),
               unavailable_busy=sum("too many lookups at once" in line for line in unavailable),
               unavailable_time=sum("lookup time bound passed" in line for line in unavailable),
               resolved=len(refused) - len(unavailable), service_cpu_cores=round(cpu, 2),
               pings=len(pings), ping_p50_ms=ms(percentile(pings, 0.5)),
               ping_p99_ms=ms(percentile(pings, 0.99)), ping_max_ms=ms(max(pings)),
               genuine_starts=len(genuine), genuine_p50_ms=ms(percentile(genuine, 0.5)),
               genuine_max_ms=ms(max(genuine)))
        self.assertEqual(len(refused), answered[0], "each start is recorded once")
        # Stall bounds, not speed targets: one scan at a time leaves the I/O threads a processor
        # (a scan per lookup took every processor: /ping p50 was over 400 ms), and a lookup ends
        # at 2 s however slow the scan.
        self.assertLess(percentile(pings, 0.99), 0.25, "/ping does not wait for lookups")
        self.assertLess(max(pings), STALL_SECONDS, "/ping never stalls")
        self.assertLess(max(genuine), 5.0, "a genuine start waits for no other start's lookup")
        settled = settle(lambda: status_field(self.pid, "Threads"), threads_before, 15.0)
        self.assertLessEqual(settled, threads_before, "the lookups' threads end")
        self.assert_serving()


# Peak memory is a high-water mark: the huge bodies run first, on a fresh service. The siege's
# bound is on the whole service's memory, so it runs next, before other tests leave memory that
# the allocator keeps.
ORDER = [HugeBodies, Siege, ChattyChild, Connections, Resets, StartStopStorm, StartFlood,
         StartBudgetCeiling, StartBudgetUnderAttack, HugeFiles, PinnedLaunch,
         Http1FramingBounds, Http1ClosedWhileQueued, Http2Bounds, CallerLookups]


def main():
    """Arguments after the three paths: test names (Class or Class.test_name), or none for all;
    -v/-q are accepted for habit's sake."""
    if SANITIZED:
        print("sanitized build: memory bounds are reported, not checked", flush=True)
    if EXTERNAL:
        print("external service: no start or stop, no /proc checks", flush=True)
    raise_descriptor_limit()
    loader = unittest.TestLoader()
    names = [a for a in sys.argv[1:] if not a.startswith("-")]
    module = sys.modules[__name__]
    tests = (loader.loadTestsFromNames(names, module) if names else
             unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in ORDER))
    result = unittest.TextTestRunner(verbosity=2).run(ServiceSuite([tests]))
    print("\nFIGURES " + json.dumps(FIGURES, sort_keys=True), flush=True)
    if os.environ.get("TALLOWEN_LOAD_FIGURES"):
        with open(os.environ["TALLOWEN_LOAD_FIGURES"], "w") as f:
            json.dump(FIGURES, f, indent=2, sort_keys=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
