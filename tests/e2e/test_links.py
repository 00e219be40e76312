"""Links to addresses the web view cannot show: the page stays as it was (no
offline page, no retry, no reload); a mail or telephone address of the panel
in the main window goes to the desktop's handler (`xdg-open`, by argument
vector, the address as the URL parser writes it), every other is dropped."""

import time
import unittest

from driven_case import DrivenCase
from sealed import wait_until
from sealed.page_driver import PageDriver

# Longer than the offline page's retry period: a page that had been replaced
# by it would have loaded the start address again by then.
PAST_ONE_RETRY_S = 11


class LinkCase(DrivenCase):
    def follow(self, page, address):
        """Sends the page's top frame to `address`, then proves that the same
        document still runs and shows the same page."""
        self.assert_ok(page.run(f"location.href = {address!r}; return null;"))
        time.sleep(1)
        self.assert_ok(page.run("return location.href;"), page.href)


class OtherSchemes(LinkCase):
    def test_links_leave_the_page_alone_and_only_mail_and_phone_reach_the_desktop(self):
        xdg_open = self.fake_program("xdg-open")
        shell = self.start_shell()
        page = PageDriver(self.server, "main").attach()

        cases = [
            # (address the page goes to, what xdg-open is run with, or None)
            ("mailto:support@tovek.example", ["mailto:support@tovek.example"]),
            ("tel:+982100000000", ["tel:+982100000000"]),
            ("MAILTO:Support@tovek.example?subject=a b", ["mailto:Support@tovek.example?subject=a%20b"]),
            ("zoommtg://zoom.us/join?confno=1", None),
            ("tovek-other-app:open", None),
            ("file:///etc/passwd", None),
        ]
        runs = 0
        for address, handed in cases:
            with self.subTest(address=address):
                self.follow(page, address)
                if handed is not None:
                    runs += 1
                    calls = wait_until(lambda: (lambda c: c if len(c) >= runs else None)(
                        xdg_open.calls()), 10, f"xdg-open to be run {runs} times")
                    self.assertEqual(calls[-1], handed)
                time.sleep(0.5)
                self.assertEqual(len(xdg_open.calls()), runs, xdg_open.calls())

        # Links of a page on another host in the main window are dropped.
        # (No answer: the step's report goes with its page.)
        page.send("location.href = 'https://other.example/e2e/plain?drv=foreign';")
        foreign = PageDriver(self.server, "foreign").attach()
        self.follow(foreign, "mailto:foreign@tovek.example")
        foreign.send(f"location.href = {self.config.panel_address!r};")
        page.attach()  # the panel's new document

        # A further window's links are dropped, and its page stays too.
        self.assert_ok(page.invoke("tovek_open_window", {
            "url": f"https://{self.config.panel_host}/e2e/plain?drv=battle",
            "label": "tovek-battle-1"}))
        battle = PageDriver(self.server, "battle").attach()
        self.follow(battle, "mailto:battle@tovek.example")

        # Nothing was retried or reloaded: one load of the panel, one of the
        # battle page, after a whole retry period.
        time.sleep(PAST_ONE_RETRY_S)
        self.assert_ok(page.run("return location.href;"), page.href)
        self.assertEqual(len(self.server.requests("GET", "/app/mirel-full")), 2)
        self.assertEqual(len(self.server.requests("GET", "/e2e/plain")), 2)
        self.assertEqual(len(xdg_open.calls()), runs)
        self.assertTrue(shell.running())


if __name__ == "__main__":
    unittest.main()
