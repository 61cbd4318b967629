"""The control port on loopback, and waiting on ports."""

import socket
import time

HOST = "127.0.0.1"
PORT = 47890


def port_is_free(port=PORT):
    """True when nothing accepts connections on 127.0.0.1:port."""
    with socket.socket() as s:
        return s.connect_ex((HOST, port)) != 0


def wait_listening(port, timeout=15.0):
    """Waits until something accepts connections on 127.0.0.1:port; False if the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not port_is_free(port):
            return True
        time.sleep(0.05)
    return False


def wait_time_wait(port, timeout=90.0):
    """The service binds without address reuse, so its own earlier connections that wait in
    TIME-WAIT on the port keep it from starting: wait until they are gone."""
    needle = f"0100007F:{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            if not any(line.split()[1] == needle and line.split()[3] == "06"
                       for line in f.readlines()[1:]):
                return
        time.sleep(1)
