"""Runs the Linux service the way systemd runs a Type=notify unit: with a notify socket, waiting for
READY=1, and SIGTERM as the stop. Usage: notify_run.py SERVICE_BINARY DEMO_CHILD"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.request

service, demo = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    process = subprocess.Popen([service], env=dict(os.environ, NOTIFY_SOCKET=path),
                               stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGINT, lambda *_: process.send_signal(signal.SIGTERM))
    signal.signal(signal.SIGTERM, lambda *_: process.send_signal(signal.SIGTERM))
    notify.settimeout(30)
    try:
        state = notify.recv(4096).decode()
    except socket.timeout:
        state = ""
    if state != "READY=1":
        process.kill()
        sys.exit(f"the service did not report ready (exit code {process.wait()})")
    digest = urllib.request.urlopen("http://127.0.0.1:47890/ping").read().decode()
    print(f"""
TallowenHelperService is running (linux, pid {process.pid}) on http://127.0.0.1:47890 (HTTP/1.1 and h2c).
Allowed digest: {digest}

  curl http://127.0.0.1:47890/ping
  curl --http2-prior-knowledge http://127.0.0.1:47890/logs
  curl -H 'Content-Type: application/json' \\
       -d '{{"path": "{demo}", "arg": "err:hello;sleep:500;err:bye"}}' http://127.0.0.1:47890/start
  curl -X POST http://127.0.0.1:47890/stop

Path to give in a start request for the demo child: {demo}
Press Ctrl-C to stop the service.""", flush=True)
    code = process.wait()
    print(f"TallowenHelperService stopped (exit code {code}).")
    sys.exit(code)
