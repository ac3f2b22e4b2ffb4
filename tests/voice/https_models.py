#!/usr/bin/python3
"""A loopback HTTPS server for the model download tests.

Arguments: the folder whose files it serves (by their last path component; 404 for others), a
folder for its certificate, and the pause in milliseconds between 16 KiB pieces of a body. It makes
a self-signed certificate for 127.0.0.1 there (cert.pem, which the test trusts as its authority),
writes the port as the first line of its standard output, logs one line per request to standard
error, and ends when its standard input closes.

While a file "<name>.hold" sits beside a served file, the body stops after its first piece until
that file is removed, so a test can keep a download running for as long as it needs.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

folder, cert_dir, pause_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
stopping = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = os.path.basename(self.path)
        path = os.path.join(folder, name)
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        hold = path + ".hold"
        for at in range(0, len(body), 16384):
            self.wfile.write(body[at:at + 16384])
            self.wfile.flush()
            while os.path.exists(hold) and not stopping.is_set():
                time.sleep(0.01)
            if stopping.wait(pause_ms / 1000):
                return

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))
        sys.stderr.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
stopping.set()
server.shutdown()
