#!/usr/bin/python3
"""A loopback HTTPS server for the tests: serves the files of a folder (404 for any other path)
with the given certificate and key, on 127.0.0.1 and a port the system picks, which it writes as
the first line of its standard output. It ends when its standard input closes."""
import functools
import http.server
import ssl
import sys
import threading

folder, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
