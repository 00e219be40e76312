"""Texts of the page with a NUL character: a C string would end at the NUL
and the rest would be lost without a word, so such a text is refused before
anything is started or set, with an error answer."""

import time
import unittest

from driven_case import DrivenCase
from sealed import wait_until
from sealed.page_driver import PageDriver

TEXT_NUL = "tts_speak: text holds a NUL character"
LANG_NUL = "tts_speak: lang holds a NUL character"
TITLE_NUL = "tovek_open_window: title holds a NUL character"


class NulCharacters(DrivenCase):
    def test_speech_texts_and_window_titles_with_nul_are_refused_whole(self):
        which = self.fake_program("which")
        spd_say = self.fake_program("spd-say")
        shell = self.start_shell()
        page = PageDriver(self.server, "main").attach()
        main = self.wait_for_shell_window(shell, lambda w: w.viewable and w.title is not None)

        for args, text in (({"text": "ab\u0000cd"}, TEXT_NUL),
                           ({"text": "\u0000xyz"}, TEXT_NUL),
                           ({"text": "\u0000"}, TEXT_NUL),
                           ({"text": "ok", "lang": "fa\u0000IR"}, LANG_NUL),
                           ({"text": "ok", "lang": "\u0000"}, LANG_NUL)):
            with self.subTest(args=args):
                self.assert_rejected(page.invoke("tts_speak", args), text)
        self.assertEqual(which.calls(), [], "a refused text ran the probe")
        self.assertEqual(spd_say.calls(), [], "a refused text started the speech tool")
        # A NUL past the 400 characters that are spoken is not part of the text spoken.
        self.assert_ok(page.invoke("tts_speak", {"text": "a" * 400 + "\u0000b"}))
        # The speak run is not waited for: it records its call when it runs.
        calls = wait_until(lambda: (lambda c: c if len(c) >= 2 else None)(spd_say.calls()), 10,
                           "the stop and speak runs")
        self.assertEqual(calls, [["-C"], ["-r", "0", "--", "a" * 400]])

        known = {w.id for w in self.display.windows() if w.pid == shell.pid}
        for label in ("tovek-battle-1", "main"):
            with self.subTest(title_for=label):
                self.assert_rejected(page.invoke("tovek_open_window", {
                    "url": f"https://{self.config.panel_host}/e2e/plain?drv=t",
                    "label": label, "title": "Orvelin\u0000 and the rest"}), TITLE_NUL)
        time.sleep(1)
        self.assertEqual({w.id for w in self.display.windows() if w.pid == shell.pid}, known,
                         "a window was built")
        self.assertEqual(main.title, "Orvelin", "the main window's title changed")
        self.assertEqual(self.server.requests("GET", "/e2e/plain"), [])
        self.assertTrue(shell.running())


if __name__ == "__main__":
    unittest.main()
