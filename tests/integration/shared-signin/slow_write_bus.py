#!/usr/bin/env python3
"""A D-Bus connection relay that holds back the vault's writes.

Usage: slow_write_bus.py LISTEN_SOCKET UPSTREAM_SOCKET SECONDS

Every client connecting to LISTEN_SOCKET is joined to the bus at
UPSTREAM_SOCKET. Bytes pass unchanged both ways, except that a method call
that writes a Secret Service item (CreateItem, SetSecret, Delete) reaches the
bus only SECONDS after the client sent it, and the messages behind it wait
with it: the service then carries it out that late, as a busy or stalled
service would. Writes LISTEN_SOCKET + ".ready" once listening.
"""
import os
import socket
import struct
import sys
import threading
import time

LISTEN, UPSTREAM, DELAY = sys.argv[1], sys.argv[2], float(sys.argv[3])
WRITES = (b"CreateItem", b"SetSecret", b"Delete")


def member_patterns(order):
    return [struct.pack(order + "I", len(m)) + m + b"\0" for m in WRITES]


PATTERNS = {b"l": member_patterns("<"), b"B": member_patterns(">")}


def pump(bus, client):
    """Bus to client. A client that went away ends only this direction: the
    messages it sent before still reach the bus (relay_calls)."""
    try:
        while data := bus.recv(65536):
            client.sendall(data)
    except OSError:
        pass


def message_length(buffer):
    """The length of the message at the start of `buffer`, or None while its
    fixed header is incomplete."""
    if len(buffer) < 16:
        return None
    order = "<" if buffer[0:1] == b"l" else ">"
    body, fields = struct.unpack(order + "I", buffer[4:8])[0], \
        struct.unpack(order + "I", buffer[12:16])[0]
    header = 16 + fields
    return header + (-header % 8) + body


def relay_calls(client, bus):
    """Client to bus: the text of the authentication, then whole messages."""
    buffer = b""
    try:
        # The authentication is a dialogue of text lines: each goes on at once.
        seen = b""
        while b"BEGIN\r\n" not in seen:
            data = client.recv(65536)
            if not data:
                raise OSError("the client left during authentication")
            seen += data
            if b"BEGIN\r\n" not in seen:
                bus.sendall(data)
        end = seen.index(b"BEGIN\r\n") + len(b"BEGIN\r\n")
        bus.sendall(seen[len(seen) - len(data):end])
        buffer = seen[end:]
        while True:
            length = message_length(buffer)
            while length is None or len(buffer) < length:
                data = client.recv(65536)
                if not data:
                    raise OSError
                buffer += data
                length = message_length(buffer)
            message, buffer = buffer[:length], buffer[length:]
            head = message[:16 + struct.unpack(
                ("<" if message[0:1] == b"l" else ">") + "I", message[12:16])[0]]
            if any(p in head for p in PATTERNS.get(message[0:1], [])):
                time.sleep(DELAY)
            bus.sendall(message)
    except OSError:
        pass
    # As a client that sends and then exits: the bus has its messages before
    # it learns that the connection is gone.
    time.sleep(1)
    for s in (client, bus):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bus.connect(UPSTREAM)
    threading.Thread(target=pump, args=(bus, client), daemon=True).start()
    relay_calls(client, bus)


def main():
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(LISTEN)
    listener.listen(16)
    with open(LISTEN + ".ready", "w"):
        pass
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
