"""The control API end to end, against a service already running on 127.0.0.1:47890, over HTTP/1.1 and
cleartext HTTP/2, with real children. Shared by the Linux and the Windows (wine) runs.

Environment:
  TALLOWEN_DEMO_CHILD       the demo child's file here (hashed and copied by the tests)
  TALLOWEN_DEMO_CHILD_PATH  the same file as the service names it (default: TALLOWEN_DEMO_CHILD)
  TALLOWEN_PATH_STYLE       "native" (default) or "wine" (paths given to the service as Z:\\...)
"""

import hashlib
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))

from tallowen_support.h2c import H2Client, h2  # noqa: E402
from tallowen_support.http1 import Response, curl, h1  # noqa: E402
from tallowen_support.ports import HOST, PORT  # noqa: E402

DEMO = os.environ["TALLOWEN_DEMO_CHILD"]
DEMO_PATH = os.environ.get("TALLOWEN_DEMO_CHILD_PATH", DEMO)
WINE = os.environ.get("TALLOWEN_PATH_STYLE", "native") == "wine"
UTF8 = "text/plain; charset=utf-8"
NOT_ALLOWED = "HTTP method not allowed"


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The service's allowed digest: the build's ALLOWED_EXE_SHA256 when one was given, else the demo
# child's. Tests that launch the demo child need the demo child to be the allowed executable.
ALLOWED = os.environ.get("ALLOWED_EXE_SHA256") or digest_of(DEMO)
DEMO_IS_ALLOWED = ALLOWED == digest_of(DEMO)


def service_path(native):
    return "Z:" + native.replace("/", "\\") if WINE else native


def refusal(computed):
    return ("The SHA256 hash of the program requesting execution is: " + computed +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            ALLOWED + ".")


def json_string(text):
    import json
    return json.dumps(text)


def start(arg, path=None, proto=h1):
    body = '{"path": %s, "arg": %s}' % (json_string(DEMO_PATH if path is None else path), json_string(arg))
    return proto("POST", "/start", body=body.encode(), headers={"Content-Type": "application/json"})


def entries():
    text = h1("GET", "/logs").text
    if not text:
        return []
    assert text.endswith("\n"), repr(text[-50:])
    return text[:-1].split("\n\n")


def wait_for(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def tagged(tag):
    return [e for e in entries() if e.startswith(tag)]


def read_until_closed(sock):
    """Everything the server sends until it closes the connection."""
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


class Base(unittest.TestCase):
    def setUp(self):
        self.tag = "t" + uuid.uuid4().hex[:8] + "-"

    def tearDown(self):
        h1("POST", "/stop")


class Routes(Base):
    def test_ping_over_every_client(self):
        for proto in (h1, h2):
            r = proto("GET", "/ping")
            self.assertEqual((r.status, r.text), (200, ALLOWED))
            self.assertEqual(r.header_values("content-type"), [UTF8])
        out = curl("http://127.0.0.1:47890/ping")
        self.assertEqual(out.stdout.decode(), ALLOWED)
        out = curl("--http2-prior-knowledge", "-w", " %{http_version}", "http://127.0.0.1:47890/ping/x?y")
        self.assertEqual(out.stdout.decode(), ALLOWED + " 2")

    def test_nghttp_client(self):
        if not shutil.which("nghttp"):
            self.skipTest("nghttp not installed")
        import subprocess
        out = subprocess.run(["nghttp", "http://127.0.0.1:47890/ping"], capture_output=True,
                             timeout=30)
        self.assertEqual(out.stdout.decode(), ALLOWED)

    def test_rejections_and_replies_on_both_protocols(self):
        cases = [
            ("GET", "/Ping", None, b"", 405, UTF8, NOT_ALLOWED),
            ("GET", "/p%69ng", None, b"", 405, UTF8, NOT_ALLOWED),
            ("GET", "/", None, b"", 405, UTF8, NOT_ALLOWED),
            ("DELETE", "/logs", None, b"", 405, UTF8, NOT_ALLOWED),
            ("POST", "/nothing", None, b"", 405, UTF8, NOT_ALLOWED),
            ("GET", "/start", None, b"", 405, UTF8, NOT_ALLOWED),
            ("POST", "/stop/now", "text/plain", b"ignored", 200, UTF8, ""),
            ("POST", "/start", None, b"", 400, UTF8,
             "Request body deserialize error: EOF while parsing a value at line 1 column 0"),
            ("POST", "/start", "text/plain", b'{"path":"a","arg":"b"}', 415, UTF8,
             "The request's content-type is not supported"),
            ("POST", "/start", "application/json", b"5", 400, UTF8,
             "Request body deserialize error: invalid type: integer `5`, expected struct "
             "StartParams at line 1 column 1"),
            ("POST", "/start", "application/json", b'{"path":"a","arg":"b",}', 400, UTF8,
             "Request body deserialize error: trailing comma at line 1 column 23"),
        ]
        for proto in (h1, h2):
            for method, path, ctype, body, status, rtype, text in cases:
                with self.subTest(proto=proto.__name__, method=method, path=path):
                    headers = {"Content-Type": ctype} if ctype else {}
                    r = proto(method, path, body=body, headers=headers)
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.header_values("content-type"), [rtype])
                    self.assertEqual(r.text, text)

    def test_absolute_form_targets_are_routed_by_their_path(self):
        def raw(target):
            with socket.create_connection((HOST, PORT), timeout=10) as s:
                s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n"
                          b"Connection: close\r\n\r\n")
                return read_until_closed(s)

        for target in (b"http://127.0.0.1:47890/ping", b"http://localhost/ping?x"):
            reply = raw(target)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply)
            self.assertTrue(reply.endswith(ALLOWED.encode()), reply)
        # Its authority names the host, as Host does.
        self.assertTrue(raw(b"http://evil.example/ping").startswith(b"HTTP/1.1 403 "))
        # HTTP/2 carries the authority apart: a :path in absolute form is malformed there, and
        # only its stream is reset.
        client = H2Client()
        try:
            bad = client.send("GET", "http://127.0.0.1:47890/ping")
            with self.assertRaises(ConnectionError):
                client.wait(bad)
            self.assertEqual(client.wait(client.send("GET", "/ping")).text, ALLOWED)
        finally:
            client.close()

    def test_heads_that_cannot_be_framed_or_are_ambiguous_are_refused_and_closed(self):
        # What follows such a head would be a request of its own to a lenient reader: it must not
        # be answered. The refusal is read before the close, whatever was left unread.
        smuggled = b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        host = b"Host: 127.0.0.1\r\n"
        cases = [
            (b"POST /stop HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked, gzip\r\n\r\n",
             "Bad request: Transfer-Encoding does not end with chunked"),
            (b"POST /stop HTTP/1.1\r\n" + host + b"Transfer-Encoding: identity\r\n"
             b"Content-Length: 3\r\n\r\nabc", "Bad request: Transfer-Encoding does not end with chunked"),
            (b"GET /ping HTTP/1.1\r\n" + host + b"Host: evil.example\r\n\r\n",
             "Bad request: duplicate Host header"),
            (b"GET /ping HTTP/1.1\r\n" + host + b"Origin: null\r\norigin: null\r\n\r\n",
             "Bad request: duplicate Origin header"),
            (b"GET /ping HTTP/1.1\r\n" + host + b"Sec-Fetch-Site: none\r\n"
             b"Sec-Fetch-Site: cross-site\r\n\r\n", "Bad request: duplicate Sec-Fetch-Site header"),
            (b"GET http://127.0.0.1:47890/ping HTTP/1.1\r\n\r\n", "Bad request: missing Host header"),
        ]
        for head, text in cases:
            with self.subTest(head=head):
                with socket.create_connection((HOST, PORT), timeout=10) as s:
                    s.sendall(head + smuggled)
                    data = read_until_closed(s)
                reply, _, body = data.partition(b"\r\n\r\n")
                lines = reply.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 400 Bad Request")
                self.assertIn("Content-Type: " + UTF8, lines)
                self.assertIn("Connection: close", lines)
                self.assertEqual(body.decode(), text)
        # HTTP/1.0 may leave Host out.
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
            self.assertTrue(read_until_closed(s).endswith(b"\r\n\r\n" + ALLOWED.encode()))

    def test_endless_chunk_lines_are_cut_off(self):
        # A chunk line or trailer past its bound: a start is answered, any other request closed.
        endless = b"0" * (64 * 1024)
        for path, extra, expected in (
                (b"/start", b"Content-Type: application/json\r\n",
                 b"Request body read error: chunk line or trailer limit exceeded"),
                (b"/stop", b"", None)):
            with self.subTest(path=path):
                with socket.create_connection((HOST, PORT), timeout=10) as s:
                    s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                              b"Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + endless)
                    try:
                        data = read_until_closed(s)
                    except ConnectionResetError:
                        data = b""
                if expected is None:
                    self.assertEqual(data, b"")
                else:
                    self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:100])
                    self.assertTrue(data.endswith(b"\r\n\r\n" + expected), data[-100:])

    def test_h2_request_ending_with_trailers_is_answered(self):
        client = H2Client()
        try:
            conn = client.conn
            sids = []
            for path, body in (("/ping", b""), ("/start", b'{"path": "", "arg": ""}')):
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, [(":method", "GET" if path == "/ping" else "POST"),
                                        (":path", path), (":scheme", "http"),
                                        (":authority", "127.0.0.1:47890"),
                                        ("content-type", "application/json")])
                if body:
                    conn.send_data(sid, body)
                conn.send_headers(sid, [("x-checksum", "ignored")], end_stream=True)
                client.sock.sendall(conn.data_to_send())
                client.responses[sid] = Response(None, [], b"")
                sids.append(sid)
            self.assertEqual(client.wait(sids[0]).text, ALLOWED)
            self.assertEqual(client.wait(sids[1]).text, refusal(""))
        finally:
            client.close()

    def test_requests_from_web_pages_are_refused_before_routing(self):
        refused = [
            ({"Origin": "https://example.com"}, "/stop"),
            ({"Sec-Fetch-Site": "cross-site"}, "/stop"),
            ({"Host": "attacker.example:47890"}, "/ping"),
        ]
        for proto in (h1, h2):
            for headers, path in refused:
                with self.subTest(proto=proto.__name__, headers=headers):
                    if proto is h2 and "Host" in headers:
                        # HTTP/2 names the host in :authority; the h2 client sends ours.
                        continue
                    method = "POST" if path == "/stop" else "GET"
                    r = proto(method, path, headers=headers)
                    self.assertEqual(r.status, 403)
                    self.assertEqual(r.header_values("content-type"), [UTF8])
                    self.assertEqual(r.header_values("access-control-allow-origin"), [])
            ok = proto("GET", "/ping", headers={"Sec-Fetch-Site": "none"})
            self.assertEqual(ok.status, 200)
        out = curl("--http2-prior-knowledge", "-H", "Host: rebound.example", "-w", "%{http_code}",
                   "-o", "/dev/null", "http://127.0.0.1:47890/ping")
        self.assertEqual(out.stdout.decode(), "403")

    def test_logs_reply_has_exactly_one_plain_content_type(self):
        for proto in (h1, h2):
            r = proto("GET", "/logs")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header_values("content-type"), ["text/plain"])

    def test_head_is_not_get(self):
        for proto in (h1, h2):
            r = proto("HEAD", "/ping")
            self.assertEqual(r.status, 405)
            self.assertEqual(r.body, b"")

    def test_keep_alive_connection_answers_in_order(self):
        import http.client
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        try:
            seen = []
            for method, path in [("GET", "/ping"), ("POST", "/nothing"), ("GET", "/logs"),
                                 ("POST", "/stop"), ("GET", "/ping")]:
                conn.request(method, path)
                if seen:
                    self.assertIs(conn.sock, sock, "the connection was reused")
                sock = conn.sock
                r = conn.getresponse()
                seen.append((r.status, r.read()))
            self.assertEqual([s for s, _ in seen], [200, 405, 200, 200, 200])
            self.assertEqual(seen[0][1].decode(), ALLOWED)
            self.assertEqual(seen[4][1].decode(), ALLOWED)
        finally:
            conn.close()

    def test_pipelined_requests_on_one_connection(self):
        with socket.create_connection((HOST, PORT), timeout=30) as s:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      b"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = read_until_closed(s)
        text = data.decode()
        self.assertEqual(text.count("HTTP/1.1 "), 3)
        first, second, third = [text.index(m) for m in (ALLOWED, NOT_ALLOWED)] + [text.rindex(ALLOWED)]
        self.assertLess(first, second)
        self.assertLess(second, third)

    def test_large_heads_between_small_ones_on_one_connection(self):
        # Heads of about 6 KB (under the 8 KB limit) and small ones alternate on one connection;
        # a header the routes read still counts when it comes after many others.
        filler = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"v" * 80) for i in range(60))
        with socket.create_connection((HOST, PORT), timeout=30) as s:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + filler + b"\r\n"
                      b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + filler + b"Origin: http://example.com\r\n\r\n"
                      b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + filler + b"Connection: close\r\n\r\n")
            data = read_until_closed(s)
        text = data.decode()
        self.assertEqual(re.findall(r"HTTP/1\.1 (\d{3})", text), ["200", "200", "403", "200"])
        self.assertEqual(text.count(ALLOWED), 3)

    def test_many_streams_on_one_h2_connection(self):
        client = H2Client()
        try:
            ids = [client.send("GET", "/ping") for _ in range(20)] + [client.send("GET", "/x")]
            results = [client.wait(i) for i in ids]
        finally:
            client.close()
        self.assertTrue(all(r.text == ALLOWED for r in results[:20]))
        self.assertEqual(results[20].status, 405)

    def test_several_clients_at_once(self):
        errors = []

        def worker(proto):
            try:
                for _ in range(20):
                    r = proto("GET", "/ping")
                    if r.text != ALLOWED:
                        errors.append(r.text)
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(p,)) for p in (h1, h2) * 6]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_oversized_bodies_are_refused_without_launching(self):
        big = b'["' + b"a" * (1 << 20) + b'", ""]'
        expected = "Request body read error: body limit exceeded"
        r = h1("POST", "/start", body=big, headers={"Content-Type": "application/json"})
        self.assertEqual((r.status, r.text), (400, expected))

        def chunks():
            for i in range(0, len(big), 65536):
                yield big[i:i + 65536]

        r = h1("POST", "/start", body=chunks())  # no length: http.client sends it chunked
        self.assertEqual((r.status, r.text), (400, expected))
        r = h2("POST", "/start", body=big)
        self.assertEqual((r.status, r.text), (400, expected))
        self.assertEqual(h1("GET", "/ping").text, ALLOWED, "the service goes on")


@unittest.skipUnless(DEMO_IS_ALLOWED, "the build allows another executable than the demo child")
class Start(Base):
    def test_refusals_name_both_digests(self):
        scratch = tempfile.mkdtemp()
        try:
            copy = os.path.join(scratch, "renamed copy.bin")
            shutil.copyfile(DEMO, copy)
            altered = os.path.join(scratch, "altered.exe")
            with open(DEMO, "rb") as f:
                data = bytearray(f.read())
            data[len(data) // 2] ^= 1
            with open(altered, "wb") as f:
                f.write(data)
            empty = os.path.join(scratch, "empty")
            open(empty, "wb").close()
            cases = [
                (altered, refusal(hashlib.sha256(data).hexdigest())),
                (empty, refusal(hashlib.sha256(b"").hexdigest())),
                (os.path.join(scratch, "missing"), refusal("")),
                (scratch, refusal("")),
            ]
            for proto in (h1, h2):
                for native, expected in cases:
                    r = start(self.tag + "x", path=service_path(native), proto=proto)
                    self.assertEqual((r.status, r.text), (200, expected))
                r = start(self.tag + "x", path="", proto=proto)
                self.assertEqual(r.text, refusal(""))
            # A copy under any name passes.
            r = start("err:" + self.tag + "copy", path=service_path(copy))
            self.assertEqual((r.status, r.text), (200, ""))
            wait_for(lambda: tagged(self.tag + "copy"), what="the copy's line")
        finally:
            h1("POST", "/stop")
            shutil.rmtree(scratch, ignore_errors=True)

    def test_lines_are_captured_as_written(self):
        t = self.tag
        script = ";".join([f"errcrlf:{t}one", f"err:{t}two", f"err:{t}cr\rinside", "err:",
                           "out:" + t + "stdout", f"errraw:{t}three"])
        r = start(script)
        self.assertEqual((r.status, r.text), (200, ""))
        got = wait_for(lambda: (lambda e: e if any(x == t + "three" for x in e) else None)(entries()),
                       what="the last line")
        mine = got[next(i for i, e in enumerate(got) if e == t + "one"):]
        self.assertEqual(mine, [t + "one", t + "two", t + "cr\rinside", "", t + "three"])

    def test_long_line_is_kept_whole(self):
        r = start(f"errraw:{self.tag};long:20000")
        self.assertEqual(r.text, "")
        line = wait_for(lambda: tagged(self.tag), what="the long line")[0]
        self.assertEqual(line, self.tag + "x" * 20000)

    def test_invalid_utf8_ends_that_childs_capture(self):
        r = start(f"err:{self.tag}before;errhex:ff0a;err:{self.tag}after;sleep:100")
        self.assertEqual(r.text, "")
        wait_for(lambda: tagged(self.tag + "before"), what="the first line")
        time.sleep(0.5)
        self.assertEqual(tagged(self.tag), [self.tag + "before"])

    def test_ring_keeps_the_last_hundred(self):
        r = start("lines:101")
        self.assertEqual(r.text, "")
        got = wait_for(lambda: (lambda e: e if e and e[-1] == "line 101" else None)(entries()),
                       what="line 101")
        self.assertEqual(len(got), 100)
        self.assertEqual(got[0], "line 2")

    def test_arguments_arrive_unchanged(self):
        for arg in ['echo-arg;plain', 'echo-arg; two  spaces ', 'echo-arg;tab\there',
                    'echo-arg;"quoted" \\"x\\" trailing\\\\', 'echo-arg;back\\slash\\',
                    'echo-arg;\u00e9\u4e2d']:
            with self.subTest(arg=arg):
                before = len(entries())
                self.assertEqual(start(arg).text, "")
                want = "argc=2 arg=" + arg.encode().hex()
                wait_for(lambda: want in entries()[max(0, before - 1):], what=want)

    def test_second_start_terminates_the_first(self):
        t = self.tag
        self.assertEqual(start(f"err:{t}first;sleep:1500;err:{t}first-late").text, "")
        wait_for(lambda: tagged(t + "first"), what="the first child")
        self.assertEqual(start(f"err:{t}second").text, "")
        wait_for(lambda: tagged(t + "second"), what="the second child")
        time.sleep(2.0)
        self.assertNotIn(t + "first-late", tagged(t))

    def test_stop_answers_once_the_child_has_ended(self):
        t = self.tag
        self.assertEqual(start(f"err:{t}up;sleep:400;err:{t}late").text, "")
        wait_for(lambda: tagged(t + "up"), what="the child")
        for proto in (h1, h2):
            r = proto("POST", "/stop")
            self.assertEqual((r.status, r.text), (200, ""))
        time.sleep(1.0)
        self.assertEqual(tagged(t), [t + "up"])

    def test_unreadable_files_are_refused_and_the_service_goes_on(self):
        # /proc/self/mem opens as a regular file and fails its first read; a FIFO or a device
        # would block or never end. Each is refused with an empty digest, on both protocols.
        paths = ["/proc/self/mem", "/dev/zero", "/dev/null"]
        for proto in (h1, h2):
            for path in paths:
                r = start("x", path=path, proto=proto)
                self.assertEqual((r.status, r.text), (200, refusal("")), path)
        self.assertEqual(h1("GET", "/ping").text, ALLOWED)
        self.assertEqual(start("err:" + self.tag + "after").text, "")
        wait_for(lambda: tagged(self.tag + "after"), what="the next start's line")

    @unittest.skipIf(WINE, "signal masks are a POSIX matter")
    def test_child_starts_with_no_signal_blocked_or_ignored(self):
        # The service blocks SIGTERM on its own threads; its children must not inherit that.
        before = len(entries())
        self.assertEqual(start("signals").text, "")

        def signal_lines():
            lines = [e for e in entries()[max(0, before - 1):] if e.startswith("Sig")]
            return lines if len(lines) >= 2 else None

        got = wait_for(signal_lines, what="the child's signal state")
        self.assertIn("SigBlk:\t0000000000000000", got)
        self.assertIn("SigIgn:\t0000000000000000", got)

    def test_refused_start_leaves_the_child_running(self):
        t = self.tag
        self.assertEqual(start(f"err:{t}a;sleep:600;err:{t}b").text, "")
        wait_for(lambda: tagged(t + "a"), what="the child")
        self.assertEqual(start("x", path="").text, refusal(""))
        wait_for(lambda: tagged(t + "b"), what="the child's later line")

    def test_ping_and_logs_stay_fast_while_a_stop_waits(self):
        # A start's hashing and a stop's wait run off the I/O threads: many of them at once must
        # not hold up ping.
        self.assertEqual(start("wait").text, "")
        stops = [threading.Thread(target=h1, args=("POST", "/stop")) for _ in range(16)]
        for s in stops:
            s.start()
        t0 = time.monotonic()
        for _ in range(10):
            self.assertEqual(h1("GET", "/ping").text, ALLOWED)
            self.assertEqual(h2("GET", "/logs").status, 200)
        for s in stops:
            s.join()
        self.assertLess(time.monotonic() - t0, 20)

    def test_closed_connection_is_seen_closed_while_a_child_runs(self):
        # The child must not inherit client sockets: each close by the service reaches its client.
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            body = ('{"path": %s, "arg": "wait"}' % json_string(DEMO_PATH)).encode()
            s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            data = b""
            while True:
                chunk = s.recv(4096)  # a timeout here means the child holds the socket open
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.endswith(ALLOWED.encode()), data)

    def test_overlapping_starts_leave_only_the_recorded_child(self):
        t = self.tag
        replies = [None] * 6

        def one(i):
            r = start(f"err:{t}{i};sleep:800;err:{t}late{i}")
            replies[i] = (r.status, r.text)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(replies, [(200, "")] * 6, "every start launched its child")
        h1("POST", "/stop")
        time.sleep(1.5)
        self.assertEqual([e for e in tagged(t) if "late" in e], [],
                         "every child but the recorded one was terminated by a later start")


if __name__ == "__main__":
    unittest.main(verbosity=2)
