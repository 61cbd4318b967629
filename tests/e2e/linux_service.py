"""The native Linux service started as a service manager would: with a notify socket of our own."""

import os
import signal
import socket
import subprocess
import tempfile

import clients


def port_is_free():
    with socket.socket() as s:
        return s.connect_ex((clients.HOST, clients.PORT)) != 0


class Service:
    """The service started as a service manager would: with a notify socket of our own."""

    def __init__(self, binary, env_extra=None, args=(), preexec_fn=None):
        self.dir = tempfile.TemporaryDirectory()
        self.notify_path = os.path.join(self.dir.name, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.stderr = open(os.path.join(self.dir.name, "stderr"), "w+b")
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path, **(env_extra or {}))
        self.process = subprocess.Popen([binary, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr,
                                        preexec_fn=preexec_fn)

    def message(self, timeout):
        self.notify.settimeout(timeout)
        try:
            return self.notify.recv(4096).decode()
        except socket.timeout:
            return None

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=20)
        self.notify.close()
        self.stderr.close()
        self.dir.cleanup()
        return code
