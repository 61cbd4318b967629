"""tallowenctl against the real Linux service: its client verbs, its exit codes and its help.
Usage: run_tallowenctl_e2e.py TALLOWENCTL SERVICE_BINARY DEMO_CHILD VERSION"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
CTL, SERVICE, DEMO, VERSION = sys.argv[1:5]
del sys.argv[1:5]
os.environ["TALLOWEN_DEMO_CHILD"] = DEMO

import api_suite  # noqa: E402
from tallowen_support import linux_service  # noqa: E402
from tallowen_support.http1 import h1  # noqa: E402
from tallowen_support.ports import HOST, PORT, port_is_free  # noqa: E402

# A failed launch (6) cannot be brought about here: the service runs a sealed copy of the file
# it hashed, so the allowed digest always launches; its reading of the answer is a unit test.
UNREACHABLE, REJECTED, REFUSED, USAGE = 3, 4, 5, 2


def ctl(*args):
    return subprocess.run([CTL, *args], capture_output=True, timeout=60)


class WithoutService(unittest.TestCase):
    def setUp(self):
        self.assertTrue(port_is_free(), "port 47890 is taken before the test")

    def test_client_verbs_report_an_unreachable_service(self):
        for args in (["ping"], ["start", DEMO, "err:x"], ["stop"], ["logs"]):
            with self.subTest(args=args):
                out = ctl(*args)
                self.assertEqual(out.returncode, UNREACHABLE)
                self.assertEqual(out.stdout, b"")
                lines = out.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(
                    "tallowenctl: the service is unreachable: cannot connect to 127.0.0.1:47890: "),
                    lines)

    def test_answers_cut_short_are_no_answer(self):
        # A listener on the port that is not the service: the tool must not print half an answer.
        cases = [
            ("closes at once", b""),
            ("not HTTP", b"hello\r\n\r\n"),
            ("body cut short", b"HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\nabc"),
            ("headers cut short", b"HTTP/1.1 200 OK\r\nContent-Le"),
        ]
        for name, reply in cases:
            with self.subTest(name), socket.socket() as listener:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((HOST, PORT))
                listener.listen()

                def serve():
                    conn, _ = listener.accept()
                    with conn:
                        conn.recv(65536)
                        conn.sendall(reply)

                server = threading.Thread(target=serve)
                server.start()
                out = ctl("ping")
                server.join(timeout=10)
                self.assertEqual(out.returncode, UNREACHABLE, out)
                self.assertEqual(out.stdout, b"")
                self.assertTrue(out.stderr.startswith(
                    b"tallowenctl: the service is unreachable: no complete answer"), out.stderr)

    def test_version_and_help(self):
        out = ctl("--version")
        self.assertEqual((out.returncode, out.stdout, out.stderr),
                         (0, f"tallowenctl {VERSION}\n".encode(), b""))
        out = ctl("--help")
        self.assertEqual((out.returncode, out.stderr), (0, b""))
        text = out.stdout.decode()
        for verb in ("ping", "start PATH [ARG]", "stop", "logs", "--version", "--help"):
            self.assertIn("  " + verb, text)
        exit_lines = [line.split(None, 1)[0] for line in text.splitlines()
                      if line[:3].strip().isdigit() and line.startswith("  ")]
        self.assertEqual(exit_lines, [str(code) for code in range(11)])
        self.assertNotIn("  install", text, "no service manager verbs on Linux")

    def test_wrong_usage(self):
        for args in ([], ["start"], ["start", "a", "b", "c"], ["ping", "x"], ["logs", "x"],
                     ["stop", "x"], ["pong"], ["install"], ["status"], ["--Version"]):
            with self.subTest(args=args):
                out = ctl(*args)
                self.assertEqual(out.returncode, USAGE)
                self.assertEqual(out.stdout, b"")
                self.assertTrue(out.stderr.startswith(b"tallowenctl: ") or
                                out.stderr.startswith(b"Usage: "), out.stderr)


class AgainstTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert port_is_free(), "port 47890 is taken before the test"
        cls.service = linux_service.start(SERVICE)
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        h1("POST", "/stop")
        cls.dir.cleanup()
        code = cls.service.stop()
        assert code == 0, f"service exit code {code}"

    def tearDown(self):
        h1("POST", "/stop")

    def test_ping_prints_the_digest(self):
        out = ctl("ping")
        self.assertEqual((out.returncode, out.stdout, out.stderr),
                         (0, (api_suite.ALLOWED + "\n").encode(), b""))

    def test_logs_prints_what_the_service_answers(self):
        self.assertEqual(ctl("logs").stdout.decode().rstrip("\n"),
                         h1("GET", "/logs").text.rstrip("\n"))

    @unittest.skipUnless(api_suite.DEMO_IS_ALLOWED, "the build allows another executable")
    def test_start_hands_path_and_arg_over_unchanged(self):
        # The demo child under a name with the characters JSON escapes, then args the same.
        odd_dir = os.path.join(self.dir.name, 'dir "with" \\back\\slashes\\ and\ttab')
        os.makedirs(odd_dir, exist_ok=True)
        odd_path = os.path.join(odd_dir, "demo child")
        shutil.copy2(DEMO, odd_path)
        args = [
            'quoted "words" and \'single\'',
            "C:\\Program Files\\x\\",
            "\\\\server\\share\\\"",
            "  spaces  ",
            "tab\tnewline\nend",
            "caf\u00e9 \u20ac {\"json\": [1, 2]}",
        ]
        for path in (DEMO, odd_path):
            for arg in args:
                tag = uuid.uuid4().hex[:8]
                full = "echo-arg;" + tag + arg
                with self.subTest(path=path, arg=arg):
                    out = ctl("start", path, full)
                    self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"", b""))
                    want = "argc=2 arg=" + full.encode().hex()
                    logs = api_suite.wait_for(
                        lambda: [line for line in ctl("logs").stdout.decode().splitlines()
                                 if line == want], what="the child's echo of " + repr(arg))
                    self.assertEqual(logs, [want])

    @unittest.skipUnless(api_suite.DEMO_IS_ALLOWED, "the build allows another executable")
    def test_start_without_arg_passes_an_empty_one(self):
        out = ctl("start", DEMO)
        self.assertEqual((out.returncode, out.stdout), (0, b""))

    @unittest.skipUnless(api_suite.DEMO_IS_ALLOWED, "the build allows another executable")
    def test_stop_ends_the_child(self):
        tag = "t" + uuid.uuid4().hex[:8]
        self.assertEqual(ctl("start", DEMO, f"err:{tag};wait").returncode, 0)
        api_suite.wait_for(lambda: tag in ctl("logs").stdout.decode(), what="the child's line")
        out = ctl("stop")
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, b"", b""))
        # A stopped child cannot be stopped twice, and the answer is the same empty success.
        self.assertEqual(ctl("stop").returncode, 0)

    def test_refused_start(self):
        other = os.path.join(self.dir.name, "other")
        with open(other, "wb") as f:
            f.write(b"not the allowed executable")
        out = ctl("start", other, "x")
        self.assertEqual(out.returncode, REFUSED)
        self.assertEqual(out.stdout.decode(),
                         api_suite.refusal(api_suite.digest_of(other)) + "\n")
        self.assertEqual(out.stderr, b"")

    def test_rejected_request(self):
        # An argument that is not UTF-8 makes a body the service does not accept.
        out = subprocess.run([CTL, "start", DEMO, b"\xff\xfe"], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, REJECTED, out)
        self.assertTrue(out.stdout.startswith(b"Request body deserialize error: "), out.stdout)
        self.assertEqual(out.stderr, b"tallowenctl: the service answered 400 Bad Request\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
