"""Speech: the page has text read aloud by the system's speech tool, probed
with `which` and started with an argument vector of its own; without the
tool speech is unavailable. The desktop bridge answers a page's ping only
where speech is available to it."""

import unittest

from driven_case import DrivenCase
from sealed import wait_until
from sealed.page_driver import PageDriver

NO_BACKEND = "no tts backend"
PROBE = ["spd-say"]
CANCEL = ["-C"]
SILENCE_MS = 2000  # how long a ping goes unanswered before it counts as silence

PING_JS = """
return new Promise(function (resolve) {
  function onMessage(e) {
    if (e.data && e.data.type === "tovek.tts.pong") {
      window.removeEventListener("message", onMessage);
      resolve("pong");
    }
  }
  window.addEventListener("message", onMessage);
  window.postMessage({ type: "tovek.tts.ping" }, "*");
  setTimeout(function () {
    window.removeEventListener("message", onMessage);
    resolve("silence");
  }, %d);
});
"""


class SpeechCase(DrivenCase):
    def wait_for_calls(self, fake, count, timeout=10):
        """The fake's calls once there are `count` of them (and no more)."""
        calls = wait_until(lambda: (lambda c: c if len(c) >= count else None)(fake.calls()),
                           timeout, f"{count} calls of {fake.path}")
        self.assertEqual(len(calls), count, f"unexpected calls: {calls[count:]}")
        return calls


class WithTheTool(SpeechCase):
    def test_speak_and_stop_start_the_tool_with_their_arguments(self):
        which = self.fake_program("which")
        spd_say = self.fake_program("spd-say")
        shell, page = self.start_main()
        # The probe runs once per process.
        self.assert_ok(page.invoke("tts_available"), True)
        self.assert_ok(page.invoke("tts_available"), True)
        self.assertEqual(self.wait_for_calls(which, 1), [PROBE])

        emoji = "\U0001F600" * 400
        cases = [
            # (arguments, the speak run's arguments, or None for no speak run)
            ({"text": "Salam"}, ["-r", "0", "--", "Salam"]),
            ({"text": "  hello world ", "lang": "fa-IR", "rate": 0.5},
             ["-r", "-50", "-l", "fa", "--", "  hello world "]),
            ({"text": "-C", "lang": "en_US", "rate": 1.125}, ["-r", "13", "-l", "en", "--", "-C"]),
            ({"text": "--help", "lang": None, "rate": None}, ["-r", "0", "--", "--help"]),
            ({"text": "x", "lang": "", "rate": 0.995}, ["-r", "0", "-l", "", "--", "x"]),
            ({"text": "y", "lang": "_fa", "rate": 0.875}, ["-r", "-13", "-l", "", "--", "y"]),
            ({"text": "a" * 401, "rate": 3}, ["-r", "100", "--", "a" * 400]),
            ({"text": emoji, "rate": 0}, ["-r", "-90", "--", emoji]),
            ({"text": "b", "rate": 1e300}, ["-r", "100", "--", "b"]),
            ({"text": "c", "rate": -1}, ["-r", "-90", "--", "c"]),
            ({"text": " \t\r\n\u00a0\u2003"}, None),
            ({"text": ""}, None),
        ]
        probes, runs = 1, 0
        for args, speak in cases:
            with self.subTest(args={k: (v[:12] if isinstance(v, str) else v)
                                    for k, v in args.items()}):
                self.assert_ok(page.invoke("tts_speak", args))
                probes += 1
                self.assertEqual(self.wait_for_calls(which, probes)[-1], PROBE)
                if speak is None:
                    self.assertEqual(len(spd_say.calls()), runs, "a blank text started the tool")
                    continue
                runs += 2
                self.assertEqual(self.wait_for_calls(spd_say, runs)[-2:], [CANCEL, speak])

        with self.subTest("stop"):
            self.assert_ok(page.invoke("tts_stop", {"text": "ignored"}))
            self.assertEqual(self.wait_for_calls(which, probes + 1)[-1], PROBE)
            self.assertEqual(self.wait_for_calls(spd_say, runs + 1)[-1], CANCEL)

        for args, member in (({}, "text"), ({"text": None}, "text"), ({"text": 5}, "text"),
                             ({"text": "z", "lang": 1}, "lang"),
                             ({"text": "z", "rate": "fast"}, "rate"),
                             ({"text": "z", "rate": True}, "rate")):
            with self.subTest(args=args):
                result = page.invoke("tts_speak", args)
                self.assertFalse(result.ok, f"resolved with {result.value!r}")
                self.assertIn(f'"{member}"', result.error)
        # Refused before anything ran.
        self.assertEqual(len(which.calls()), probes + 1)
        self.assertEqual(len(spd_say.calls()), runs + 1)


class WithoutTheTool(SpeechCase):
    def test_speech_is_unavailable_and_the_first_probe_is_kept(self):
        which = self.fake_program("which", exit_code=1)  # finds no speech tool
        shell, page = self.start_main()
        self.assert_ok(page.invoke("tts_available"), False)
        for text in ("hi", "", "   "):
            with self.subTest(text=text):
                result = page.invoke("tts_speak", {"text": text})
                self.assertFalse(result.ok, f"resolved with {result.value!r}")
                self.assertEqual(result.error, NO_BACKEND)
        self.assert_ok(page.invoke("tts_stop"))
        self.assertEqual(which.calls(), [PROBE] * 5, "not every call looked for the tool")

        # The tool appears while the shell runs: found again by speak and stop,
        # but the availability answer stays the first one.
        which = self.fake_program("which")
        spd_say = self.fake_program("spd-say")
        self.assert_ok(page.invoke("tts_available"), False)
        self.assertEqual(which.calls(), [], "availability looked for the tool again")
        self.assert_ok(page.invoke("tts_speak", {"text": "now", "lang": "fa"}))
        self.assertEqual(self.wait_for_calls(spd_say, 2), [CANCEL, ["-r", "0", "-l", "fa", "--",
                                                                    "now"]])
        self.assert_ok(page.invoke("tts_stop"))
        self.assertEqual(self.wait_for_calls(spd_say, 3)[-1], CANCEL)
        self.assert_ok(page.invoke("tts_available"), False)
        self.assertEqual(which.calls(), [PROBE] * 2)


class DesktopBridge(SpeechCase):
    def test_ping_is_answered_only_where_speech_is_available(self):
        which = self.fake_program("which")
        spd_say = self.fake_program("spd-say")
        shell, page = self.start_main()
        self.assert_ok(page.run(PING_JS % 10000, timeout=20), "pong")
        self.assertEqual(self.wait_for_calls(which, 1), [PROBE])

        # A speak message: cut, trimmed and defaulted by the bridge.
        self.assert_ok(page.run('window.postMessage({type: "tovek.tts.speak", '
                                'text: "  from the bridge  "}, "*");'))
        self.assertEqual(self.wait_for_calls(spd_say, 2),
                         [CANCEL, ["-r", "0", "-l", "fa", "--", "from the bridge"]])
        self.assertEqual(self.wait_for_calls(which, 2), [PROBE, PROBE])

        # A "tovek-game" window may call no command: its ping gets no answer,
        # and its probe never reaches the shell.
        self.assert_ok(page.invoke("tovek_open_window", {
            "url": f"https://{self.config.panel_host}/e2e/plain?drv=game"}))
        game = PageDriver(self.server, "game").attach()
        self.assert_ok(game.run(PING_JS % SILENCE_MS, timeout=20), "silence")
        self.assert_ok(game.run("return [window.__TOVEK_DESKTOP__ === true, "
                                "window.__TOVEK_DESKTOP_BRIDGE_INSTALLED__ === true];"),
                       [True, True])
        self.assertEqual(len(which.calls()), 2, "the refused window's probe ran `which`")
        self.assertEqual(len(spd_say.calls()), 2)


if __name__ == "__main__":
    unittest.main()
