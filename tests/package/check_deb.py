"""The .deb CPack made of the Linux build: its name, fields and exact file list, lintian, the
unit's command and hardening, and the extracted binaries at work: tallowenctl's version, and the
service started from the extracted copy under a notify socket, answering /ping.
With --install it is also installed on this machine for real (dpkg -i, its maintainer scripts as
they are, with or without systemd running), the service started as the unit starts it and asked
with the installed tallowenctl, reinstalled as an upgrade, and purged, leaving nothing behind. It
refuses to touch a machine where the package is already installed, and purges what it installed
even when a check fails. Run it as root, in a network namespace of its own.
Usage: check_deb.py PACKAGE_DIR VERSION ALLOWED_DIGEST_OR_EMPTY DEMO_CHILD [--install]"""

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
INSTALL = "--install" in sys.argv
if INSTALL:
    sys.argv.remove("--install")

from tallowen_support.linux_service import Service  # noqa: E402
from tallowen_support.ports import HOST, PORT, port_is_free  # noqa: E402

SERVICE = "usr/libexec/tallowen-helper/tallowen-helper-service"
CTL = "usr/bin/tallowenctl"
UNIT = "lib/systemd/system/tallowen-helper.service"
DOCS = ["usr/share/doc/tallowen-helper/" + name
        for name in ("admin-guide.md", "changelog.gz", "copyright")]
MAN = "usr/share/man/man1/tallowenctl.1.gz"
# The link `systemctl enable` makes for the unit's WantedBy=multi-user.target.
ENABLED_LINK = "/etc/systemd/system/multi-user.target.wants/tallowen-helper.service"
# systemd-analyze security's overall exposure times ten: the unit rates 4.0 today (the caller
# lookup needs AF_NETLINK).
EXPOSURE_CEILING = 40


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
        self.assertEqual(sorted(files), sorted([SERVICE, CTL, UNIT, MAN, *DOCS]))
        self.assertEqual(files[SERVICE], "-rwxr-xr-x")
        self.assertEqual(files[CTL], "-rwxr-xr-x")
        for path in (UNIT, MAN, *DOCS):
            self.assertEqual(files[path], "-rw-r--r--", path)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error_or_warning(self):
        # Informational tags (hardening flags lintian cannot see through CMake's flags, the
        # optional init.d script) are explained in the administrator's guide.
        out = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                             capture_output=True, text=True)
        tags = [line for line in out.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((out.returncode, tags), (0, []), out.stdout + out.stderr)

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


def exec_start(unit_path):
    """The unit's ExecStart command, split as systemd splits a command without quotes."""
    with open(unit_path) as f:
        for line in f:
            if line.startswith("ExecStart="):
                return line.strip().removeprefix("ExecStart=").split()
    raise AssertionError(f"{unit_path} has no ExecStart")


def installed_status():
    out = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "tallowen-helper"],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else ""


@unittest.skipUnless(INSTALL, "installs on this machine only when asked (--install)")
class InstalledDeb(unittest.TestCase):
    """dpkg -i, the installed service at work, a reinstall as an upgrade, dpkg --purge: one
    sequence, as an administrator would go through it."""

    def setUp(self):
        arch = run("dpkg", "--print-architecture").strip()
        self.deb = os.path.join(PACKAGES, f"tallowen-helper_{VERSION}_{arch}.deb")
        self.paths = ["/" + line.split(None, 5)[5].removeprefix("./")
                      for line in run("dpkg-deb", "-c", self.deb).splitlines()
                      if not line.startswith("d")]
        if os.geteuid() != 0:
            self.skipTest("dpkg -i needs root")
        if installed_status() not in ("", "un", "pn"):
            self.fail(f"tallowen-helper is already installed here ({installed_status()}): "
                      "not touching it")
        for path in self.paths + [ENABLED_LINK]:
            self.assertFalse(os.path.lexists(path), f"{path} exists before the install")
        self.addCleanup(self.purge_if_installed)

    def purge_if_installed(self):
        if installed_status() not in ("", "un", "pn"):
            subprocess.run(["dpkg", "--purge", "tallowen-helper"], capture_output=True)
        if os.path.islink(ENABLED_LINK):
            os.unlink(ENABLED_LINK)

    def dpkg(self, *args):
        out = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                             env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout + out.stderr

    def expect_serving(self):
        """The service started as the unit starts it, asked by the installed tool."""
        command = exec_start("/" + UNIT)
        self.assertEqual(command, ["/" + SERVICE])
        self.assertTrue(port_is_free(), "port 47890 is taken")
        service = Service(command[0], args=command[1:])
        try:
            self.assertEqual(service.message(30), "READY=1", service.stderr_text())
            out = subprocess.run(["/" + CTL, "ping"], capture_output=True, text=True, timeout=30)
            self.assertEqual((out.returncode, out.stdout), (0, allowed_digest() + "\n"))
        finally:
            self.assertEqual(service.stop(), 0)

    def test_install_serve_upgrade_purge(self):
        self.dpkg("-i", self.deb)
        self.assertEqual(installed_status(), "ii")
        listed = set(run("dpkg", "-L", "tallowen-helper").split())
        for path in self.paths:
            self.assertIn(path, listed)
            self.assertTrue(os.path.isfile(path), path)
        for path in ("/" + SERVICE, "/" + CTL):
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o755, path)
        with open("/" + UNIT) as f:
            self.assertIn("Type=notify\n", f.read())
        self.expect_serving()

        # The same version again runs the scripts as an upgrade does (postinst configure with
        # the old version), and an administrator's `systemctl enable` link is taken away by the
        # purge even though the package never made it.
        self.dpkg("-i", self.deb)
        self.assertEqual(installed_status(), "ii")
        os.makedirs(os.path.dirname(ENABLED_LINK), exist_ok=True)
        os.symlink("/" + UNIT, ENABLED_LINK)
        self.expect_serving()

        self.dpkg("--purge", "tallowen-helper")
        self.assertIn(installed_status(), ("", "un", "pn"))
        left = [path for path in self.paths + [ENABLED_LINK] if os.path.lexists(path)]
        left += [d for d in ("/usr/libexec/tallowen-helper", "/usr/share/doc/tallowen-helper")
                 if os.path.lexists(d)]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists("/var/lib/dpkg/info/tallowen-helper.list"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
