"""The command-line sign-in modes: "--tovek-signin-state" reports whether a
shared session is stored and "--tovek-signout" signs it out for every app of
the user. Each writes exactly one line to one stream, ends with its exit code
and opens no window; the real keyring holds the record, the stand-in server
sees the logout call."""

import os
import time
import unittest

from sealed import wait_until
from signin_case import SCHEMA, SigninCase, now_ms, record_text

STATE = "--tovek-signin-state"
SIGNOUT = "--tovek-signout"
SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
NO_RECORD = "shared sign-in: signed out (no record)\n"
BUSY = "shared sign-in: sign-out failed (busy)\n"
NO_VAULT = "shared sign-in: sign-out failed (no-vault)\n"
LOCK_TIMEOUT_S = 3.0

TOKEN = "A" * 16  # the shortest valid refresh token
# Texts in the entry that are no acceptable record; (what, text).
DAMAGED = [
    ("not JSON", "not a record"),
    ("version 2", '{"v":2,"user_id":"u-1","refresh_token":"%s"}' % TOKEN),
    ("refresh token of 15 bytes", '{"v":1,"user_id":"u-1","refresh_token":"%s"}' % TOKEN[:15]),
    ("user id with a full stop", '{"v":1,"user_id":"u.1","refresh_token":"%s"}' % TOKEN),
    ("a key twice", '{"v":1,"v":1,"user_id":"u-1","refresh_token":"%s"}' % TOKEN),
    ("a letter after the record", '{"v":1,"user_id":"u-1","refresh_token":"%s"}x' % TOKEN),
    ("v as a string", '{"v":"1","user_id":"u-1","refresh_token":"%s"}' % TOKEN),
    ("array of five", '[1,"u-1","%s",0,0]' % TOKEN),
    ("empty", ""),
]
# Texts that are acceptable records although the apps never write them so.
ACCEPTED = [
    ("keys in another order, no time", '{"refresh_token":"%s","user_id":"u-1","v":1}' % TOKEN),
    ("array of three", '[1,"u-1","%s"]' % TOKEN),
    ("a line feed after it, an extra key", '{"v":1,"x":{"y":[null]},"user_id":"u-1",'
                                           '"refresh_token":"%s"}\n' % TOKEN),
]


class CliCase(SigninCase):
    def assert_outcome(self, result, stdout="", stderr="", code=0):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (code, stdout, stderr))
        self.assertNoSecret(result.stdout + result.stderr, "the mode's output")


class StateReport(CliCase):
    def test_reports_signed_in_only_for_an_acceptable_record_and_changes_nothing(self):
        self.assert_outcome(self.run_shell(STATE), SIGNED_OUT)
        account = self.server.create_account("u-1")
        text = record_text("u-1", account.refresh_token)
        for what, schema in (("a record of another app", SCHEMA),
                             ("one without a schema name", None)):
            with self.subTest(what):
                self.plant(text, schema=schema)
                self.assert_outcome(self.run_shell(STATE), SIGNED_IN)
                self.assert_same(self.stored(), text, "the stored entry")
        for what, text in ACCEPTED:
            with self.subTest(what):
                self.plant(text)
                self.assert_outcome(self.run_shell(STATE), SIGNED_IN)
        for what, text in DAMAGED:
            with self.subTest(what):
                self.plant(text)
                self.assert_outcome(self.run_shell(STATE), SIGNED_OUT)
                self.assert_same(self.stored(), text, "reading changed a damaged entry")
        # A report sends nothing, takes no lock and writes no marker.
        self.assertEqual(self.signin_requests(), [])
        self.assertIsNone(self.marker())
        self.assert_holds(account.refresh_token, self.server.accounts()["u-1"]["refresh"],
                          "the valid refresh tokens")

    def test_both_switches_report_the_state_and_remove_nothing(self):
        account = self.plant_account()
        text = self.stored()
        for args in ((STATE, SIGNOUT), (SIGNOUT, STATE), ("https://example.invalid/", SIGNOUT,
                                                          "x", STATE)):
            with self.subTest(args=args):
                self.assert_outcome(self.run_shell(*args), SIGNED_IN)
        self.assert_same(self.stored(), text, "the stored entry")
        self.assertEqual(self.signin_requests(), [])
        self.assertIsNone(self.marker())
        # A switch counts only as a whole argument: this starts the windowed
        # shell (shared sign-in off, so that it leaves the record alone).
        shell = self.start_shell(STATE + "=1", "--tovek-signout ", "--TOVEK-SIGNOUT", " " + STATE,
                                 env={"TOVEK_SHARED_SIGNIN": "0"})
        self.wait_for_shell_window(shell)
        shell.wait_for_log(r"^\[tovek-signin\] start: off$", timeout=30)
        self.assertFalse(shell.stop()[1], "the shell ignored SIGTERM")
        self.assert_same(self.stored(), text, "the stored entry")
        self.assert_holds(account.refresh_token, self.server.accounts()["u-1"]["refresh"],
                          "the valid refresh tokens")


class SignOut(CliCase):
    def test_removes_the_record_signs_it_out_everywhere_and_advances_the_marker(self):
        account = self.plant_account()
        before = now_ms()
        self.assert_outcome(self.run_shell(SIGNOUT), REMOVED)
        self.assertIsNone(self.stored())
        self.assert_logout_of(account.refresh_token)
        self.assert_same(self.server.accounts()["u-1"], {"refresh": [], "access": []},
                         "the server did not revoke the user's tokens everywhere")
        first = self.assert_marker_written(before, now_ms())
        self.assertEqual(self.signin_files(), ["signed-out-at"], "the lock was left behind")

        # Again, with nothing stored: no call, and the marker still grows.
        self.server.clear_records()
        before = now_ms()
        self.assert_outcome(self.run_shell(SIGNOUT), NO_RECORD)
        second = self.assert_marker_written(before, now_ms())
        self.assertGreater(second, first)
        self.assertEqual(self.signin_requests(), [])

    def test_marker_outruns_an_older_one_that_lies_ahead_of_the_clock(self):
        for old in (now_ms() + 10 ** 9, 9223372036854775806):
            with self.subTest(old=old):
                self.write_marker(old)
                self.assert_outcome(self.run_shell(SIGNOUT), NO_RECORD)
                self.assertEqual(self.marker(), f"{old + 1}\n")
        # The largest value is followed by the current time.
        self.assert_outcome(self.run_shell(SIGNOUT), NO_RECORD)
        self.assertLessEqual(abs(int(self.marker()) - now_ms()), 60_000)

    def test_damaged_records_are_removed_without_a_logout_call(self):
        for what, text in DAMAGED[:4]:
            with self.subTest(what):
                self.server.clear_records()
                self.plant(text)
                before = now_ms()
                self.assert_outcome(self.run_shell(SIGNOUT), NO_RECORD)
                self.assertIsNone(self.stored())
                self.assert_marker_written(before, now_ms())
                self.assertEqual(self.signin_requests(), [])

    def test_an_unreachable_server_does_not_stop_the_sign_out(self):
        account = self.plant_account()
        cases = [
            ("server down", lambda: self.server.stop()),
            ("logout answers 500", lambda: self.server.set_rule("/api/auth/logout", status=500)),
            ("logout never answers", lambda: self.server.set_rule("/api/auth/logout",
                                                                   silent=True)),
        ]
        for what, arrange in cases:
            with self.subTest(what):
                self.server.start()
                self.server.clear_rules()
                self.plant(record_text("u-1", account.refresh_token))
                arrange()
                before = now_ms()
                started = time.monotonic()
                self.assert_outcome(self.run_shell(SIGNOUT), REMOVED)
                # At most the reply head's limit of 8 s (connecting included).
                self.assertLess(time.monotonic() - started, 8 + 2)
                self.assertIsNone(self.stored())
                self.assert_marker_written(before, now_ms())
        self.server.start()

    def test_another_apps_lock_makes_it_fail_busy_and_change_nothing(self):
        account = self.plant_account()
        text = self.stored()
        self.hold_lock(LOCK_TIMEOUT_S + 5)
        started = time.monotonic()
        result = self.run_shell(SIGNOUT)
        waited = time.monotonic() - started
        self.assert_outcome(result, stderr=BUSY, code=2)
        self.assertGreaterEqual(waited, LOCK_TIMEOUT_S - 0.1)
        self.assertLess(waited, LOCK_TIMEOUT_S + 2)
        self.assert_same(self.stored(), text, "the stored entry")
        self.assertIsNone(self.marker())
        self.assertEqual(self.signin_requests(), [])
        self.assert_holds(account.refresh_token, self.server.accounts()["u-1"]["refresh"],
                          "the valid refresh tokens")
        # The other app's lock file is its own: still there, still its own.
        self.assertIn("device.lock", (self.signin_files() or []))

    def test_a_stale_lock_of_a_dead_app_is_taken_over(self):
        account = self.plant_account()
        os.makedirs(self.signin_dir(), mode=0o700, exist_ok=True)
        path = self.signin_file("device.lock")
        with open(path, "w", encoding="ascii") as f:
            f.write("999999\n")
        old = time.time() - 21
        os.utime(path, (old, old))
        started = time.monotonic()
        self.assert_outcome(self.run_shell(SIGNOUT), REMOVED)
        self.assertLess(time.monotonic() - started, 2, "a stale lock was waited for")
        self.assert_logout_of(account.refresh_token)
        self.assertNotIn("device.lock", (self.signin_files() or []))


class Switch(CliCase):
    def test_modes_ignore_the_shared_sign_in_switch(self):
        account = self.server.create_account("u-1")
        for value in ("0", " 0\n"):
            with self.subTest(value=value):
                self.server.clear_records()
                self.plant(record_text("u-1", account.refresh_token))
                env = {"TOVEK_SHARED_SIGNIN": value}
                self.assert_outcome(self.run_shell(STATE, env=env), SIGNED_IN)
                before = now_ms()
                self.assert_outcome(self.run_shell(SIGNOUT, env=env), REMOVED)
                self.assertIsNone(self.stored())
                self.assert_logout_of(account.refresh_token)
                self.assert_marker_written(before, now_ms())
                self.assert_outcome(self.run_shell(STATE, env=env), SIGNED_OUT)
                account = self.server.create_account("u-1")


class Process(CliCase):
    def test_modes_open_no_window_and_keep_their_exit_codes_without_streams(self):
        account = self.server.create_account("u-1")
        cases = [
            # (arguments, arrange, exit code, record stored afterwards,
            #  (standard output, standard error) when there are streams)
            ((STATE,), lambda: None, 0, True, (SIGNED_IN, "")),
            ((SIGNOUT, STATE), lambda: None, 0, True, (SIGNED_IN, "")),
            ((SIGNOUT,), lambda: None, 0, False, (REMOVED, "")),
            ((SIGNOUT,), lambda: self.hold_lock(LOCK_TIMEOUT_S + 2), 2, True, ("", BUSY)),
        ]
        for streams in ("files", "closed"):
            for args, arrange, code, kept, lines in cases:
                with self.subTest(args=args, streams=streams):
                    self.plant(record_text("u-1", account.refresh_token))
                    arrange()
                    shell = self.start_shell(*args, streams=streams)
                    seen = set()

                    def ended():
                        seen.update(w.id for w in self.display.windows_of(shell.pid))
                        return not shell.running()
                    wait_until(ended, 15, "the mode to end")
                    self.assertEqual(shell.returncode(), code)
                    self.assertEqual(seen, set(), "a mode opened a window")
                    self.assertEqual(self.stored() is not None, kept)
                    if streams == "files":
                        self.assertEqual((shell.stdout(), shell.stderr()), lines)
                    wait_until(lambda: "device.lock" not in (self.signin_files() or []), 10,
                               "the other app to let go of the lock")
        # Nothing of the windowed shell ran: no page was asked for.
        self.assertEqual([r for r in self.server.requests() if r.method == "GET"], [])


class NoSecretService(CliCase):
    keyring = False

    def test_an_unreachable_vault_reads_as_signed_out_and_fails_the_sign_out(self):
        self.assert_outcome(self.run_shell(STATE), SIGNED_OUT)
        self.assert_outcome(self.run_shell(SIGNOUT), stderr=NO_VAULT, code=2)
        self.assertIsNone(self.marker())
        self.assertEqual(self.signin_requests(), [])


if __name__ == "__main__":
    unittest.main()
