"""The sign-in hand-off at start: with a shared record in the vault the main
window opens a session address and lands signed in on the start address,
the record rotated; on every failure it opens the start address itself with
the panel's own sign-in and one log line that says why."""

import time
import unittest
import urllib.parse

from signin_case import LOG, SERVICE, USER, USER_AGENT, SigninCase, now_ms, record_text

HAND_OFF = LOG + "start: shared session → ticket hand-off"
PANEL_NEXT = "%2Fapp%2Fmirel-full%3Fstandalone%3D1%26sv%3D1.3.0.18"
LOCK_TIMEOUT_S = 3.0
REQUEST_LIMIT_S = 8.0


def own_sign_in(word):
    return f"{LOG}start: own sign-in ({word})"


def is_load(data):
    return data.get("event") == "load"


class StartCase(SigninCase):
    def start(self, *args, env=None):
        """Starts the shell; answers it and its main window's first page report."""
        self.server.clear_records()
        shell = self.start_shell(*args, env=env)
        report = self.server.wait_for_report(is_load, timeout=60 + LOCK_TIMEOUT_S,
                                             what="the main window's page to report")
        return shell, report

    def signin_lines(self, shell):
        return [ln for ln in shell.stderr().splitlines() if ln.startswith(LOG)]

    def stop(self, shell):
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")
        self.assertFalse(shell.stop()[1], "the shell ignored SIGTERM")


class HandOff(StartCase):
    def test_opens_the_session_address_and_lands_signed_in_with_the_record_rotated(self):
        host = self.config.panel_host
        cases = [
            # (arguments, the start address, its path and query as the session address has it)
            ((), self.config.panel_address, PANEL_NEXT),
            ((f"https://{host}/e2e/plain?from=arg&a=%41#top",),
             f"https://{host}/e2e/plain?from=arg&a=%41#top",
             "%2Fe2e%2Fplain%3Ffrom%3Darg%26a%3D%2541%23top"),
        ]
        for n, (args, start, next_query) in enumerate(cases):
            with self.subTest(args=args):
                user_id = f"u-start-{n}"
                account = self.plant_account(user_id)
                before = now_ms()
                shell, report = self.start(*args)
                after = now_ms()

                # Signed in on the start address, as the page itself sees it.
                self.assertEqual(report["href"], start)
                self.assertEqual(report["panel_url"], start)
                self.assertTrue(report["signed_in"], "the page is not signed in")
                self.assertEqual(report["user_id"], user_id)
                self.assertEqual(self.signin_lines(shell), [HAND_OFF])

                # The calls, in order: rotate, ticket, then the web view's own
                # visit of the session address, which set the cookie.
                calls = [(r.method, r.path) for r in self.signin_requests()]
                self.assertEqual(calls, [("POST", "/api/auth/refresh"),
                                         ("POST", "/api/sso/ticket"),
                                         ("GET", "/api/sso/session")])
                refresh, ticket, visit = self.signin_requests()
                self.assert_same(refresh.json(), {"refreshToken": account.refresh_token},
                                 "the refresh call's body")
                bearer = ticket.header("Authorization") or ""
                self.assertTrue(bearer.startswith("Bearer "))
                access = self.server.accounts()[user_id]["access"]
                self.assert_holds(bearer[len("Bearer "):], access, "the ticket call's bearer")
                self.assertTrue(bearer[len("Bearer "):] != account.access_token,
                                "the ticket was asked for with the old access token")
                self.assertEqual(ticket.json(), {"panel": "duvo-desktop"})
                self.assertEqual(visit.host, host)
                self.assertNotEqual(visit.header("User-Agent"), USER_AGENT,
                                    "the session address was not opened by the web view")
                parts = visit.query.split("&")
                self.assertEqual(len(parts), 2)
                self.assertTrue(parts[0].startswith("ticket=") and len(parts[0]) > 7 + 16)
                self.assertEqual(parts[1], "next=" + next_query)
                landed = [r for r in self.server.requests("GET")
                          if r.path == urllib.parse.urlsplit(start).path]
                self.assertTrue(landed and "tk_session=" in (landed[0].header("Cookie") or ""),
                                "the start address was asked for without the web session")

                # The record is rotated: the new token, the same user, now.
                stored = self.stored_record()
                self.assertIsNotNone(stored, "the record is gone")
                valid = self.server.accounts()[user_id]["refresh"]
                self.assertEqual(len(valid), 1)
                self.assertTrue(valid[0] != account.refresh_token, "the old token is still valid")
                self.assert_same(self.stored(), record_text(user_id, valid[0],
                                                            stored["updated_at"]),
                                 "the rotated record")
                self.assertGreaterEqual(stored["updated_at"], before)
                self.assertLessEqual(stored["updated_at"], after)
                self.assertEqual(self.signin_files(), [], "the device lock was left behind")
                self.stop(shell)


class OwnSignIn(StartCase):
    def test_every_failure_keeps_the_start_address_and_says_why(self):
        panel = self.config.panel_address
        refresh, ticket = "/api/auth/refresh", "/api/sso/ticket"
        token = "T" * 43

        def plant_unknown():
            self.plant(record_text("u-unknown", token))

        def plant_known():
            self.known += 1
            return self.plant_account(f"u-{self.known}")

        cases = [
            # (what, arrange -> account or None, rules, word, entry afterwards:
            #  "kept" unchanged, "rotated" to the account's new token, or None,
            #  the sign-in calls made)
            ("no record", lambda: None, [], "no-record", None, []),
            ("a damaged record", lambda: self.plant('{"v":1,"user_id":"u-1"}'), [], "no-record",
             "kept", []),
            ("refresh token unknown to the server", plant_unknown, [], "refused", None,
             [refresh]),
            ("refresh answers 403", plant_known, [(refresh, dict(status=403))], "refused", None,
             [refresh]),
            ("refresh answers 500", plant_known, [(refresh, dict(status=500))], "offline", "kept",
             [refresh]),
            ("refresh reply without a token", plant_known,
             [(refresh, dict(json_body={"refreshToken": "R" * 40}))], "offline", "kept",
             [refresh]),
            ("refresh token of 10 bytes", plant_known,
             [(refresh, dict(json_body={"token": "a" * 40, "refreshToken": "abcdefghij"}))],
             "no-vault", "kept", [refresh]),
            ("ticket refused", plant_known, [(ticket, dict(status=401))], "refused", None,
             [refresh, ticket]),
            ("ticket of 15 bytes", plant_known, [(ticket, dict(json_body={"ticket": "k" * 15}))],
             "offline", "rotated", [refresh, ticket]),
        ]
        self.known = 0
        for what, arrange, rules, word, entry, calls in cases:
            with self.subTest(what):
                self.server.clear_rules()
                self.session.vault_delete(service=SERVICE, username=USER)
                account = arrange()
                text = self.stored()
                for path, rule in rules:
                    self.server.set_rule(path, method="POST", **rule)
                shell, report = self.start()
                self.assert_own_sign_in(shell, report, word, panel)
                self.assertEqual([r.path for r in self.signin_requests()], calls)
                self.assert_entry(entry, text, account)
                self.stop(shell)

    def test_a_ticket_call_that_never_answers_keeps_the_rotated_record(self):
        account = self.plant_account("u-1")
        self.server.set_rule("/api/sso/ticket", method="POST", silent=True)
        shell, report = self.start()
        # The window opened only after the call was given up, at its limit.
        waited = time.time() - self.server.requests("POST", "/api/sso/ticket")[0]["time"]
        self.assertGreaterEqual(waited, REQUEST_LIMIT_S - 0.5, "the ticket call was given up early")
        self.assertLess(waited, REQUEST_LIMIT_S + 10)
        self.assert_own_sign_in(shell, report, "offline", self.config.panel_address)
        self.assert_entry("rotated", None, account)
        self.stop(shell)

    def test_another_apps_lock_makes_it_fall_back_busy_after_the_lock_timeout(self):
        account = self.plant_account("u-1")
        text = self.stored()
        holder = self.hold_lock(LOCK_TIMEOUT_S + 4)
        started = time.monotonic()
        shell, report = self.start()
        self.assertGreaterEqual(time.monotonic() - started, LOCK_TIMEOUT_S)
        self.assert_own_sign_in(shell, report, "busy", self.config.panel_address, locked=True)
        # The other app's lock file is still its own.
        with open(self.signin_file("device.lock"), encoding="ascii") as f:
            self.assertEqual(f.read(), f"{holder.pid}\n")
        self.assertEqual(self.signin_requests(), [])
        self.assert_entry("kept", text, account)
        self.stop(shell)

    def assert_own_sign_in(self, shell, report, word, start, locked=False):
        self.assertEqual(self.signin_lines(shell), [own_sign_in(word)])
        self.assertEqual(report["href"], start)
        self.assertEqual(report["panel_url"], start)
        self.assertFalse(report["signed_in"])
        if not locked:
            self.assertNotIn("device.lock", self.signin_files() or [], "the device lock was left behind")

    def assert_entry(self, entry, text, account):
        if entry is None:
            self.assertIsNone(self.stored(), "the refused record is still stored")
        elif entry == "kept":
            self.assert_same(self.stored(), text, "the stored entry")
        else:
            valid = self.server.accounts()[account.user_id]["refresh"]
            self.assertTrue(account.refresh_token not in valid, "the old token is still valid")
            self.assert_same([self.stored_record()["refresh_token"]], valid,
                             "the rotated record is not the one stored")


class SwitchedOff(StartCase):
    def test_off_touches_no_sign_in_file_vault_entry_or_server(self):
        account = self.plant_account("u-1")
        text = self.stored()
        for value in ("0", "\t0 "):
            with self.subTest(value=value):
                shell, report = self.start(env={"TOVEK_SHARED_SIGNIN": value})
                self.assertEqual(report["href"], self.config.panel_address)
                self.assertFalse(report["signed_in"])
                # Long enough for a watcher's first ticks, had one been started.
                shell.assert_runs_for(2)
                self.assertEqual(self.signin_lines(shell), [LOG + "start: off"])
                self.assertIsNone(self.signin_files(), "the sign-in directory was made")
                self.assert_same(self.stored(), text, "the stored entry")
                self.assertEqual(self.signin_requests(), [])
                self.assert_same(self.server.accounts()["u-1"]["refresh"],
                                 [account.refresh_token], "the valid refresh tokens")
                self.stop(shell)


if __name__ == "__main__":
    unittest.main()
