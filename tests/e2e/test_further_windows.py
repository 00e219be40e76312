"""Further windows are never the trusted main window: once the main window
is gone, a further window asked for with the label "main" (or a label that
becomes "main" once cleaned) is not built, so no page of this process
passes the trusted-caller check again."""

import time
import unittest

from driven_case import DrivenCase
from sealed.page_driver import PageDriver

MAIN_RESERVED = "tovek_open_window: the label main is the main window's"
NOT_READY = "ready: not the application's own page"


class LabelMain(DrivenCase):
    def test_a_further_window_never_becomes_main(self):
        shell = self.start_shell()
        page = PageDriver(self.server, "main").attach()
        main = self.wait_for_shell_window(shell, lambda w: w.viewable and w.title is not None)
        host = self.config.panel_host
        self.assert_ok(page.invoke("tovek_open_window", {
            "url": f"https://{host}/e2e/plain?drv=battle", "label": "tovek-battle-1"}))
        battle = PageDriver(self.server, "battle").attach()
        battle_window = self.display.wait_for_window(
            lambda w: w.pid == shell.pid and w.id != main.id and w.viewable, 20,
            "the battle window")

        # While the main window stands, "main" brings it forward.
        self.assert_ok(battle.invoke("tovek_open_window", {
            "url": f"https://{host}/e2e/plain?drv=m0", "label": "main"}))
        page.send_invoke("tovek_window_ctl", {"op": "close"})  # no answer: its page is gone
        self.display.wait_for_no_window(lambda w: w.id == main.id, 10, "the main window to close")

        for label in ("main", "ma in!", "main" + "\u00e9"):
            with self.subTest(label=label):
                self.assert_rejected(battle.invoke("tovek_open_window", {
                    "url": f"https://{host}/e2e/plain?drv=m1", "label": label}), MAIN_RESERVED)
        time.sleep(1)
        self.assertEqual({w.id for w in self.display.windows() if w.pid == shell.pid},
                         {battle_window.id}, "a window was built")
        self.assertEqual([r for r in self.server.requests("GET", "/e2e/plain")
                          if "drv=m" in r.query], [], "a refused window loaded its page")
        # The battle window itself stays what it was: not trusted.
        self.assert_rejected(battle.invoke("tovek_app_ready"), NOT_READY)
        self.assert_rejected(battle.invoke("tovek_signin_state"), "no")
        self.assert_ok(battle.invoke("core_window_label"), "tovek-battle-1")
        self.assertTrue(shell.running())


if __name__ == "__main__":
    unittest.main()
