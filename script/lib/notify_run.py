"""Runs the Linux service the way systemd runs a Type=notify unit: with a notify socket, waiting for
READY=1, and SIGTERM as the stop. Usage: notify_run.py SERVICE_BINARY DEMO_CHILD"""

import os
import signal
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from tallowen_support import linux_service  # noqa: E402
from tallowen_support.ports import HOST, PORT  # noqa: E402

service_binary, demo = sys.argv[1], sys.argv[2]
try:
    service = linux_service.start(service_binary, ready_timeout=30, capture=False)
except linux_service.NotReady as error:
    sys.exit(str(error))
process = service.process
signal.signal(signal.SIGINT, lambda *_: process.send_signal(signal.SIGTERM))
signal.signal(signal.SIGTERM, lambda *_: process.send_signal(signal.SIGTERM))
digest = urllib.request.urlopen(f"http://{HOST}:{PORT}/ping").read().decode()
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
process.wait()
code = service.stop()
print(f"TallowenHelperService stopped (exit code {code}).")
sys.exit(code)
