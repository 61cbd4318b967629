"""The HTTP/2 conformance tester h2spec against a running service: where the tests find it, how it
is run, and which of its cases failed, read from its JUnit report."""

import os
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

from .ports import HOST, PORT

# Where the shared tools sit beside the source tree: <source dir>/../shared/tools/h2spec.
def locate(source_dir):
    path = os.path.join(os.path.dirname(os.path.abspath(source_dir)), "shared", "tools", "h2spec")
    return path if os.access(path, os.X_OK) else None


def run(h2spec, host=HOST, port=PORT, timeout=5):
    """Runs every case once against the service; returns (passed, failed), each a list of case
    names as '<section> <title>' (e.g. 'http2/5.1 closed: Sends a DATA frame'), and the output."""
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "report.xml")
        result = subprocess.run([h2spec, "-h", host, "-p", str(port), "-P", "/ping",
                                 "-o", str(timeout), "-j", report],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=600)
        if not os.path.exists(report):
            raise RuntimeError(f"h2spec wrote no report:\n{result.stdout}")
        root = ElementTree.parse(report).getroot()
    passed, failed = [], []
    for case in root.iter("testcase"):
        name = f"{case.get('package')} {case.get('classname')}"
        if case.find("skipped") is not None:
            continue
        (failed if case.find("failure") is not None or case.find("error") is not None
         else passed).append(name)
    return passed, failed, result.stdout
