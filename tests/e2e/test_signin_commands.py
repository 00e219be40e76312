"""The sign-in page commands: the trusted main window's panel turns its access
token or a ticket into the shared record, asks whether one is stored and signs
the shared session out (and this app's own cookies with it); other windows get
"no" except for the plain sign-out; the switch turns them all into no-ops.
Driven from the real pages, checked in the keyring, the sign-in directory, the
stand-in server's records and the shell's log."""

import json
import os
import time
import unittest

from sealed.page_driver import PageDriver, StepResult
from sealed import wait_until
from signin_case import LOG, SigninCase, now_ms, record_text

LOCK_TIMEOUT_S = 3.0
PANEL_PATH = "/app/mirel-full"
CLEARS = LOG + "forget: this app clears its cookies now"
ELSEWHERE = (LOG + "signed out elsewhere: clearing this app's cookies and showing the sign-in "
             "wall")
WATCH_LIMIT_S = 4.0  # the watcher looks every 1.5 s
PANEL_HTML = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "app",
                          "mirel-full.html")


def missing(command, argument):
    return f'command {command}: missing argument "{argument}"'


def not_text(command, argument):
    return f'command {command}: argument "{argument}" must be a string'


class CommandCase(SigninCase):
    def setUp(self):
        super().setUp()
        PageDriver.install(self.server)
        self._seen_lines = 0

    def start_main(self, env=None):
        """The shell and the driver of its main window's page."""
        shell = self.start_shell(env=env)
        page = PageDriver(self.server, "main").attach()
        self.wait_for_shell_window(shell, lambda w: w.viewable)
        self.shell = shell
        self.new_lines()
        return shell, page

    def new_lines(self):
        """The sign-in log lines written since the last call."""
        lines = [ln for ln in self.shell.stderr().splitlines() if ln.startswith(LOG)]
        fresh, self._seen_lines = lines[self._seen_lines:], len(lines)
        return fresh

    def open_battle_window(self, page):
        result = page.invoke("tovek_open_window", {
            "url": f"https://{self.config.panel_host}/e2e/plain?drv=battle",
            "label": "tovek-battle-1"})
        self.assertTrue(result.ok, f"no further window: {result.error!r}")
        return PageDriver(self.server, "battle").attach()

    def assert_answer(self, result, value, what):
        self.assertTrue(result.ok, f"{what}: rejected with {result.error!r}")
        self.assertEqual(result.value, value, what)

    def assert_refused(self, result, text, what):
        self.assertFalse(result.ok, f"{what}: resolved with {result.value!r}")
        self.assertEqual(result.error, text, what)

    def sign_in_the_page(self, page, user_id):
        """Gives the page's web view the platform's own web session, as the
        panel's sign-in would; answers the driver of the page it lands on."""
        ticket = self.server.issue_ticket(user_id)
        page.send(f"location.href = '/api/sso/session?ticket={ticket}&next=' + "
                  "encodeURIComponent(location.pathname + location.search);")
        landed = self.next_document(page, page.channel)
        self.assertEqual(self.me(landed), {"signed_in": True, "user_id": user_id})
        return landed

    def reloaded_by_watcher(self, page):
        """The start address that the watcher loaded in place of `page`."""
        def noticed():
            lines = [ln for ln in self.shell.stderr().splitlines() if ln.startswith(LOG)]
            return ELSEWHERE in lines[self._seen_lines:]
        wait_until(noticed, WATCH_LIMIT_S, "the watcher to notice the sign-out")
        return self.reloaded(page)

    def invoke_navigating(self, page, name, args=None):
        """Calls a command that loads a new document into the caller's window.
        Once a navigation has begun, the old document's fetches are stopped,
        so it sends the outcome as a beacon; answers a StepResult."""
        step = page.send(
            f"return drv.invoke({json.dumps(name)}, {json.dumps(args or {})}).then("
            "function (v) { return {ok: true, value: v}; },"
            "function (e) { return {ok: false, error: String(e)}; }).then(function (r) {"
            "  r.event = 'answer'; r.channel = drv.channel; r.nonce = drv.nonce;"
            "  navigator.sendBeacon('/__report', JSON.stringify(r)); });")
        data = self.server.wait_for_report(
            lambda d: d.get("event") == "answer" and d.get("nonce") == page.nonce, 20,
            f"the answer of {name} (step {step})")
        return StepResult(data)

    def serve_panel_late(self, seconds):
        """The next load of the panel page answers only after `seconds`, so
        that the document it replaces still gets its answers out."""
        with open(PANEL_HTML, encoding="utf-8") as f:
            html = f.read()
        self.server.set_rule(PANEL_PATH, method="GET", body=html,
                             content_type="text/html; charset=utf-8", delay=seconds, times=1)

    def reloaded(self, page):
        """The panel page that the command loaded in place of `page`: asked
        for without this app's cookies, and signed out."""
        fresh = self.next_document(page)
        self.assertEqual(fresh.href, self.config.panel_address)
        loads = self.server.requests("GET", PANEL_PATH)
        self.assertEqual(len(loads), 1)
        self.assertIsNone(loads[0].header("Cookie"), "the panel was asked for with cookies")
        self.assertEqual(self.me(fresh), {"signed_in": False})
        return fresh

    def assert_stored_for(self, user_id, account=None):
        """The stored record is the client session's: the user, a refresh
        token the server holds as valid, written just now, in the apps' form."""
        stored = self.stored_record()
        self.assertIsNotNone(stored, "no record is stored")
        self.assertEqual(stored["user_id"], user_id)
        valid = self.server.accounts()[user_id]["refresh"]
        self.assert_holds(stored["refresh_token"], valid, "the stored refresh token")
        if account is not None:
            self.assertTrue(stored["refresh_token"] != account.refresh_token,
                            "the record holds the account's old token")
        self.assertLessEqual(abs(stored["updated_at"] - now_ms()), 30_000)
        self.assert_same(self.stored(), record_text(user_id, stored["refresh_token"],
                                                    stored["updated_at"]), "the record's text")


class TrustedMainWindow(CommandCase):
    def test_mint_share_state_and_forget_work_on_the_shared_record(self):
        shell, page = self.start_main()
        self.assert_answer(page.invoke("tovek_signin_state"), {"signed_in": False}, "state")

        with self.subTest("mint"):
            account = self.server.create_account("u-mint")
            self.server.clear_records()
            self.assert_answer(page.invoke("tovek_signin_mint", {"access": account.access_token}),
                               True, "mint")
            self.assertEqual(self.new_lines(), [LOG + "mint: shared record written"])
            ticket, session = self.signin_requests()
            self.assertEqual((ticket.path, session.path),
                             ("/api/sso/ticket", "/api/sso/client-session"))
            self.assert_same(ticket.header("Authorization"), "Bearer " + account.access_token,
                             "the ticket call's bearer")
            self.assertEqual(ticket.json(), {"panel": "duvo-desktop"})
            self.assertEqual(list(session.json()), ["ticket"])
            self.assertNotIn("Authorization", [k for k, _ in session["headers"]])
            self.assert_stored_for("u-mint", account)
            self.assertNotIn("device.lock", os.listdir(self.signin_dir()))
            self.assert_answer(page.invoke("tovek_signin_state"), {"signed_in": True}, "state")

        with self.subTest("share"):
            self.server.create_account("u-share")
            ticket = self.server.issue_ticket("u-share")
            self.server.clear_records()
            self.assert_answer(page.invoke("tovek_signin_share", {"ticket": ticket}), True,
                               "share")
            self.assertEqual(self.new_lines(), [LOG + "adopt: shared record written"])
            (session,) = self.signin_requests()
            self.assert_same(session.json(), {"ticket": ticket}, "the client-session body")
            self.assert_stored_for("u-share")

        # Neither reloaded the page.
        self.assertEqual(self.server.requests("GET", PANEL_PATH), [])

        with self.subTest("forget"):
            token = self.stored_record()["refresh_token"]
            self.server.clear_records()
            before = now_ms()
            self.assert_answer(self.invoke_navigating(page, "tovek_signin_forget"), True,
                               "forget")
            self.assertIsNone(self.stored())
            self.assert_logout_of(token)
            first = self.assert_marker_written(before, now_ms())
            # Only forget_here tells this app's watcher that the sign-out was
            # its own: after the plain one it clears and reloads as for any.
            page = self.reloaded_by_watcher(page)
            self.assertEqual(self.new_lines(), [LOG + "forget: record removed", ELSEWHERE])
            self.server.clear_records()
            self.assert_answer(self.invoke_navigating(page, "tovek_signin_forget"), False,
                               "forget again")
            self.assertGreater(int(self.marker()), first)
            self.assertEqual(self.signin_requests(), [])
            page = self.reloaded_by_watcher(page)
            self.assertEqual(self.new_lines(), [LOG + "forget: no record", ELSEWHERE])
            self.assert_answer(page.invoke("tovek_signin_state"), {"signed_in": False}, "state")
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")

    def test_failures_answer_their_word_and_leave_the_record_alone(self):
        shell, page = self.start_main()
        account = self.server.create_account("u-1")
        text = record_text("u-1", account.refresh_token)
        self.plant(text)
        ticket_path, session_path = "/api/sso/ticket", "/api/sso/client-session"
        access = account.access_token
        cases = [
            # (what, command, arguments, rules, the error text, its log line or None,
            #  the sign-in calls made)
            ("blank token", "tovek_signin_mint", {"access": "  \t "}, [], "bad-token",
             "mint: bad-token", []),
            ("token of Unicode spaces", "tovek_signin_mint", {"access": "\u2003\u00a0\n"}, [],
             "bad-token", "mint: bad-token", []),
            ("blank ticket", "tovek_signin_share", {"ticket": " \r\n"}, [], "bad-ticket",
             "adopt: bad-ticket", []),
            ("unknown token", "tovek_signin_mint", {"access": "no-such-token"}, [], "refused",
             "mint: refused", [ticket_path]),
            ("ticket call 403", "tovek_signin_mint", {"access": access},
             [(ticket_path, dict(status=403))], "refused", "mint: refused", [ticket_path]),
            ("ticket call 500", "tovek_signin_mint", {"access": access},
             [(ticket_path, dict(status=500))], "unavailable", "mint: unavailable",
             [ticket_path]),
            ("ticket reply not JSON", "tovek_signin_mint", {"access": access},
             [(ticket_path, dict(body="ticket?"))], "bad-reply", "mint: bad-reply",
             [ticket_path]),
            ("ticket of 15 bytes", "tovek_signin_mint", {"access": access},
             [(ticket_path, dict(json_body={"ticket": "k" * 15}))], "bad-reply",
             "mint: bad-reply", [ticket_path]),
            ("user id of 65 bytes", "tovek_signin_mint", {"access": access},
             [(session_path, dict(json_body={"user": {"id": "u" * 65}, "token": "t" * 20,
                                             "refreshToken": "r" * 20}))],
             "no-vault", "mint: no-vault", [ticket_path, session_path]),
            ("empty user id", "tovek_signin_share", {"ticket": "t" * 20},
             [(session_path, dict(json_body={"user": {"id": ""}, "token": "t",
                                             "refreshToken": "r" * 20}))],
             "bad-reply", "adopt: bad-reply", [session_path]),
            ("unknown ticket", "tovek_signin_share", {"ticket": "no-such-ticket-at-all"}, [],
             "refused", "adopt: refused", [session_path]),
            ("client-session 502", "tovek_signin_share", {"ticket": "t" * 20},
             [(session_path, dict(status=502))], "unavailable", "adopt: unavailable",
             [session_path]),
            ("mint without access", "tovek_signin_mint", {},
             [], missing("tovek_signin_mint", "access"), None, []),
            ("mint with a null access", "tovek_signin_mint", {"access": None},
             [], missing("tovek_signin_mint", "access"), None, []),
            ("mint with a number", "tovek_signin_mint", {"access": 5},
             [], not_text("tovek_signin_mint", "access"), None, []),
            ("share without ticket", "tovek_signin_share", {"access": access},
             [], missing("tovek_signin_share", "ticket"), None, []),
            ("share with a list", "tovek_signin_share", {"ticket": ["x" * 20]},
             [], not_text("tovek_signin_share", "ticket"), None, []),
        ]
        for what, command, args, rules, error, line, calls in cases:
            with self.subTest(what):
                self.server.clear_rules()
                self.server.clear_records()
                for path, rule in rules:
                    self.server.set_rule(path, method="POST", **rule)
                self.assert_refused(page.invoke(command, args), error, what)
                self.assertEqual(self.new_lines(), [LOG + line] if line else [])
                self.assertEqual([r.path for r in self.signin_requests()], calls)
                self.assert_same(self.stored(), text, "the stored record")
                self.assertNotIn("device.lock", os.listdir(self.signin_dir()))
        # A token is sent as the page gave it, spaces and all.
        self.server.clear_rules()
        self.server.clear_records()
        self.assert_refused(page.invoke("tovek_signin_mint", {"access": " x y\t"}), "refused",
                            "a token with spaces")
        (call,) = self.signin_requests()
        self.assertEqual(call.header("Authorization"), "Bearer  x y\t")
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")

    def test_another_apps_lock_makes_every_changing_command_busy(self):
        shell, page = self.start_main()
        page = self.sign_in_the_page(page, self.server.create_account("u-page").user_id)
        account = self.server.create_account("u-1")
        text = record_text("u-1", account.refresh_token)
        self.plant(text)
        self.server.create_account("u-2")
        ticket = self.server.issue_ticket("u-2")
        holder = self.hold_lock(LOCK_TIMEOUT_S + 3)
        self.server.clear_records()
        started = time.monotonic()
        # All four at once: each waits the lock timeout on its own.
        steps = {
            "mint": page.send_invoke("tovek_signin_mint", {"access": account.access_token}),
            "share": page.send_invoke("tovek_signin_share", {"ticket": ticket}),
            "forget": page.send_invoke("tovek_signin_forget"),
            "forget_here": page.send_invoke("tovek_signin_forget_here"),
        }
        for name, step in steps.items():
            with self.subTest(name):
                self.assert_refused(page.result(step, timeout=LOCK_TIMEOUT_S + 10), "busy", name)
        self.assertGreaterEqual(time.monotonic() - started, LOCK_TIMEOUT_S)
        self.assertEqual(sorted(self.new_lines()), sorted([
            LOG + "mint: busy", LOG + "adopt: busy", LOG + "forget: busy", LOG + "forget: busy"]))
        self.assertTrue(holder.running(), "the other app let go before the commands gave up")
        self.assertEqual(self.signin_requests(), [])
        self.assert_same(self.stored(), text, "the stored record")
        self.assertIsNone(self.marker())
        # forget_here changed nothing of this app: same document, cookies kept.
        self.assertEqual(self.me(page), {"signed_in": True, "user_id": "u-page"})
        self.assertEqual(self.server.requests("GET", PANEL_PATH), [], "the panel was reloaded")

    def test_forget_here_signs_out_clears_this_apps_cookies_and_loads_the_panel(self):
        shell, page = self.start_main()
        page = self.sign_in_the_page(page, self.server.create_account("u-page").user_id)
        account = self.plant_account("u-1")
        for n, (removed, job_line) in enumerate(((True, "forget: record removed"),
                                                 (False, "forget: no record"))):
            with self.subTest(removed=removed):
                if n:
                    page = self.sign_in_the_page(page, "u-page")
                self.server.clear_records()
                self.serve_panel_late(2)
                before = now_ms()
                self.assert_answer(self.invoke_navigating(page, "tovek_signin_forget_here"),
                                   removed, "forget_here")
                page = self.reloaded(page)
                self.assertEqual(self.new_lines(), [LOG + job_line, CLEARS])
                self.assertIsNone(self.stored())
                if removed:
                    self.assert_logout_of(account.refresh_token)
                self.assert_marker_written(before, now_ms())

class OtherCallers(CommandCase):
    def test_other_windows_get_no_but_may_sign_out(self):
        shell, page = self.start_main()
        account = self.plant_account("u-1")
        text = self.stored()
        battle = self.open_battle_window(page)
        # The main window itself, but on the sibling host: not trusted either.
        page.send(f"location.href = 'https://{self.config.sibling_host}/e2e/plain?drv=sibling';")
        sibling = PageDriver(self.server, "sibling").attach()
        ticket = self.server.issue_ticket("u-1")
        self.server.clear_records()
        for where, driver in (("tovek-battle-1", battle), ("main on the sibling host", sibling)):
            for command, args in (("tovek_signin_state", {}),
                                  ("tovek_signin_mint", {"access": account.access_token}),
                                  ("tovek_signin_share", {"ticket": ticket}),
                                  ("tovek_signin_forget_here", {})):
                with self.subTest(where=where, command=command):
                    self.assert_refused(driver.invoke(command, args), "no", command)
            with self.subTest(where=where, command="argument first"):
                self.assert_refused(driver.invoke("tovek_signin_mint", {}),
                                    missing("tovek_signin_mint", "access"), "mint")
        self.assertEqual(self.new_lines(), [], "a refused call was logged")
        self.assertEqual(self.signin_requests(), [])
        self.assert_same(self.stored(), text, "the stored record")
        self.assertIsNone(self.marker())
        # The plain sign-out has no trusted-caller check. The main window's
        # watcher then takes it for a sign-out elsewhere and shows the start
        # address; the calling window stays as it is.
        self.assert_answer(battle.invoke("tovek_signin_forget"), True, "forget")
        self.assertIsNone(self.stored())
        self.assert_logout_of(account.refresh_token)
        main = self.reloaded_by_watcher(sibling)
        self.assertEqual(self.new_lines(), [LOG + "forget: record removed", ELSEWHERE])
        self.server.clear_records()
        self.assert_answer(battle.invoke("tovek_signin_forget"), False, "forget again")
        self.assertEqual(self.signin_requests(), [])
        self.reloaded_by_watcher(main)
        self.assertEqual(self.new_lines(), [LOG + "forget: no record", ELSEWHERE])
        self.assertEqual(self.server.requests("GET", "/e2e/plain"), [],
                         "the calling window was reloaded")


class QueuedCalls(CommandCase):
    def test_a_queued_call_is_judged_by_the_page_that_made_it(self):
        """A call and a navigation in one turn of the page: the call is
        judged for the page that made it, not for the one that follows."""
        shell, page = self.start_main()
        sibling_page = f"https://{self.config.sibling_host}/e2e/plain?drv=sibling"

        # The panel mints and at once leaves for the sibling host.
        account = self.server.create_account("u-queued")
        self.server.clear_records()
        page.send(f"drv.invoke('tovek_signin_mint', {{access: {json.dumps(account.access_token)}}});"
                  f"location.href = {json.dumps(sibling_page)};")
        sibling = PageDriver(self.server, "sibling").attach()
        wait_until(lambda: self.shell_lines_since_start(), 20, "the mint's log line")
        self.assertEqual(self.new_lines(), [LOG + "mint: shared record written"])
        self.assert_stored_for("u-queued", account)

        # The sibling host's page mints, shares and signs out here, and at
        # once loads the panel: each call is refused, nothing is sent or
        # changed, although the panel is the window's page when they run.
        text = self.stored()
        other = self.server.create_account("u-queued-2")
        ticket = self.server.issue_ticket("u-queued-2")
        self.server.clear_records()
        sibling.send(
            f"drv.invoke('tovek_signin_mint', {{access: {json.dumps(other.access_token)}}});"
            f"drv.invoke('tovek_signin_share', {{ticket: {json.dumps(ticket)}}});"
            "drv.invoke('tovek_signin_forget_here', {});"
            f"location.href = {json.dumps(self.config.panel_address)};")
        panel = self.next_document(page)
        self.assertEqual(panel.href, self.config.panel_address)
        self.assert_answer(panel.invoke("tovek_app_ready"), None, "the panel is trusted")
        time.sleep(1.0)  # any job of the refused calls would have begun by now
        self.assertEqual(self.new_lines(), [], "a refused call was logged")
        self.assertEqual(self.signin_requests(), [])
        self.assert_same(self.stored(), text, "the stored record")
        self.assertIsNone(self.marker())
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")

    def shell_lines_since_start(self):
        return [ln for ln in self.shell.stderr().splitlines() if ln.startswith(LOG)][
            self._seen_lines:]


class SwitchedOff(CommandCase):
    def test_with_shared_sign_in_off_the_commands_do_nothing_but_forget_here_reloads(self):
        shell, page = self.start_main(env={"TOVEK_SHARED_SIGNIN": "0"})
        self.assertEqual(self.new_lines(), [])  # "start: off" was taken by start_main
        account = self.plant_account("u-1")
        text = self.stored()
        self.server.create_account("u-2")
        ticket = self.server.issue_ticket("u-2")
        battle = self.open_battle_window(page)
        self.server.clear_records()
        cases = [
            (page, "tovek_signin_state", {}, {"signed_in": False}),
            (page, "tovek_signin_mint", {"access": account.access_token}, False),
            (page, "tovek_signin_mint", {"access": "   "}, False),
            (page, "tovek_signin_share", {"ticket": ticket}, False),
            (page, "tovek_signin_forget", {}, False),
            (battle, "tovek_signin_forget", {}, False),
        ]
        for driver, command, args, value in cases:
            with self.subTest(command=command, channel=driver.channel):
                self.assert_answer(driver.invoke(command, args), value, command)
        refused = [
            (battle, "tovek_signin_state", {}, "no"),
            (battle, "tovek_signin_mint", {"access": account.access_token}, "no"),
            (battle, "tovek_signin_forget_here", {}, "no"),
            (page, "tovek_signin_mint", {}, missing("tovek_signin_mint", "access")),
            (battle, "tovek_signin_share", {}, missing("tovek_signin_share", "ticket")),
        ]
        for driver, command, args, error in refused:
            with self.subTest(command=command, channel=driver.channel):
                self.assert_refused(driver.invoke(command, args), error, command)
        self.assertEqual(self.new_lines(), [])
        self.assertEqual(self.signin_requests(), [])
        self.assert_same(self.stored(), text, "the stored record")
        self.assertFalse(os.path.exists(self.signin_dir()), "the sign-in directory was made")

        # forget_here still clears this app's cookies and loads the panel.
        page = self.sign_in_the_page(page, "u-2")
        self.server.clear_records()
        self.serve_panel_late(2)
        self.assert_answer(self.invoke_navigating(page, "tovek_signin_forget_here"), False,
                           "forget_here")
        self.reloaded(page)
        self.assertEqual(self.new_lines(), [CLEARS])
        self.assert_same(self.stored(), text, "the stored record")
        self.assertEqual(self.signin_requests(), [])
        self.assertFalse(os.path.exists(self.signin_dir()), "the sign-in directory was made")


if __name__ == "__main__":
    unittest.main()
