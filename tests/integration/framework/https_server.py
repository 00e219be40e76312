#!/usr/bin/env python3
"""A small HTTPS server for the framework's tests, on 127.0.0.1.

    https_server.py CERT KEY PORT DOCROOT

Serves DOCROOT's files, and:
  /set-cookie   sets a persistent cookie "probe=<query>" and answers a page
  /show-cookie  answers a page whose body is the request's Cookie header
  /slow         answers a page after one second
Prints "ready <port>" on stdout once it listens.
"""
import http.server
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # keep test output quiet
        pass

    def page(self, body, headers=()):
        data = ("<!doctype html><html><body>" + body + "</body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/set-cookie":
            value = url.query or "1"
            self.page("set",
                      [("Set-Cookie", "probe=" + value + "; Max-Age=86400; Path=/; Secure")])
        elif url.path == "/show-cookie":
            self.page(self.headers.get("Cookie", ""))
        elif url.path == "/slow":
            time.sleep(1.0)
            self.page("slow")
        else:
            super().do_GET()


def main():
    cert, key, port, docroot = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    handler = lambda *a, **kw: Handler(*a, directory=docroot, **kw)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
