"""What the tests, the bench and the scripts share: /proc readers (procfs), the Linux service
started behind a notify socket (linux_service), the control port (ports), and real and raw
HTTP/1.1 (http1) and h2c (h2c) clients.

Callers put this package's parent folder on sys.path, computed from their own file:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "pysupport"))
"""
