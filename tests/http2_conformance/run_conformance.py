"""HTTP/2 conformance: h2spec's 146 cases against the service. Every case must pass except those
listed in KNOWN_FAILURES, each with its reason; a listed case that passes is reported, so that the
list only shrinks. h2spec is looked for at <source dir>/../shared/tools/h2spec; without it the
test is skipped (exit code 77).

Usage: run_conformance.py SOURCE_DIR SERVICE_BINARY   (starts the native service under a notify socket)
       run_conformance.py SOURCE_DIR -                (a service already serving on 127.0.0.1:47890)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))

from tallowen_support import http2_conformance, linux_service  # noqa: E402
from tallowen_support.ports import port_is_free  # noqa: E402

SKIPPED = 77

# Cases that fail, by their section and title, with the reason. None at present.
KNOWN_FAILURES = {}


def check(h2spec_path):
    passed, failed, output = http2_conformance.run(h2spec_path)
    unexpected = [name for name in failed if name not in KNOWN_FAILURES]
    for name in failed:
        if name in KNOWN_FAILURES:
            print(f"known failure: {name} ({KNOWN_FAILURES[name]})")
    for name in passed:
        if name in KNOWN_FAILURES:
            print(f"now passes, take it off the known failures: {name}")
    print(f"FIGURE h2spec passed={len(passed)} failed={len(failed)}")
    if unexpected:
        print(output)
        for name in unexpected:
            print(f"FAILED: {name}")
        return 1
    return 0


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    source_dir, binary = sys.argv[1], sys.argv[2]
    h2spec_path = http2_conformance.locate(source_dir)
    if not h2spec_path:
        print("SKIP: h2spec is not at <source dir>/../shared/tools/h2spec")
        return SKIPPED
    if binary == "-":
        return check(h2spec_path)
    if not port_is_free():
        print("port 47890 is taken before the test")
        return 1
    service = linux_service.start(binary)
    try:
        result = check(h2spec_path)
        if service.process.poll() is not None:
            print("the service ended during the run")
            result = 1
        stderr = service.stderr_text()
    finally:
        code = service.stop()
    if code != 0:
        print(f"the service exited with {code}:\n{stderr}")
        return 1
    return result


if __name__ == "__main__":
    sys.exit(main())
