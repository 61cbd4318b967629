"""A client of TallowenHelperService, standard library only: asks for the allowed digest, starts the
allowed executable with one argument, prints what it wrote to standard error, and stops it.

Usage: client.py PATH ARG
Exit status: 0 when the child ran; 1 when the start was refused or the launch failed."""

import json
import sys
import time
import urllib.request

SERVICE = "http://127.0.0.1:47890"

# No proxy, whatever the environment says: the service is on this machine.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(method, route, body=None):
    """The reply's text; raises urllib.error.HTTPError for any status but 200."""
    data = None
    headers = {}
    if body is not None:
        data = json.dumps(body).encode()  # json escapes the backslashes of Windows paths
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(SERVICE + route, data=data, headers=headers, method=method)
    with opener.open(request, timeout=30) as reply:
        return reply.read().decode()


def main(path, arg):
    print("allowed digest:", call("GET", "/ping"))
    # An empty reply means the child runs; any other text is the refusal or the launch failure.
    failure = call("POST", "/start", {"path": path, "arg": arg})
    if failure:
        print("not started:", failure)
        return 1
    print("started")
    logs = ""
    deadline = time.monotonic() + 10
    while not logs and time.monotonic() < deadline:
        time.sleep(0.1)
        logs = call("GET", "/logs")
    print("logs:")
    print(logs, end="")
    call("POST", "/stop")
    print("stopped")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
