"""HTTP/1.1 clients of the control service: http.client for whole requests, curl, and raw request
bytes over a plain socket for clients that misbehave on purpose."""

import http.client
import socket
import subprocess
import time

from .ports import HOST, PORT


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lowercase name, value)
        self.body = body

    def header_values(self, name):
        return [v for k, v in self.headers if k == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")


def h1(method, path, body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, [(k.lower(), v) for k, v in r.getheaders()], data)
    finally:
        conn.close()


def curl(*args, timeout=30):
    out = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args],
                         capture_output=True, timeout=timeout + 5)
    return out


def wait_until_serving(deadline_seconds=20):
    """Retries GET /ping until the service answers."""
    deadline = time.monotonic() + deadline_seconds
    while True:
        try:
            return h1("GET", "/ping", timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


# --- raw ------------------------------------------------------------------------------------------

def connect(timeout=30):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset_close(s):
    """Closes with SO_LINGER 0: the peer gets a RST instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def request_bytes(method, path, body=b"", headers=(), close=False):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}:{PORT}"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def parse_response(data):
    """(status, body) once data holds a whole response with a Content-Length, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end].decode("latin-1").split("\r\n")
    length = 0
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if len(data) < end + 4 + length:
        return None
    return int(head[0].split()[1]), data[end + 4:end + 4 + length]


def read_response(s):
    data = b""
    while True:
        parsed = parse_response(data)
        if parsed:
            return parsed
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a whole response: {data[:200]!r}")
        data += chunk
