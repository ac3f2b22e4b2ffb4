"""A second phone for the tests, in another language: TLS with the certificate pinned by its
SHA-256, one hello, then every line the computer sends until it closes the connection.
    python3 phone.py PORT FINGERPRINT TOKEN CAPS(comma separated)"""
import hashlib
import json
import socket
import ssl
import sys

port, fingerprint, token, caps = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with socket.create_connection(("127.0.0.1", int(port)), timeout=60) as raw:
    with context.wrap_socket(raw) as tls:
        if hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest() != fingerprint:
            print("#pinning failed")
            sys.exit(3)
        print("#" + tls.version())
        hello = {"type": "hello", "token": token, "v": 1, "caps": [c for c in caps.split(",") if c]}
        tls.sendall((json.dumps(hello, separators=(",", ":")) + "\n" + '{"type":"ping"}\n{"type":"bye"}\n').encode())
        data = b""
        while True:
            chunk = tls.recv(65536)
            if not chunk:
                break
            data += chunk
        sys.stdout.write(data.decode())
