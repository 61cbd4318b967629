"""The native Linux service started as a service manager would: with a notify socket of our own,
READY=1 as the sign that it serves, SIGTERM as the stop."""

import os
import signal
import socket
import subprocess
import tempfile


class Service:
    """The service process and its notify socket. With capture (the default) its standard error
    goes to a file (stderr_text) and its standard output nowhere; without, it inherits both."""

    def __init__(self, binary, env_extra=None, args=(), preexec_fn=None, capture=True):
        self.dir = tempfile.TemporaryDirectory()
        self.notify_path = os.path.join(self.dir.name, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.stderr = open(os.path.join(self.dir.name, "stderr"), "w+b") if capture else None
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path, **(env_extra or {}))
        self.process = subprocess.Popen([binary, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL if capture else None,
                                        stderr=self.stderr, preexec_fn=preexec_fn)

    def message(self, timeout):
        """The next notify message, or None if none came within timeout seconds."""
        self.notify.settimeout(timeout)
        try:
            return self.notify.recv(4096).decode()
        except socket.timeout:
            return None

    def stderr_text(self):
        if self.stderr is None:
            return ""
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self):
        """SIGTERM unless it has ended; its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=20)
        self.notify.close()
        if self.stderr is not None:
            self.stderr.close()
        self.dir.cleanup()
        return code


class NotReady(RuntimeError):
    pass


def start(binary, ready_timeout=20, **kwargs):
    """A Service that has reported READY=1; otherwise it is killed and NotReady names its exit
    code and standard error."""
    service = Service(binary, **kwargs)
    if service.message(ready_timeout) == "READY=1":
        return service
    if service.process.poll() is None:
        service.process.kill()
    stderr = service.stderr_text()
    code = service.stop()
    raise NotReady(f"the service did not report ready (exit code {code})" +
                   (f": {stderr}" if stderr else ""))
