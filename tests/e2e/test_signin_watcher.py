"""The signed-out-elsewhere watcher: when another app signs the shared session
out, the running shell clears its web view's cookies and shows the start
address, at the watcher's next look (every 1.5 s) or as soon as the main
window gains the focus; its own forget_here is no news to it; closing the
main window ends it; with shared sign-in off there is none.

When the watcher reads the signed-out marker is seen with inotify (every
open of the file), which tells its looks apart from the focus handler's."""

import ctypes
import os
import re
import select
import struct
import time
import unittest
import urllib.parse

from sealed import wait_until
from sealed.page_driver import PageDriver
from signin_case import LOG, SigninCase, now_ms, record_text

ELSEWHERE = (LOG + "signed out elsewhere: clearing this app's cookies and showing the sign-in "
             "wall")
TICK_S = 1.5
NOTICE_LIMIT_S = 4.0  # a sign-out elsewhere is noticed within a tick; generous
QUIET_S = 4.0  # how long nothing must happen where nothing should
REMOVED = "shared sign-in: signed out (record removed)\n"
IN_OPEN = 0x20
EVENT = struct.Struct("iIII")


def active_window_id(display):
    out = display.x(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False).stdout.decode()
    m = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    return int(m.group(1), 16) if m else None


class FileOpens:
    """The moments at which any process opens one file of a directory."""

    def __init__(self, directory, name):
        self.name = name.encode()
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, directory.encode(), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.pending = []

    def close(self):
        os.close(self.fd)

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return
        now = time.monotonic()
        data = os.read(self.fd, 65536)
        offset = 0
        while offset < len(data):
            _, mask, _, length = EVENT.unpack_from(data, offset)
            name = data[offset + EVENT.size:offset + EVENT.size + length].rstrip(b"\0")
            offset += EVENT.size + length
            if mask & IN_OPEN and name == self.name:
                self.pending.append(now)

    def drain(self):
        """Forgets every open seen so far."""
        self._read(0)
        self.pending = []

    def next(self, timeout):
        """The time of the next open within `timeout` seconds, or None."""
        deadline = time.monotonic() + timeout
        while not self.pending and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        return self.pending.pop(0) if self.pending else None

    def count(self, seconds):
        """How many opens happen in the next `seconds` seconds."""
        self.drain()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        found, self.pending = len(self.pending), []
        return found


class WatcherCase(SigninCase):
    def setUp(self):
        super().setUp()
        PageDriver.install(self.server)

    def start_address(self, tag):
        return f"https://{self.config.panel_host}/e2e/plain?drv=main&start={tag}"

    def start_main(self, *args, env=None):
        """The shell, the driver of its main window's page and that X window."""
        shell = self.start_shell(*args, env=env)
        page = PageDriver(self.server, "main").attach()
        window = self.wait_for_shell_window(shell, lambda w: w.viewable)
        return shell, page, window

    def elsewhere_lines(self, shell):
        return sum(1 for ln in shell.stderr().splitlines() if ln == ELSEWHERE)

    def wait_for_notice(self, shell, count, timeout=NOTICE_LIMIT_S):
        """Waits for the `count`th notice; answers when it was seen (monotonic)."""
        # Polled often: the focus test compares this time with the watcher's.
        wait_until(lambda: self.elsewhere_lines(shell) >= count, timeout,
                   f"notice {count} of a sign-out elsewhere", interval=0.01)
        return time.monotonic()

    def assert_quiet(self, shell, count, what):
        """Nothing further is noticed for QUIET_S seconds."""
        shell.assert_runs_for(QUIET_S)
        self.assertEqual(self.elsewhere_lines(shell), count, what)

    def sign_in_from(self, page, user_id):
        """The platform's web session in this app's cookies, set by a fetch
        from `page` (no document is replaced)."""
        ticket = self.server.issue_ticket(user_id)
        result = page.run(f"return fetch('/api/sso/session?ticket={ticket}&next=/', "
                          "{redirect: 'manual'}).then(function (r) { return r.type; });")
        self.assertTrue(result.ok, result.error)
        self.assertEqual(self.me(page), {"signed_in": True, "user_id": user_id})

    def shown_again(self, page, start):
        """The document that replaced `page`: the start address, asked for
        without cookies, signed out; no session address was opened."""
        fresh = self.next_document(page)
        self.assertEqual(fresh.href, start)
        address = urllib.parse.urlsplit(start)
        loads = [r for r in self.server.requests("GET", address.path)
                 if r.query == address.query]
        self.assertEqual(len(loads), 1, "the start address was not loaded once")
        self.assertIsNone(loads[0].header("Cookie"), "the start address was asked for with cookies")
        self.assertEqual(self.server.requests("GET", "/api/sso/session"), [])
        self.assertEqual(self.me(fresh), {"signed_in": False})
        load = self.server.wait_for_report(
            lambda d: d.get("event") == "load" and d.get("href") == start, 10)
        self.assertEqual(load["panel_url"], start)
        return fresh

    def watch_marker(self):
        opens = FileOpens(self.signin_dir(), "signed-out-at")
        self.addCleanup(opens.close)
        return opens


class SignedOutElsewhere(WatcherCase):
    def test_another_apps_sign_out_clears_the_cookies_and_shows_the_start_address(self):
        self.plant_account("u-1")
        start = self.start_address("arg")
        shell, page, _ = self.start_main(start)
        shell.wait_for_log("start: shared session", 30)
        self.assertEqual(self.me(page), {"signed_in": True, "user_id": "u-1"})

        self.server.clear_records()
        self.assertEqual(self.run_shell("--tovek-signout").stdout, REMOVED)
        signed_out = time.monotonic()
        noticed = self.wait_for_notice(shell, 1)
        self.assertLess(noticed - signed_out, TICK_S + 1.0, "noticed later than one tick")
        # The start address of the command line: not the session address of
        # the hand-off, not the built-in panel address.
        page = self.shown_again(page, start)
        # Once per sign-out: the next looks find nothing newer.
        self.assert_quiet(shell, 1, "one sign-out was noticed more than once")
        self.assertEqual(len(self.server.requests("GET", "/e2e/plain")), 1)
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")

    def test_only_a_marker_newer_than_the_last_one_seen_counts(self):
        self.write_marker(5000)  # left by a sign-out before this start
        start = self.start_address("marker")
        shell, page, _ = self.start_main(start)
        opens = self.watch_marker()
        cases = [
            # (marker text, or None to remove the file; whether it is news)
            ("5000\n", False),  # the value seen at start
            (None, False),  # a missing marker reads 0
            ("garbage", False),
            ("4999", False),
            ("5001", True),
            ("+5001 \n", False),  # the same number
            (" 5002\t", True),
        ]
        notices = 0
        for text, news in cases:
            with self.subTest(marker=text):
                self.server.clear_records()
                if text is None:
                    os.remove(self.signin_file("signed-out-at"))
                else:
                    with open(self.signin_file("signed-out-at"), "w", encoding="utf-8") as f:
                        f.write(text)
                if news:
                    notices += 1
                    self.wait_for_notice(shell, notices)
                    page = self.shown_again(page, start)
                elif text is None:
                    time.sleep(2 * TICK_S + 0.2)  # two looks, which find no file to open
                else:
                    opens.drain()
                    for _ in range(2):
                        self.assertIsNotNone(opens.next(TICK_S + 1), "the watcher stopped looking")
                if not news:
                    self.assertEqual(self.elsewhere_lines(shell), notices)
                    self.assertEqual(self.server.requests("GET", "/e2e/plain"), [])
            opens.drain()


class FocusGain(WatcherCase):
    def test_gaining_the_focus_checks_at_once_between_two_looks_of_the_watcher(self):
        self.write_marker(1000)  # the watcher's looks open an existing file
        start = self.start_address("focus")
        shell, page, main = self.start_main(start)
        result = page.invoke("tovek_open_window", {
            "url": f"https://{self.config.panel_host}/e2e/plain?drv=battle",
            "label": "tovek-battle-1"})
        self.assertTrue(result.ok, result.error)
        battle = PageDriver(self.server, "battle").attach()
        other = self.display.wait_for_window(
            lambda w: w.pid == shell.pid and w.id != main.id and w.viewable, 20, "the new window")
        other.activate()
        self.server.create_account("u-1")
        self.sign_in_from(battle, "u-1")
        self.assertEqual(self.me(page), {"signed_in": True, "user_id": "u-1"})
        opens = self.watch_marker()

        with self.subTest("nothing newer"):
            main.activate()
            other.activate()
            main.activate()
            self.assert_quiet(shell, 0, "a focus gain with nothing newer did something")

        with self.subTest("a newer marker"):
            other.activate()
            opens.drain()
            # Right after one of the watcher's looks its next one is 1.5 s
            # away at the earliest: a notice before then is the focus handler's.
            looked = opens.next(TICK_S + 1)
            self.assertIsNotNone(looked, "the watcher does not look at the marker")
            time.sleep(0.05)  # that look has read the old marker by now
            self.write_marker(now_ms())
            self.server.clear_records()
            main.activate()
            noticed = self.wait_for_notice(shell, 1, timeout=NOTICE_LIMIT_S)
            self.assertLess(noticed - looked, TICK_S - 0.1,
                            "noticed only at the watcher's next look, not on the focus gain")
            self.shown_again(page, start)
        with self.subTest("once"):
            self.assert_quiet(shell, 1, "the focus gain and the watcher both acted")


class OwnSignOut(WatcherCase):
    def test_forget_here_is_no_news_to_the_watcher_but_a_later_sign_out_is(self):
        self.plant_account("u-1")
        start = self.start_address("own")
        shell, page, _ = self.start_main(start)
        shell.wait_for_log("start: shared session", 30)
        page.send("drv.invoke('tovek_signin_forget_here', {});")
        shell.wait_for_log("forget: this app clears its cookies now", 20)
        self.assertIsNotNone(self.marker(), "forget_here wrote no marker")
        page = self.next_document(page)
        self.assertEqual(page.href, self.config.panel_address)
        self.assert_quiet(shell, 0, "this app's own forget_here was taken for news")

        # The watcher still runs: another app's sign-out is noticed.
        self.server.clear_records()
        self.assertEqual(self.run_shell("--tovek-signout").returncode, 0)
        self.wait_for_notice(shell, 1)
        self.shown_again(page, start)


class Lifetime(WatcherCase):
    def test_closing_the_main_window_ends_the_watcher(self):
        self.write_marker(1000)
        shell, page, main = self.start_main(self.start_address("close"))
        result = page.invoke("tovek_open_window", {
            "url": f"https://{self.config.panel_host}/e2e/plain?drv=battle",
            "label": "tovek-battle-1"})
        self.assertTrue(result.ok, result.error)
        other = self.display.wait_for_window(
            lambda w: w.pid == shell.pid and w.id != main.id and w.viewable, 20, "the new window")
        opens = self.watch_marker()
        self.assertIsNotNone(opens.next(TICK_S + 1), "the watcher does not look at the marker")

        # The new window takes the focus once it is mapped; only then is the
        # main window's alt+F4 sure to reach the main window.
        wait_until(lambda: active_window_id(self.display) == other.id, 10,
                   "the new window to have the focus")
        main.close()
        self.display.wait_for_no_window(lambda w: w.id == main.id, 10, "the main window to close")
        # Its last look is the first after the window went.
        opens.count(TICK_S + 0.5)
        self.assertEqual(opens.count(2 * TICK_S + 0.5), 0, "the watcher still looks")
        self.write_marker(now_ms())
        self.assert_quiet(shell, 0, "a sign-out was noticed with the main window closed")
        self.assertTrue(other.viewable)

        # Closing the last window ends the shell.
        other.close()
        self.assertEqual(shell.wait_exit(15), 0)


class SwitchedOff(WatcherCase):
    def test_with_shared_sign_in_off_a_sign_out_elsewhere_changes_nothing(self):
        account = self.server.create_account("u-1")
        self.plant(record_text("u-1", account.refresh_token))
        self.write_marker(1000)
        shell, page, main = self.start_main(self.start_address("off"),
                                            env={"TOVEK_SHARED_SIGNIN": "0"})
        # The page's own web session is another user's, so that the server's
        # sign-out everywhere of the record's user leaves it valid.
        self.server.create_account("u-page")
        self.sign_in_from(page, "u-page")
        opens = self.watch_marker()
        self.server.clear_records()
        self.assertEqual(self.run_shell("--tovek-signout").stdout, REMOVED)
        self.assertEqual(opens.count(2 * TICK_S + 0.5), 0, "something looks at the marker")
        main.activate()
        self.assert_quiet(shell, 0, "a sign-out elsewhere was noticed with shared sign-in off")
        self.assertEqual(self.server.requests("GET", "/e2e/plain"), [])
        self.assertEqual(self.me(page), {"signed_in": True, "user_id": "u-page"},
                         "this app's cookies were cleared")


if __name__ == "__main__":
    unittest.main()
