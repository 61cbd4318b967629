"""Cleartext HTTP/2 (prior knowledge) clients of the control service over a plain socket, on the
h2 library: a connection carrying several streams, and the raw pieces (a request's bytes, feeding
received bytes) for clients that misbehave on purpose."""

import h2.config as h2_config
import h2.connection as h2_connection
import h2.events as h2_events
import h2.settings as h2_settings

from .http1 import Response, connect
from .ports import HOST, PORT


def _headers(method, path, extra):
    return [(":method", method), (":path", path), (":scheme", "http"),
            (":authority", f"{HOST}:{PORT}"), *extra]


def client_connection():
    conn = h2_connection.H2Connection(
        config=h2_config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    return conn


class H2Client:
    """One HTTP/2 connection that can carry several streams at once, with 16 MiB windows so that
    large replies flow."""

    def __init__(self, timeout=30):
        self.sock = connect(timeout)
        self.conn = client_connection()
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
        self.conn.send_headers(sid, _headers(method, path, (headers or {}).items()),
                               end_stream=(not body and end))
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


# --- raw ------------------------------------------------------------------------------------------

def request_bytes(method, path, headers=(), end_stream=True):
    """A fresh client-side connection and the bytes that open it and send one request (stream 1)."""
    conn = client_connection()
    conn.send_headers(1, _headers(method, path, headers), end_stream=end_stream)
    return conn, conn.data_to_send()


def feed(conn, data, responses):
    """Feeds received bytes to a client-side connection; fills responses[stream] = [status,
    body, ended]."""
    for event in conn.receive_data(data):
        if isinstance(event, h2_events.ResponseReceived):
            responses.setdefault(event.stream_id, [None, b"", False])[0] = int(
                dict(event.headers)[":status"])
        elif isinstance(event, h2_events.DataReceived):
            responses.setdefault(event.stream_id, [None, b"", False])[1] += event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, (h2_events.StreamEnded, h2_events.StreamReset)):
            responses.setdefault(event.stream_id, [None, b"", False])[2] = True


def read_response(s, conn, stream_id=1):
    """(status, body) of one stream, read from s through conn."""
    responses = {}
    while not responses.get(stream_id, [None, b"", False])[2]:
        data = s.recv(65536)
        if not data:
            raise ConnectionError("closed before a whole h2 response")
        feed(conn, data, responses)
        s.sendall(conn.data_to_send())
    status, body, _ = responses[stream_id]
    return status, body
