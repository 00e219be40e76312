"""The harness's handle on the stand-in platform server (platform_server.py):
start, stop and restart it, change its behaviour per path, seed accounts, and
read the requests and page reports it has seen."""

import json
import os
import sys
import urllib.error
import urllib.request

from . import redact
from .procs import Proc, wait_until

CONTROL_PORT = 8079
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Recorded(dict):
    """One request the server saw: method, path, query, host, headers, body.

    Printing one masks credentials, so a failed comparison cannot show a token.
    """

    @property
    def method(self):
        return self["method"]

    @property
    def path(self):
        return self["path"]

    @property
    def query(self):
        return self["query"]

    @property
    def host(self):
        return self["host"]

    @property
    def body(self):
        return self["body"]

    def header(self, name):
        """The first value of the header `name` (any case), or None."""
        for k, v in self["headers"]:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        """The body parsed as JSON (None when it is not JSON)."""
        try:
            return json.loads(self["body"])
        except ValueError:
            return None

    def __repr__(self):
        return redact.redact(f"<{self['method']} {self['host']}{self['path']} "
                             f"headers={self['headers']!r} body={self['body']!r}>")

    __str__ = __repr__


class Account:
    """A platform account made for a scenario. Its tokens are secret: they are
    registered for redaction and never shown by repr."""

    def __init__(self, user_id, refresh_token, access_token):
        self.user_id = user_id
        self.refresh_token = refresh_token
        self.access_token = access_token
        redact.register(refresh_token, access_token)

    def __repr__(self):
        return f"<Account {self.user_id}>"


class Server:
    """The stand-in server process. Its state (accounts, records, rules) is
    kept in the world's data directory and survives stop() and start()."""

    def __init__(self, data_dir, pages_dir, cert, key, env):
        self.data_dir = data_dir
        self.pages_dir = pages_dir
        self.cert = cert
        self.key = key
        self.env = env
        self.proc = None
        self.control = f"http://127.0.0.1:{CONTROL_PORT}"
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        redact.add_source(self._issued_if_running)

    # Process -------------------------------------------------------------------

    def start(self, timeout=15):
        if self.running():
            return
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "platform_server.py")
        self.proc = Proc("stand-in server", [
            sys.executable, script, "--data", self.data_dir, "--pages", self.pages_dir,
            "--cert", self.cert, "--key", self.key, "--control-port", str(CONTROL_PORT)],
            env=self.env, out_path=os.path.join(self.data_dir, "server.out"),
            err_path=os.path.join(self.data_dir, "server.err"))

        def ready():
            if not self.proc.running():
                raise self.proc.exited_at_start()
            try:
                return self._call("GET", "/ping", timeout=1)["ok"]
            except (OSError, urllib.error.URLError):
                return False

        wait_until(ready, timeout, "the stand-in server to listen")

    def stop(self, timeout=5):
        """Stops the server; connections it holds open are dropped."""
        if self.proc is not None:
            try:  # keep masking what it issued while it is down
                redact.register(*self._issued_if_running())
            except (OSError, urllib.error.URLError):
                pass
            self.proc.stop(timeout)
            self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def running(self):
        return self.proc is not None and self.proc.running()

    def log_text(self):
        try:
            with open(os.path.join(self.data_dir, "server.log"), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if self.proc is not None:
            text += self.proc.read_err()
        return text

    # Control API ---------------------------------------------------------------

    def _call(self, method, path, body=None, timeout=5):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with _NO_PROXY.open(req, timeout=timeout) as reply:
            return json.loads(reply.read())

    def _issued_if_running(self):
        return self._call("GET", "/secrets", timeout=2) if self.running() else []

    def reset(self):
        """Forgets accounts, records, reports, rules and added pages."""
        self._call("POST", "/reset", {})

    def clear_records(self):
        """Forgets the requests and reports seen so far (accounts stay)."""
        self._call("POST", "/records/clear", {})

    def requests(self, method=None, path=None):
        """Every request seen (oldest first), optionally only one method/path."""
        found = [Recorded(r) for r in self._call("GET", "/requests")]
        return [r for r in found if (method is None or r.method == method)
                and (path is None or r.path == path)]

    def wait_for_request(self, method, path, timeout=20, count=1):
        """Waits until `count` requests of method and path were seen; answers them."""
        return wait_until(lambda: (lambda rs: rs if len(rs) >= count else None)(
            self.requests(method, path)), timeout, f"{count} x {method} {path} at the server")

    def reports(self):
        """What test pages posted to /__report, oldest first. Each entry has
        host, referer, origin, user_agent and data (the posted JSON)."""
        return self._call("GET", "/reports")

    def wait_for_report(self, predicate=lambda data: True, timeout=30, what="a page report"):
        """Waits for a report whose data satisfies predicate; answers its data."""
        def find():
            for r in self.reports():
                try:
                    if predicate(r["data"]):
                        return r
                except (KeyError, TypeError, AttributeError):
                    continue
            return None
        return wait_until(find, timeout, what)["data"]

    def set_rule(self, path, *, method=None, host=None, status=None, json_body=None, body=None,
                 content_type=None, headers=None, delay=None, silent=False, close=False,
                 body_delay=None, stall_body=False, flood=None, own_reply=False, times=None):
        """Changes how the server answers `path` (exact, without query).

        status/json_body/body/content_type/headers: the reply to send instead
        of the platform's own; delay: seconds before the reply head;
        silent: never answer (the connection stays open until the client
        gives up or the server stops); close: drop the connection without a
        reply; body_delay: seconds between head and body; stall_body: send
        the head, never the body; flood: a body of that many bytes (JSON
        white space, its length declared), sent as fast as the client takes
        it; own_reply: the platform's own reply, with the rule's delay and
        body_delay; times: apply to that many requests only.
        The first matching rule wins; requests are recorded either way.
        """
        rule = {"path": path}
        for key, value in (("method", method), ("host", host), ("status", status),
                           ("body", body), ("content_type", content_type),
                           ("headers", headers), ("delay", delay), ("body_delay", body_delay),
                           ("flood", flood), ("times", times)):
            if value is not None:
                rule[key] = value
        if json_body is not None:
            rule["json"] = json_body
        for key, flag in (("silent", silent), ("close", close), ("stall_body", stall_body),
                          ("own_reply", own_reply)):
            if flag:
                rule[key] = True
        self._call("POST", "/rules", rule)

    def clear_rules(self):
        self._call("POST", "/rules/clear", {})

    def put_page(self, path, body, content_type="text/html; charset=utf-8", status=200,
                 headers=None, host=None):
        """Serves `body` at `path` (on every host, or only on `host`)."""
        self._call("POST", "/pages", {"path": path, "body": body, "content_type": content_type,
                                      "status": status, "headers": headers or [],
                                      "host": host})

    def serve_plain_http(self, port=80):
        """Also serves the same pages, rules and reports over plain HTTP on
        127.0.0.1:`port` (None turns it off). Off again after reset() and
        after the server restarts."""
        self._call("POST", "/http", {"port": port})

    def create_account(self, user_id, refresh_token=None, access_token=None):
        """An account with one valid refresh token and one access token."""
        a = self._call("POST", "/accounts", {"user_id": user_id, "refresh_token": refresh_token,
                                             "access_token": access_token})
        return Account(a["user_id"], a["refresh_token"], a["access_token"])

    def issue_ticket(self, user_id):
        """A one-time ticket for the account (secret, registered for redaction)."""
        ticket = self._call("POST", "/tickets", {"user_id": user_id})["ticket"]
        redact.register(ticket)
        return ticket

    def accounts(self):
        """user id -> {"refresh": [valid refresh tokens], "access": [...]}."""
        return self._call("GET", "/accounts")

