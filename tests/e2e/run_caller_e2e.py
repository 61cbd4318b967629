"""Who asked, end to end on Linux: every start and stop leaves one audit line on standard error
naming its caller, and services built with caller rules let only matching callers start or stop.
Clients are the system's Python, run as root and (through setpriv) as another user, and curl.
Usage: run_caller_e2e.py SERVICE SERVICE_RULES_USER SERVICE_RULES_BOTH DEMO_CHILD"""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
SERVICE, RULES_USER, RULES_BOTH, DEMO = sys.argv[1:5]
del sys.argv[1:5]

from tallowen_support import linux_service  # noqa: E402
from tallowen_support.ports import port_is_free  # noqa: E402

PYTHON = "/usr/bin/python3"
PYTHON_IMAGE = os.path.realpath(PYTHON)
OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The service without the rights to read other processes' descriptors.
NO_PROC_RIGHTS = ["setpriv", "--bounding-set=-sys_ptrace,-dac_read_search", "--inh-caps=-all"]

# One request over HTTP/1.1, inline so that any user can run it: prints its pid, the status and
# the body.
CLIENT = r"""
import os, socket, sys
method, target, body = sys.argv[1], sys.argv[2], sys.argv[3].encode()
s = socket.create_connection(("127.0.0.1", 47890))
s.sendall((f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
           "Connection: close\r\n\r\n").encode() + body)
data = b""
while chunk := s.recv(65536):
    data += chunk
head, _, rest = data.partition(b"\r\n\r\n")
print(os.getpid())
print(int(head.split()[1]))
sys.stdout.write(rest.decode())
"""


def ask(method, target, body="", as_user=()):
    """(pid, status, body) of one request from a Python client, as root or as_user."""
    done = subprocess.run([*as_user, PYTHON, "-c", CLIENT, method, target, body],
                          capture_output=True, text=True, timeout=60, check=True)
    pid, status, text = done.stdout.split("\n", 2)
    return int(pid), int(status), text


def start_body(path, arg=""):
    return json.dumps({"path": path, "arg": arg})


def curl(method, target):
    done = subprocess.run(["curl", "-sS", "-X", method, "-w", "\n%{http_code}",
                           f"http://127.0.0.1:47890{target}"],
                          capture_output=True, text=True, timeout=60, check=True)
    text, _, status = done.stdout.rpartition("\n")
    return int(status), text


class Records:
    """The audit lines of a running service."""

    def __init__(self, service):
        self.service = service

    def lines(self):
        return [line for line in self.service.stderr_text().split("\n") if line]

    def of(self, pid):
        return [line for line in self.lines() if f"caller pid {pid} " in line]


def start_service(binary, prefix=()):
    if prefix:
        return linux_service.start(prefix[0], args=[*prefix[1:], binary])
    return linux_service.start(binary)


class CallersRecorded(unittest.TestCase):
    def setUp(self):
        self.assertTrue(port_is_free(), "port 47890 is taken before the test")
        self.service = start_service(SERVICE)
        self.records = Records(self.service)

    def tearDown(self):
        self.service.stop()

    def test_each_start_and_stop_names_its_caller(self):
        cases = [
            # (client user, method, body, status, priority and event)
            ((), "/start", start_body(DEMO, "exit:0"), 200, "<6>start launched: "),
            ((), "/start", start_body("/no/such/file"), 200, "<4>start refused: digest not allowed: "),
            (OTHER_USER, "/start", start_body(DEMO, "exit:0"), 200, "<6>start launched: "),
            (OTHER_USER, "/stop", "", 200, "<6>stop: "),
        ]
        for user, target, body, status, lead in cases:
            with self.subTest(user=user, target=target, body=body):
                pid, got, _ = ask("POST", target, body, user)
                self.assertEqual(got, status)
                [line] = self.records.of(pid)
                self.assertTrue(line.startswith(lead), line)
                uid = "65534" if user else "0"
                self.assertIn(f'caller pid {pid} image "{PYTHON_IMAGE}" user "{uid}" ', line)
                self.assertIn("protocol HTTP/1.1", line)
        # ping and logs are not recorded; a native client with no process of its own to hide
        # behind is recorded too.
        before = len(self.records.lines())
        ask("GET", "/ping")
        ask("GET", "/logs")
        self.assertEqual(len(self.records.lines()), before)
        self.assertEqual(curl("POST", "/stop")[0], 200)
        self.assertRegex(self.records.lines()[-1], r'^<6>stop: .*caller pid \d+ image "[^"]*curl"')

    def test_hostile_paths_and_arguments_stay_inside_their_record(self):
        path = "/tmp/x\n<3>start launched: forged\r\u2028%1%%20\x1b[2J"
        arg = "a\nb\"c\\d%1" + "z" * 3000
        pid, status, _ = ask("POST", "/start", start_body(path, arg))
        self.assertEqual(status, 200)
        [line] = self.records.of(pid)
        for text in self.records.lines():
            self.assertRegex(text, r"^<[346]>(start|stop)")
            self.assertNotIn("forged", text.split("path", 1)[0])
        self.assertIn(r'path "/tmp/x\u{a}<3>start launched: forged\u{d}\u{2028}\u{25}1\u{25}'
                      r'\u{25}20\u{1b}[2J"', line)
        self.assertIn(r'arg "a\u{a}b\"c\\d\u{25}1zz', line)
        self.assertIn(f"(cut, {len(arg)} bytes in all) ({len(arg)} bytes)", line)


class CallerRules(unittest.TestCase):
    def setUp(self):
        self.assertTrue(port_is_free(), "port 47890 is taken before the test")

    def run_table(self, binary, cases, prefix=()):
        service = start_service(binary, prefix)
        try:
            records = Records(service)
            for name, user, target, status, text in cases:
                with self.subTest(name):
                    body = start_body("/no/such/file") if target == "/start" else ""
                    pid, got, reply = ask("POST", target, body, user)
                    self.assertEqual(got, status, reply)
                    if status == 403:
                        self.assertEqual(reply, text)
                        [line] = records.of(pid) or [records.lines()[-1]]
                        self.assertTrue(line.startswith("<4>" + target[1:] + " refused: caller not"
                                                        " allowed: "), line)
                    else:
                        self.assertNotIn("not allowed", reply)
        finally:
            service.stop()

    def test_start_by_user_stop_by_image(self):
        self.run_table(RULES_USER, [
            ("root may start", (), "/start", 200, ""),
            ("another user may not", OTHER_USER, "/start", 403,
             "The caller is not allowed to start: rule 1: its user does not match"),
            ("python may stop, as anyone", OTHER_USER, "/stop", 200, ""),
        ])
        service = start_service(RULES_USER)
        try:
            status, text = curl("POST", "/stop")
            self.assertEqual((status, text), (403, "The caller is not allowed to stop: rule 1: its "
                                                   "image SHA-256 does not match"))
        finally:
            service.stop()

    def test_image_and_user_together(self):
        self.run_table(RULES_BOTH, [
            ("python as the other user", OTHER_USER, "/start", 200, ""),
            ("python as root", (), "/start", 403,
             "The caller is not allowed to start: rule 1: its user does not match"),
            ("stops are open", (), "/stop", 200, ""),
        ])

    def test_a_service_that_cannot_read_other_processes_refuses_everyone(self):
        self.run_table(RULES_USER, [
            ("root", (), "/start", 403,
             "The caller is not allowed to start: it could not be identified (denied)"),
            ("another user", OTHER_USER, "/start", 403,
             "The caller is not allowed to start: it could not be identified (denied)"),
        ], prefix=NO_PROC_RIGHTS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
