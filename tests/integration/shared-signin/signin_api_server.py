#!/usr/bin/env python3
"""A stand-in sign-in API server for the client's tests, on 127.0.0.1 only.

Usage: signin_api_server.py WORKDIR

Makes a throw-away CA and a server certificate for 127.0.0.1 in WORKDIR
(ca.pem is what the client under test trusts), listens on a free port and
writes it to WORKDIR/port. Before every request the test writes
WORKDIR/scenario.json saying how to answer; each request received is
appended to WORKDIR/requests.jsonl. Nothing here is ever logged.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

WORKDIR = sys.argv[1]
FOREVER = threading.Event()  # never set: handlers that must not answer wait on it
RECORD_LOCK = threading.Lock()


def path(name):
    return os.path.join(WORKDIR, name)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=WORKDIR,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=Sign-in test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(path("server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext")
    os.remove(path("ca.key"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The TLS handshake runs here, on the handler's thread, so that a
        # client that never finishes it cannot hold up the accept loop.
        self.request.settimeout(60)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with RECORD_LOCK, open(path("requests.jsonl"), "a") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                # Header bytes arrive decoded as Latin-1; give back the UTF-8 text.
                "headers": [[k.lower(), v.encode("latin-1", "replace").decode("utf-8", "replace")]
                            for k, v in self.headers.items()],
                "body": body,
                # Which connection carried it: its port on the client's side.
                "connection": self.client_address[1],
            }) + "\n")
        with open(path("scenario.json")) as f:
            s = json.load(f)
        # keep_alive: the connection stays open for the client's next request.
        self.close_connection = not s.get("keep_alive")
        if s.get("close_without_reply"):
            self.close_connection = True
            return
        self.answer(s)

    def write(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def answer(self, s):
        if s.get("silent"):
            FOREVER.wait()
        time.sleep(s.get("head_delay", 0))
        status = s.get("status", 200)
        body = s.get("body", "").encode("utf-8")
        if s.get("interim"):
            self.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        head = f"HTTP/1.1 {status} Test\r\nContent-Type: application/json\r\n"
        if s.get("partial_head"):
            self.write(head.encode())
            FOREVER.wait()
        mode = s.get("body_mode", "full")
        if mode == "flood":
            # As many bytes as the client takes, as fast as it takes them:
            # `flood_bytes` declared (or none: the body ends with the
            # connection), then the connection stays open without more.
            total = s.get("flood_bytes", 1 << 30)
            if s.get("declare_length", True):
                head += f"Content-Length: {total}\r\n"
            self.write((head + "Connection: close\r\n\r\n").encode())
            chunk = b" " * (1 << 16)
            sent = 0
            while sent < total:
                self.wfile.write(chunk[:total - sent])
                sent += len(chunk)
            self.wfile.flush()
            FOREVER.wait()
        declared = len(body) + (64 if mode == "stall" else 0)
        head += f"Content-Length: {declared}\r\n"
        if not s.get("keep_alive"):
            head += "Connection: close\r\n"
        for name, value in s.get("headers", {}).items():
            head += f"{name}: {value}\r\n"
        self.write((head + "\r\n").encode())
        if mode == "trickle":
            pieces = max(1, s.get("pieces", 4))
            step = (len(body) + pieces - 1) // pieces
            for i in range(0, len(body), step):
                time.sleep(s.get("trickle_seconds", 1) / pieces)
                self.write(body[i:i + step])
            return
        self.write(body)
        if mode == "stall":
            FOREVER.wait()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64  # calls from many threads at once all get in

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-way are part of the tests


def main():
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(path("server.pem"), path("server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    with open(path("port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(path("port.tmp"), path("port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
