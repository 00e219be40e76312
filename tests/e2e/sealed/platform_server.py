#!/usr/bin/env python3
"""Stand-in platform server for the sealed world.

Serves, over TLS on 127.0.0.1:443 of the world's private network namespace,
the test pages and the sign-in API that the shell talks to, and records every
request. A plain-HTTP control API on another loopback port lets a scenario
seed accounts, change behaviour per path (status, body, delays, silence) and
read what was seen. State lives in memory and is saved to a file after every
change, so stopping and starting the server keeps accounts and records, as a
real server with a database would.

Run by the harness (sealed/server.py), never by hand in a normal namespace:
it binds port 443.
"""

import argparse
import base64
import json
import mimetypes
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_RECORDS = 5000
MAX_BODY = 1024 * 1024
# A silent rule waits at most this long before it drops the connection, so a
# forgotten rule cannot keep a thread alive for ever.
SILENCE_LIMIT_S = 600.0

# Paths the harness itself uses; they are not platform traffic and are not
# recorded as requests.
REPORT_PATH = "/__report"

SESSION_COOKIE = "tk_session"


class State:
    """Everything the server knows, guarded by one lock and saved as JSON."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.RLock()
        self.seq = 0
        self.records = []
        self.reports = []
        self.rules = []
        self.pages = {}
        self.accounts = {}  # user id -> {"refresh": [..], "access": [..]}
        self.tickets = {}  # ticket -> user id (one use)
        self.sessions = {}  # web session id -> user id
        self.issued = []  # every secret value ever handed out
        self.load()

    def load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return
        for key in ("seq", "records", "reports", "rules", "pages", "accounts", "tickets",
                    "sessions", "issued"):
            if key in data:
                setattr(self, key, data[key])

    def save(self):
        data = {key: getattr(self, key) for key in (
            "seq", "records", "reports", "rules", "pages", "accounts", "tickets", "sessions",
            "issued")}
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f)
        os.replace(tmp, self.path)

    def next_seq(self):
        self.seq += 1
        return self.seq

    def reset(self):
        with self.lock:
            self.records, self.reports, self.rules, self.pages = [], [], [], {}
            self.accounts, self.tickets, self.sessions, self.issued = {}, {}, {}, []
            self.save()

    # Secrets -----------------------------------------------------------------

    def new_secret(self, nbytes=32):
        value = secrets.token_urlsafe(nbytes)
        self.issued.append(value)
        return value

    def remember_secret(self, value):
        if value and value not in self.issued:
            self.issued.append(value)

    def account(self, user_id):
        return self.accounts.setdefault(user_id, {"refresh": [], "access": []})

    def user_of(self, kind, token):
        for user_id, acc in self.accounts.items():
            if token in acc[kind]:
                return user_id
        return None

    def issue_pair(self, user_id):
        acc = self.account(user_id)
        refresh, access = self.new_secret(), self.new_secret()
        acc["refresh"].append(refresh)
        acc["access"].append(access)
        return access, refresh

    def revoke_user(self, user_id):
        acc = self.account(user_id)
        acc["refresh"], acc["access"] = [], []
        self.sessions = {k: v for k, v in self.sessions.items() if v != user_id}
        self.tickets = {k: v for k, v in self.tickets.items() if v != user_id}


class Reply:
    def __init__(self, status, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = list(headers or [])


def json_reply(status, value, headers=None):
    return Reply(status, json.dumps(value), "application/json", headers)


def html_reply(status, text):
    return Reply(status, text, "text/html; charset=utf-8")


def safe_next_path(value):
    """A same-origin path to redirect to; anything else becomes "/"."""
    if not value or not value.startswith("/") or value.startswith("//") or "\\" in value:
        return "/"
    if any(ord(c) < 0x21 or ord(c) == 0x7F for c in value):
        return "/"
    return value


class Platform:
    """The default behaviour of the platform: pages and the sign-in API."""

    def __init__(self, state, pages_dir):
        self.state = state
        self.pages_dir = os.path.realpath(pages_dir)

    def handle(self, req):
        routes = {
            ("POST", "/api/auth/refresh"): self.refresh,
            ("POST", "/api/auth/logout"): self.logout,
            ("POST", "/api/sso/ticket"): self.ticket,
            ("POST", "/api/sso/client-session"): self.client_session,
            ("GET", "/api/sso/session"): self.web_session,
            ("GET", "/api/me"): self.me,
        }
        route = routes.get((req.method, req.path))
        if route:
            return route(req)
        if req.path.startswith("/api/"):
            return json_reply(404, {"error": "not-found"})
        if req.method in ("GET", "HEAD"):
            return self.page(req)
        return json_reply(405, {"error": "method"})

    # Sign-in API ---------------------------------------------------------------

    def refresh(self, req):
        body = req.json_object()
        token = body.get("refreshToken") if body else None
        with self.state.lock:
            user_id = self.state.user_of("refresh", token) if isinstance(token, str) else None
            if user_id is None:
                return json_reply(401, {"error": "invalid-refresh-token"})
            # Rotation: the presented token is spent.
            self.state.account(user_id)["refresh"].remove(token)
            access, refresh = self.state.issue_pair(user_id)
        return json_reply(200, {"token": access, "refreshToken": refresh})

    def logout(self, req):
        body = req.json_object()
        token = body.get("refreshToken") if body else None
        with self.state.lock:
            user_id = self.state.user_of("refresh", token) if isinstance(token, str) else None
            if user_id is not None:
                if body.get("everywhere") is True:
                    self.state.revoke_user(user_id)
                else:
                    self.state.account(user_id)["refresh"].remove(token)
        return json_reply(200, {"ok": True})

    def ticket(self, req):
        auth = req.header("Authorization") or ""
        access = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        body = req.json_object()
        with self.state.lock:
            user_id = self.state.user_of("access", access) if access else None
            if user_id is None:
                return json_reply(401, {"error": "invalid-access-token"})
            if not body or not isinstance(body.get("panel"), str):
                return json_reply(400, {"error": "panel-missing"})
            ticket = self.state.new_secret(24)
            self.state.tickets[ticket] = user_id
        return json_reply(200, {"ticket": ticket})

    def take_ticket(self, ticket):
        if not isinstance(ticket, str):
            return None
        return self.state.tickets.pop(ticket, None)

    def client_session(self, req):
        body = req.json_object()
        with self.state.lock:
            user_id = self.take_ticket(body.get("ticket") if body else None)
            if user_id is None:
                return json_reply(401, {"error": "invalid-ticket"})
            access, refresh = self.state.issue_pair(user_id)
        return json_reply(200, {"user": {"id": user_id}, "token": access, "refreshToken": refresh})

    def web_session(self, req):
        ticket = req.query_value("ticket")
        next_path = safe_next_path(req.query_value("next"))
        with self.state.lock:
            user_id = self.take_ticket(ticket)
            if user_id is None:
                return html_reply(403, "<!doctype html><title>ticket refused</title>"
                                       "<p>ticket refused</p>")
            sid = self.state.new_secret()
            self.state.sessions[sid] = user_id
        cookie = f"{SESSION_COOKIE}={sid}; Path=/; Secure; HttpOnly; SameSite=Lax"
        return Reply(302, b"", "text/plain", [("Set-Cookie", cookie), ("Location", next_path)])

    def me(self, req):
        sid = req.cookie(SESSION_COOKIE)
        with self.state.lock:
            user_id = self.state.sessions.get(sid) if sid else None
        if user_id is None:
            return json_reply(200, {"signed_in": False})
        return json_reply(200, {"signed_in": True, "user_id": user_id})

    # Pages ---------------------------------------------------------------------

    def page(self, req):
        with self.state.lock:
            dynamic = self.state.pages.get(req.path)
        if dynamic and (not dynamic.get("host") or dynamic["host"] == req.host):
            return Reply(dynamic.get("status", 200), dynamic["body"],
                         dynamic.get("content_type", "text/html; charset=utf-8"),
                         [tuple(h) for h in dynamic.get("headers", [])])
        file_path = self.static_file(req.path)
        if file_path is None:
            return html_reply(404, "<!doctype html><title>not found</title><p>not found</p>")
        with open(file_path, "rb") as f:
            data = f.read()
        content_type = mimetypes.guess_type(file_path)[0] or "application/octet-stream"
        if content_type.startswith("text/") or content_type.endswith("javascript"):
            content_type += "; charset=utf-8"
        return Reply(200, data, content_type)

    def static_file(self, path):
        parts = [p for p in path.split("/") if p]
        if any(p in (".", "..") or "\\" in p for p in parts):
            return None
        base = os.path.join(self.pages_dir, *parts) if parts else os.path.join(self.pages_dir,
                                                                                 "index")
        for candidate in (base, base + ".html"):
            real = os.path.realpath(candidate)
            if real.startswith(self.pages_dir + os.sep) and os.path.isfile(real):
                return real
        return None


class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        split = urllib.parse.urlsplit(handler.path)
        self.path = split.path
        self.query = split.query
        self.headers = [(k, v) for k, v in handler.headers.items()]
        self.host = (handler.headers.get("Host") or "").split(":")[0].lower()
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def query_value(self, name):
        values = urllib.parse.parse_qs(self.query, keep_blank_values=True).get(name)
        return values[0] if values else None

    def cookie(self, name):
        for k, v in self.headers:
            if k.lower() != "cookie":
                continue
            for part in v.split(";"):
                key, _, value = part.strip().partition("=")
                if key == name:
                    return value
        return None

    def json_value(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def json_object(self):
        value = self.json_value()
        return value if isinstance(value, dict) else None

    def record(self, seq):
        text = self.body.decode("utf-8", errors="replace")
        return {
            "seq": seq,
            "time": time.time(),
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "host": self.host,
            "headers": self.headers,
            "body": text,
            "body_base64": base64.b64encode(self.body).decode("ascii"),
        }


def matching_rule(state, req):
    """The first rule for this request, consumed when it has a count."""
    with state.lock:
        for rule in state.rules:
            if rule["path"] != req.path:
                continue
            if rule.get("method") and rule["method"] != req.method:
                continue
            if rule.get("host") and rule["host"] != req.host:
                continue
            if rule.get("times") is not None:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    state.rules.remove(rule)
            state.save()
            return dict(rule)
    return None


class WholeReplies:
    """Writes a reply's head and body with one write. Written apart, the body
    would wait for the client's delayed acknowledgement of the head (Nagle's
    algorithm), some 40 ms per reply."""

    def head_bytes(self, status, headers):
        """The status line and `headers` (name, value pairs), with the blank
        line that ends them."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        head = b"".join(self._headers_buffer) + b"\r\n"
        self._headers_buffer = []
        return head


def no_delay(sock):
    """Small writes leave at once: a head that a rule sends ahead of a late
    body must not wait for the client's acknowledgement either."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class PlatformHandler(WholeReplies, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TovekStandIn/1"
    sys_version = ""
    timeout = 120  # idle keep-alive connections end after this

    def log_message(self, fmt, *args):
        # Paths only, never a query (it may hold a ticket).
        pass

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            return b""
        return self.rfile.read(min(max(n, 0), MAX_BODY))

    def do_any(self):
        body = self.read_body()
        req = Request(self, body)
        server = self.server
        if req.path == REPORT_PATH:
            self.handle_report(req)
            return
        with server.state.lock:
            server.state.records.append(req.record(server.state.next_seq()))
            del server.state.records[:-MAX_RECORDS]
            server.state.save()
        rule = matching_rule(server.state, req)
        if rule:
            reply = self.apply_rule(rule, req)
            if reply is None:
                return
        else:
            try:
                reply = server.platform.handle(req)
            except Exception:  # a fault of the stand-in must not look like a hang
                traceback.print_exc(file=sys.stderr)
                reply = json_reply(500, {"error": "stand-in fault"})
        server.log(f"{req.method} {req.path} {reply.status}")
        self.send(reply, head_only=req.method == "HEAD")

    def handle_report(self, req):
        if req.method == "OPTIONS":
            self.send(Reply(204, b"", "text/plain", [
                ("Access-Control-Allow-Origin", "*"),
                ("Access-Control-Allow-Methods", "POST"),
                ("Access-Control-Allow-Headers", "Content-Type")]))
            return
        value = req.json_value()
        with self.server.state.lock:
            self.server.state.reports.append({
                "seq": self.server.state.next_seq(),
                "time": time.time(),
                "host": req.host,
                "referer": req.header("Referer"),
                "origin": req.header("Origin"),
                "user_agent": req.header("User-Agent"),
                "data": value if value is not None else req.body.decode("utf-8", "replace"),
            })
            self.server.state.save()
        self.send(Reply(204, b"", "text/plain", [("Access-Control-Allow-Origin", "*")]))

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.server.stopping.is_set():
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))

    def apply_rule(self, rule, req):
        """The reply a rule asks for, or None when the rule says to send nothing."""
        # The platform's own reply, worked out on arrival and sent as the rule says.
        own = self.server.platform.handle(req) if rule.get("own_reply") else None
        self.wait(float(rule.get("delay", 0)))
        if rule.get("silent"):
            self.wait(SILENCE_LIMIT_S)
            self.close_connection = True
            return None
        if rule.get("close"):
            self.close_connection = True
            return None
        if own is not None:
            reply = own
        elif "json" in rule:
            body, content_type = json.dumps(rule["json"]), "application/json"
        else:
            body = rule.get("body", "")
            content_type = rule.get("content_type", "text/plain; charset=utf-8")
        if own is None:
            reply = Reply(int(rule.get("status", 200)), body, content_type,
                          [tuple(h) for h in rule.get("headers", [])])
        if rule.get("flood"):
            self.flood(reply, int(rule["flood"]))
            return None
        body_delay = float(rule.get("body_delay", 0))
        if body_delay or rule.get("stall_body"):
            self.send_head(reply)
            self.wait(SILENCE_LIMIT_S if rule.get("stall_body") else body_delay)
            if rule.get("stall_body"):
                self.close_connection = True
                return None
            self.wfile.write(reply.body)
            self.wfile.flush()
            return None
        return reply

    def reply_head(self, reply):
        return self.head_bytes(reply.status, [
            ("Content-Type", reply.content_type),
            ("Content-Length", str(len(reply.body))),
            ("Cache-Control", "no-store"),
            *reply.headers])

    def flood(self, reply, total):
        """A head declaring `total` bytes, then as many spaces as fast as the
        client takes them; a client that gives up ends it."""
        self.close_connection = True
        self.wfile.write(self.head_bytes(reply.status, [
            ("Content-Type", reply.content_type), ("Content-Length", str(total))]))
        chunk = b" " * (1 << 16)
        sent = 0
        try:
            while sent < total and not self.server.stopping.is_set():
                self.wfile.write(chunk[:total - sent])
                sent += len(chunk)
            self.wfile.flush()
        except OSError:
            pass

    def send_head(self, reply):
        """The head alone, for rules that send the body late or never."""
        self.wfile.write(self.reply_head(reply))
        self.wfile.flush()

    def send(self, reply, head_only=False):
        head = self.reply_head(reply)
        self.wfile.write(head if head_only else head + reply.body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_any


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, context, state, platform, log):
        self.ssl_context = context
        self.state = state
        self.platform = platform
        self.log = log
        self.stopping = threading.Event()
        super().__init__(address, PlatformHandler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # never finishes it cannot hold up the others.
        request.settimeout(15)
        no_delay(request)
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


class PlainServer(ThreadingHTTPServer):
    """The same platform over plain HTTP (off unless a scenario asks for it),
    for pages that must come from an http address on a platform host."""
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, state, platform, log):
        self.state = state
        self.platform = platform
        self.log = log
        self.stopping = threading.Event()
        super().__init__(address, PlatformHandler)

    def finish_request(self, request, client_address):
        request.settimeout(15)
        no_delay(request)
        try:
            self.RequestHandlerClass(request, client_address, self)
        except OSError:
            pass


class PlainHttp:
    """Starts and stops the plain-HTTP listener on request of the control API."""

    def __init__(self, address, state, platform, log):
        self.address = address
        self.state = state
        self.platform = platform
        self.log = log
        self.lock = threading.Lock()
        self.server = None

    def set_port(self, port):
        with self.lock:
            if self.server is not None:
                self.server.stopping.set()
                self.server.shutdown()
                self.server.server_close()
                self.server = None
            if port:
                self.server = PlainServer((self.address, int(port)), self.state, self.platform,
                                          self.log)
                threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                 daemon=True).start()
                self.log(f"plain http on {self.address}:{port}")


class ControlHandler(WholeReplies, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.wfile.write(self.head_bytes(status, [("Content-Type", "application/json"),
                                                  ("Content-Length", str(len(data)))]) + data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else {}

    def do_GET(self):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        with state.lock:
            if path == "/ping":
                return self.answer(200, {"ok": True, "pid": os.getpid()})
            if path == "/requests":
                return self.answer(200, state.records)
            if path == "/reports":
                return self.answer(200, state.reports)
            if path == "/rules":
                return self.answer(200, state.rules)
            if path == "/accounts":
                return self.answer(200, state.accounts)
            if path == "/secrets":
                return self.answer(200, state.issued)
        return self.answer(404, {"error": "unknown"})

    def do_POST(self):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        try:
            body = self.body()
        except ValueError:
            return self.answer(400, {"error": "bad json"})
        with state.lock:
            if path == "/reset":
                state.reset()
                self.server.plain_http.set_port(None)
                return self.answer(200, {"ok": True})
            if path == "/http":
                try:
                    self.server.plain_http.set_port(body.get("port"))
                except OSError as e:
                    return self.answer(500, {"error": str(e)})
                return self.answer(200, {"ok": True})
            if path == "/rules":
                if not isinstance(body.get("path"), str):
                    return self.answer(400, {"error": "rule needs a path"})
                state.rules.append(body)
                state.save()
                return self.answer(200, {"ok": True})
            if path == "/rules/clear":
                state.rules = []
                state.save()
                return self.answer(200, {"ok": True})
            if path == "/records/clear":
                state.records, state.reports = [], []
                state.save()
                return self.answer(200, {"ok": True})
            if path == "/pages":
                state.pages[body["path"]] = body
                state.save()
                return self.answer(200, {"ok": True})
            if path == "/accounts":
                user_id = body["user_id"]
                acc = state.account(user_id)
                refresh = body.get("refresh_token") or state.new_secret()
                access = body.get("access_token") or state.new_secret()
                state.remember_secret(refresh)
                state.remember_secret(access)
                acc["refresh"].append(refresh)
                acc["access"].append(access)
                state.save()
                return self.answer(200, {"user_id": user_id, "refresh_token": refresh,
                                         "access_token": access})
            if path == "/tickets":
                ticket = state.new_secret(24)
                state.account(body["user_id"])
                state.tickets[ticket] = body["user_id"]
                state.save()
                return self.answer(200, {"ticket": ticket})
        return self.answer(404, {"error": "unknown"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True, help="directory for the saved state")
    parser.add_argument("--pages", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--control-port", type=int, required=True)
    args = parser.parse_args()

    state = State(os.path.join(args.data, "state.json"))
    log_file = open(os.path.join(args.data, "server.log"), "a", encoding="utf-8", buffering=1)

    def log(line):
        log_file.write(f"{time.strftime('%H:%M:%S')} {line}\n")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    platform = Platform(state, args.pages)
    tls_server = TlsServer((args.address, args.port), context, state, platform, log)
    control = ThreadingHTTPServer((args.address, args.control_port), ControlHandler)
    control.daemon_threads = True
    control.state = state
    control.plain_http = PlainHttp(args.address, state, platform, log)

    def stop(signum, frame):
        tls_server.stopping.set()
        threading.Thread(target=tls_server.shutdown, daemon=True).start()
        threading.Thread(target=control.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    log(f"listening on {args.address}:{args.port}")
    tls_server.serve_forever(poll_interval=0.1)
    log("stopped")


if __name__ == "__main__":
    main()
