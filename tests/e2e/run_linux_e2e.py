"""End-to-end tests of the native Linux service: its life under a notify socket and SIGTERM, then the
shared API suite against it. Usage: run_linux_e2e.py SERVICE_BINARY DEMO_CHILD"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
SERVICE, DEMO = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
os.environ["TALLOWEN_DEMO_CHILD"] = DEMO

import api_suite  # noqa: E402
from tallowen_support import linux_service  # noqa: E402
from tallowen_support.http1 import h1  # noqa: E402
from tallowen_support.linux_service import Service  # noqa: E402
from tallowen_support.ports import HOST, PORT, port_is_free  # noqa: E402


class LinuxServiceHost(unittest.TestCase):
    def setUp(self):
        self.assertTrue(port_is_free(), "port 47890 is taken before the test")

    @unittest.skipUnless(api_suite.DEMO_IS_ALLOWED, "the build allows another executable")
    def test_ready_means_listening_and_sigterm_exits_0_leaving_the_child(self):
        service = Service(SERVICE)
        try:
            self.assertEqual(service.message(20), "READY=1")
            self.assertEqual(service.message(5), "STATUS=Serving on 127.0.0.1:47890")
            # Ready was reported after the listener was set up: no retry needed.
            self.assertEqual(h1("GET", "/ping").text, api_suite.ALLOWED)
            r = h1("GET", "/logs")
            self.assertEqual((r.status, r.body, r.header_values("content-type")),
                             (200, b"", ["text/plain"]))
            self.assertEqual(api_suite.start("pid;wait").text, "")
            line = api_suite.wait_for(lambda: [e for e in api_suite.entries()
                                               if e.startswith("pid=")], what="the child's pid")
            child = int(line[0][4:])
            service.process.send_signal(signal.SIGTERM)
            self.assertEqual(service.process.wait(timeout=20), 0)
            self.assertEqual(service.message(5), "STOPPING=1")
            os.kill(child, 0)  # raises if the child did not outlive the service
            os.kill(child, signal.SIGKILL)
        finally:
            service.stop()

    def test_sigint_from_a_terminal_stops_it_as_sigterm_does(self):
        service = Service(SERVICE)
        try:
            self.assertEqual(service.message(20), "READY=1")
            service.process.send_signal(signal.SIGINT)
            self.assertEqual(service.process.wait(timeout=20), 0)
            self.assertEqual(service.message(5), "STATUS=Serving on 127.0.0.1:47890")
            self.assertEqual(service.message(5), "STOPPING=1")
        finally:
            service.stop()

    @unittest.skipUnless(api_suite.DEMO_IS_ALLOWED, "the build allows another executable")
    def test_the_documented_python_client_against_the_service(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                               "examples", "client.py")
        service = Service(SERVICE)
        try:
            self.assertEqual(service.message(20), "READY=1")
            out = subprocess.run([sys.executable, example, DEMO, "err:hello from the child"],
                                 capture_output=True, timeout=60)
            self.assertEqual((out.returncode, out.stderr), (0, b""))
            self.assertEqual(out.stdout.decode(),
                             f"allowed digest: {api_suite.ALLOWED}\nstarted\nlogs:\n"
                             "hello from the child\nstopped\n")
            refused = subprocess.run([sys.executable, example, SERVICE, "x"],
                                     capture_output=True, timeout=60)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("not started: The SHA256 hash of the program requesting execution is: ",
                          refused.stdout.decode())
        finally:
            self.assertEqual(service.stop(), 0)

    def test_without_a_service_manager_prints_one_error_line(self):
        for args in ([], ["--help", "install"]):
            env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
            out = subprocess.run([SERVICE, *args], env=env, capture_output=True, timeout=20)
            self.assertEqual(out.returncode, 1)
            lines = out.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("Error: "), lines)
            self.assertEqual(out.stdout, b"")
            self.assertTrue(port_is_free(), "no socket was opened")

    def test_port_in_use_is_reported_and_exits_1_before_ready(self):
        reason = ("error binding to 127.0.0.1:47890: error creating server listener: "
                  "Address already in use (os error 98)")
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT
            holder.bind((HOST, PORT))
            holder.listen()
            service = Service(SERVICE)
            try:
                # An ordinary exit with status 1, not a signal.
                self.assertEqual(service.process.wait(timeout=20), 1)
                self.assertEqual(service.message(5), f"STATUS={reason}\nERRNO=98")
                self.assertIsNone(service.message(0.2), "never reported ready")
                self.assertEqual(service.stderr_text(), reason + "\n")
            finally:
                service.stop()


def load_tests(loader, standard_tests, pattern):
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromTestCase(LinuxServiceHost))
    suite.addTest(ApiSuiteAgainstLinuxService(loader))
    return suite


class ApiSuiteAgainstLinuxService(unittest.TestSuite):
    """The shared API suite, with one service started for all of it."""

    def __init__(self, loader):
        super().__init__(loader.loadTestsFromModule(api_suite))

    def run(self, result, debug=False):
        service = linux_service.start(SERVICE)
        try:
            return super().run(result, debug)
        finally:
            stderr = service.stderr_text()
            code = service.stop()
            if code != 0:
                raise RuntimeError(f"service exit code {code} after the API suite: {stderr}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
