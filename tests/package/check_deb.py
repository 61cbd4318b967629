"""The .deb CPack made of the Linux build: its name, fields and exact file list, the unit's
command and hardening, and the extracted binaries at work: tallowenctl's version, and the service
started from the extracted copy under a notify socket, answering /ping.
Usage: check_deb.py PACKAGE_DIR VERSION ALLOWED_DIGEST_OR_EMPTY DEMO_CHILD"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
PACKAGES, VERSION, DIGEST, DEMO = sys.argv[1:5]
del sys.argv[1:5]

from tallowen_support.linux_service import Service  # noqa: E402
from tallowen_support.ports import HOST, PORT, port_is_free  # noqa: E402

SERVICE = "usr/libexec/tallowen-helper/tallowen-helper-service"
CTL = "usr/bin/tallowenctl"
UNIT = "lib/systemd/system/tallowen-helper.service"
DOCS = ["usr/share/doc/tallowen-helper/admin-guide.md", "usr/share/doc/tallowen-helper/LICENSE"]
# systemd-analyze security's overall exposure times ten: the unit rates 3.9 today.
EXPOSURE_CEILING = 39


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def allowed_digest():
    if DIGEST:
        return DIGEST.lower()
    with open(DEMO, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Deb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        arch = run("dpkg", "--print-architecture").strip()
        cls.deb = os.path.join(PACKAGES, f"tallowen-helper_{VERSION}_{arch}.deb")
        cls.scratch = tempfile.mkdtemp()
        cls.root = os.path.join(cls.scratch, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_fields(self):
        fields = dict(line.split(": ", 1) for line in run(
            "dpkg-deb", "-f", self.deb, "Package", "Version", "Depends").splitlines())
        self.assertEqual(fields["Package"], "tallowen-helper")
        self.assertEqual(fields["Version"], VERSION)
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for library in ("libc6", "libssl3", "libnghttp2-14", "libstdc++6"):
            self.assertIn(library, depends, fields["Depends"])

    def test_exactly_the_shipped_files(self):
        files = {}
        for line in run("dpkg-deb", "-c", self.deb).splitlines():
            mode, _, _, _, _, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        self.assertEqual(sorted(files), sorted([SERVICE, CTL, UNIT, *DOCS]))
        self.assertEqual(files[SERVICE], "-rwxr-xr-x")
        self.assertEqual(files[CTL], "-rwxr-xr-x")
        for path in (UNIT, *DOCS):
            self.assertEqual(files[path], "-rw-r--r--", path)

    def test_unit_starts_the_packaged_service(self):
        with open(os.path.join(self.root, UNIT)) as f:
            lines = [line.strip() for line in f]
        self.assertIn("Type=notify", lines)
        self.assertIn("ExecStart=/" + SERVICE, lines)
        self.assertIn("KillMode=process", lines)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_hardening(self):
        out = subprocess.run(
            ["systemd-analyze", "security", "--offline=yes", f"--threshold={EXPOSURE_CEILING}",
             os.path.join(self.root, UNIT)], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout[-400:] + out.stderr)
        self.assertEqual(out.stderr, "", "the unit has settings systemd does not know")

    def test_tallowenctl_version(self):
        out = subprocess.run([os.path.join(self.root, CTL), "--version"], capture_output=True,
                             timeout=30)
        self.assertEqual((out.returncode, out.stdout, out.stderr),
                         (0, f"tallowenctl {VERSION}\n".encode(), b""))

    def test_service_answers_ping(self):
        self.assertTrue(port_is_free(), "port 47890 is taken before the test")
        service = Service(os.path.join(self.root, SERVICE))
        try:
            self.assertEqual(service.message(30), "READY=1", service.stderr_text())
            with urllib.request.urlopen(f"http://{HOST}:{PORT}/ping",
                                        timeout=10) as reply:
                self.assertEqual(reply.read().decode(), allowed_digest())
            out = subprocess.run([os.path.join(self.root, CTL), "ping"], capture_output=True,
                                 timeout=30)
            self.assertEqual((out.returncode, out.stdout.decode()), (0, allowed_digest() + "\n"))
        finally:
            self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
