"""Real HTTP clients for the end-to-end tests: http.client for HTTP/1.1, the h2 library over a plain
socket for cleartext HTTP/2 with prior knowledge, and the curl and nghttp command-line clients."""

import http.client
import socket
import subprocess
import time

import h2.config as h2_config
import h2.connection as h2_connection
import h2.events as h2_events
import h2.settings as h2_settings

HOST = "127.0.0.1"
PORT = 47890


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


class H2Client:
    """One HTTP/2 connection (prior knowledge) that can carry several streams at once."""

    def __init__(self, timeout=30):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.conn = h2_connection.H2Connection(
            config=h2_config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.conn.update_settings({h2_settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
        self.conn.increment_flow_control_window(1 << 24)
        self.sock.sendall(self.conn.data_to_send())
        self.responses = {}
        self.done = set()
        self.reset = set()

    def close(self):
        self.sock.close()

    def send(self, method, path, body=b"", headers=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "http"),
                (":authority", f"{HOST}:{PORT}")] + list((headers or {}).items())
        self.conn.send_headers(sid, hdrs, end_stream=(not body and end))
        self.sock.sendall(self.conn.data_to_send())
        if body:
            self.send_data(sid, body, end=end)
        self.responses[sid] = Response(None, [], b"")
        return sid

    def send_data(self, sid, body, end=True):
        view = memoryview(body)
        while view:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self._pump()
                if sid in self.done or sid in self.reset:
                    return
                continue
            chunk, view = view[:window], view[window:]
            self.conn.send_data(sid, bytes(chunk), end_stream=(end and not view))
            self.sock.sendall(self.conn.data_to_send())

    def _pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2_events.ResponseReceived):
                r = self.responses[event.stream_id]
                r.headers = [(k, v) for k, v in event.headers if not k.startswith(":")]
                r.status = int(dict(event.headers)[":status"])
            elif isinstance(event, h2_events.DataReceived):
                self.responses[event.stream_id].body += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2_events.StreamEnded):
                self.done.add(event.stream_id)
            elif isinstance(event, h2_events.StreamReset):
                self.reset.add(event.stream_id)
        self.sock.sendall(self.conn.data_to_send())

    def wait(self, sid):
        while sid not in self.done:
            if sid in self.reset and self.responses[sid].status is None:
                raise ConnectionError("stream reset before a response")
            self._pump()
        return self.responses[sid]


def h2(method, path, body=b"", headers=None, timeout=30):
    client = H2Client(timeout=timeout)
    try:
        return client.wait(client.send(method, path, body, headers))
    finally:
        client.close()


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
