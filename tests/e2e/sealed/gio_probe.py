#!/usr/bin/env python3
"""Fetches one https address through GLib alone: GLib's resolver (which asks
with AI_ADDRCONFIG) and glib-networking's TLS with the system trust store,
the same stack the web view's network process uses.

    gio_probe.py HOST PATH

Prints one JSON line: {"ok": true, "status_line": ...} or {"ok": false,
"domain": ..., "message": ...}.
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def main():
    host, path = sys.argv[1], sys.argv[2]
    client = Gio.SocketClient.new()
    client.set_tls(True)
    client.set_timeout(10)
    try:
        conn = client.connect_to_host(host, 443, None)
        request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
        conn.get_output_stream().write_all(request.encode("ascii"), None)
        stream = Gio.DataInputStream.new(conn.get_input_stream())
        line, _ = stream.read_line_utf8(None)
        print(json.dumps({"ok": True, "status_line": line.rstrip("\r")}))
    except GLib.Error as e:
        print(json.dumps({"ok": False, "domain": GLib.quark_to_string(e.domain),
                          "message": e.message}))


if __name__ == "__main__":
    main()
