"""What the shared sign-in scenarios have in common: the vault entry as the
platform's other desktop apps write it, the sign-in directory's files, a
process of another app that holds the device lock, and the platform's
sign-in traffic at the stand-in server."""

import json
import os
import sys
import time

from sealed import SealedTestCase, redact, wait_until
from sealed.page_driver import PageDriver
from sealed.procs import Proc

SERVICE = "ir.tovek.desktop.signin"
USER = "shared"
# The schema name that the platform's apps give the entry on the Secret
# Service (an item attribute "xdg:schema" on the wire).
SCHEMA = "ir.tovek.desktop.signin"
SIGNIN_PATHS = ("/api/auth/refresh", "/api/auth/logout", "/api/sso/ticket",
                "/api/sso/client-session", "/api/sso/session")
USER_AGENT = "TovekDesktop-Signin/0.1.0"
LOG = "[tovek-signin] "

# Holds the device lock as another app would: exclusive creation, its process
# id, a line feed; removed again when it lets go.
_HOLDER = r"""
import os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, f"{os.getpid()}\n".encode())
os.close(fd)
try:
    time.sleep(seconds)
finally:
    os.unlink(path)
"""


def record_text(user_id, refresh_token, updated_at=None):
    """A record's text as the platform's apps write it."""
    if updated_at is None:
        updated_at = int(time.time() * 1000)
    return json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token,
                       "updated_at": updated_at}, separators=(",", ":"))


def now_ms():
    return int(time.time() * 1000)


class SigninCase(SealedTestCase):
    """A scenario on the shared sign-in of one desktop user."""

    def assert_same(self, got, expected, what):
        """assertEqual for values that hold secrets: unittest shortens long
        values in its messages, and a shortened token no longer matches the
        redaction of known values."""
        if got != expected:
            self.fail(f"{what}: got {redact.redact(repr(got))}, "
                      f"expected {redact.redact(repr(expected))}")

    def assert_holds(self, value, container, what):
        """assertIn for secrets (see assert_same)."""
        if value not in container:
            self.fail(f"{what}: {redact.redact(repr(value))} is not in "
                      f"{redact.redact(repr(container))}")

    # The vault -----------------------------------------------------------------

    def plant(self, text, schema=SCHEMA):
        """Stores `text` as the shared entry, replacing any; `schema=None`
        writes it without a schema name (libsecret's generic form)."""
        attributes = {"service": SERVICE, "username": USER}
        if schema:
            attributes["xdg:schema"] = schema
        self.session.vault_delete(service=SERVICE, username=USER)
        self.session.vault_write(text, label="another app's sign-in", **attributes)

    def plant_account(self, user_id="u-1"):
        """A platform account and its record in the vault; answers the account."""
        account = self.server.create_account(user_id)
        self.plant(record_text(user_id, account.refresh_token))
        return account

    def stored(self):
        """The text of the shared entry, or None."""
        return self.session.vault_read(service=SERVICE, username=USER)

    def stored_record(self):
        text = self.stored()
        return None if text is None else json.loads(text)

    # The sign-in directory -----------------------------------------------------

    def signin_file(self, name):
        return os.path.join(self.signin_dir(), name)

    def signin_files(self):
        """The names in the sign-in directory, sorted; None when it is missing."""
        try:
            return sorted(os.listdir(self.signin_dir()))
        except FileNotFoundError:
            return None

    def marker(self):
        """The text of "signed-out-at", or None when there is none."""
        try:
            with open(self.signin_file("signed-out-at"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write_marker(self, value):
        os.makedirs(self.signin_dir(), mode=0o700, exist_ok=True)
        with open(self.signin_file("signed-out-at"), "w", encoding="utf-8") as f:
            f.write(f"{value}\n")

    def assert_marker_written(self, before_ms, after_ms, old=None):
        """The marker holds one number and a line feed: the sign-out's time,
        or one more than an older marker that lay ahead of it."""
        text = self.marker()
        self.assertIsNotNone(text, "no signed-out-at marker was written")
        self.assertRegex(text, r"^-?\d+\n$")
        value = int(text)
        if old is not None and old + 1 > after_ms:
            self.assertEqual(value, old + 1)
        else:
            self.assertGreaterEqual(value, before_ms)
            self.assertLessEqual(value, after_ms)
        return value

    def hold_lock(self, seconds):
        """Another app's process holding device.lock for `seconds`; answers
        once the file is there. Stopped when the test ends."""
        os.makedirs(self.signin_dir(), mode=0o700, exist_ok=True)
        path = self.signin_file("device.lock")
        holder = Proc("lock holder", [sys.executable, "-c", _HOLDER, path, str(seconds)],
                      env=self.session.env(),
                      err_path=os.path.join(self.work_dir, "lock-holder.log"))
        self.addCleanup(holder.stop)
        wait_until(lambda: os.path.exists(path) or (not holder.running() and _raise(
            holder)), 10, "the other app to hold the device lock")
        return holder

    # Pages ---------------------------------------------------------------------

    def next_document(self, page, channel="main", timeout=60):
        """The driver of the document that replaced `page` in its window
        (the first one of `channel` that `page` had not yet seen)."""
        fresh = PageDriver(self.server, channel)
        fresh._seen = set(page._seen)
        return fresh.attach(timeout)

    def me(self, page):
        """What the server says of the page's web session (GET /api/me)."""
        result = page.run("return fetch('/api/me').then(function (r) { return r.json(); });")
        self.assertTrue(result.ok, result.error)
        return result.value

    # The stand-in server -------------------------------------------------------

    def signin_requests(self):
        """The sign-in API traffic the server saw, oldest first."""
        return [r for r in self.server.requests() if r.path in SIGNIN_PATHS]

    def assert_logout_of(self, token):
        """Exactly one logout call: the record's token, everywhere, no bearer."""
        calls = self.server.requests("POST", "/api/auth/logout")
        self.assertEqual(len(calls), 1, "expected one logout call")
        self.assert_same(calls[0].json(), {"refreshToken": token, "everywhere": True},
                         "the logout call's body")
        self.assertIsNone(calls[0].header("Authorization"))
        self.assertEqual(calls[0].header("User-Agent"), USER_AGENT)
        self.assertTrue((calls[0].header("Content-Type") or "").startswith("application/json"))


def _raise(proc):
    raise proc.exited_at_start()
